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
#include <optional>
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
  // The reply's status; 0 when none came.
  int status = 0;
  // How long a refusing node asked to be left alone (its Retry-After); 0
  // when it did not say.
  std::chrono::nanoseconds retryAfter{0};
  // Why no reply came, as the transport error's kind ("timeout", "connect",
  // ...); empty when a reply came. Valid during the call only.
  std::string_view failure;
  // The node's URL text. Valid during the call only.
  std::string_view node;
};

// A Retry-After value: whole seconds, or an HTTP date taken against `now`
// (a date gone by asks for no wait). None when it is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

using RequestObserver = std::function<void(const Attempt&)>;

}  // namespace drovelkit
