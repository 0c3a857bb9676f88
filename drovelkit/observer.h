// What a client tells whoever watches its requests: once per attempt (one
// request to one node), which endpoint it was, how it ended, how long the
// transfer took and the bytes each way. The observer is part of the client's
// configuration and is called on the thread that made the attempt, after the
// reply was read or the transfer failed; it must be cheap and safe to call
// from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace drovelkit {

// The endpoints of the cluster interface the client calls, each named by its
// path template. Other is a request made through DoRequest with a path of
// the caller's own.
enum class Endpoint : uint8_t {
  Stats,
  State,
  Topology,
  Locate,
  FindTags,
  ReadRaw,
  WriteRaw,
  RebuildActivity,
  ReadText,
  ReadNNT,
  ReadNNTBS,
  WriteNNTBS,
  Other,
};
inline constexpr size_t kEndpointCount = static_cast<size_t>(Endpoint::Other) + 1;

// "/stats.json", "/raw/{uuid}/{metric}", "/nntbs/{period}/{uuid}/{metric}", ...
// and "other".
std::string_view EndpointTemplate(Endpoint e);

enum class AttemptOutcome : uint8_t {
  Success,         // status 200
  ErrorStatus,     // a reply with any other status
  TransportError,  // no reply: refused, timed out, cut off, cancelled
};
inline constexpr size_t kAttemptOutcomeCount = 3;

// "success", "error_status", "transport_error".
std::string_view AttemptOutcomeLabel(AttemptOutcome o);

struct Attempt {
  Endpoint endpoint = Endpoint::Other;
  AttemptOutcome outcome = AttemptOutcome::Success;
  // From the start of the transfer to the end of the reply (or the failure);
  // the wait for the body rate limit is not part of it.
  std::chrono::nanoseconds duration{0};
  // How long the attempt waited for the body rate limit before it was sent.
  std::chrono::nanoseconds rateLimitWait{0};
  // The request body, counted when a reply came; the reply body as read
  // (after decompression).
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
};

using RequestObserver = std::function<void(const Attempt&)>;

}  // namespace drovelkit
