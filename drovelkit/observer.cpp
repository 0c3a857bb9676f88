/*
 * Maps endpoints and attempt outcomes to fixed label texts, and turns a Retry-After value into a
 * wait. In both label functions the last enumerator only breaks, so it shares the return after the
 * switch with values outside the enum. The returned views point at string literals and stay valid
 * for the whole run.
 */
#include "drovelkit/observer.h"

#include <charconv>
#include <string>

#include <curl/curl.h>

namespace drovelkit {

std::string_view EndpointTemplate(Endpoint e) {
  switch (e) {
    case Endpoint::Stats:
      return "/stats.json";
    case Endpoint::State:
      return "/state";
    case Endpoint::Topology:
      return "/topology/xml/{topology}";
    case Endpoint::Locate:
      return "/locate/xml/{uuid}/{metric}";
    case Endpoint::FindTags:
      return "/find/{account}/tags";
    case Endpoint::ReadRaw:
      return "/raw/{uuid}/{metric}";
    case Endpoint::WriteRaw:
      return "/raw";
    case Endpoint::RebuildActivity:
      return "/surrogate/activity_rebuild";
    case Endpoint::ReadText:
      return "/raw/text/{uuid}/{metric}";
    case Endpoint::ReadNNT:
      return "/raw/{period}/{uuid}/{metric}";
    case Endpoint::ReadNNTBS:
      return "/nntbs/{period}/{uuid}/{metric}";
    case Endpoint::WriteNNTBS:
      return "/nntbs";
    case Endpoint::Other:
      break;
  }
  return "other";
}

std::string_view AttemptOutcomeLabel(AttemptOutcome o) {
  switch (o) {
    case AttemptOutcome::Success:
      return "success";
    case AttemptOutcome::ErrorStatus:
      return "error_status";
    case AttemptOutcome::TransportError:
      break;
  }
  return "transport_error";
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // A leading digit settles on the seconds form: "120" gives 120 s, while "1.5" stops at the point
  // and is refused.
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (end != value.data() + value.size()) return std::nullopt;
    // Beyond a day is as good as "much later"; the cap keeps the sum in range.
    constexpr int64_t kDay = 86'400;
    // On overflow from_chars leaves seconds at 0, so without the check of ec a huge number would
    // ask for no wait at all.
    if (ec == std::errc::result_out_of_range || seconds > kDay) seconds = kDay;
    return std::chrono::seconds(seconds);
  }
  // curl_getdate needs a terminated string, which a view does not promise.
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  // Zero here means "retry now", unlike nullopt, which means the value was unreadable.
  if (at <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at - now);
}

}  // namespace drovelkit
