/*
 * Judges each finished pass by its lag, remembering the closest pass so far and how many have come
 * no closer since.
 */
#include "engine/repeat_until.h"

#include <fmt/format.h>

#include "engine/format.h"

namespace engine {

RepeatUntil::Judgement RepeatUntil::Judge(size_t pass, std::chrono::nanoseconds lag) {
  const std::string target = formatElapsed(target_);
  // A lag equal to the target is not yet caught up.
  if (lag < target_) {
    return {Verdict::CaughtUp, fmt::format("caught up: pass {} ended {} ago, less than --repeat-until {}\n", pass,
                                           formatElapsed(lag), target)};
  }
  // A tie does not count as closer.
  if (closestPass_ == 0 || lag < closestLag_) {
    closestPass_ = pass;
    closestLag_ = lag;
    noCloser_ = 0;
    return {};
  }
  ++noCloser_;
  const std::string closest = fmt::format("pass {} ({} ago)", closestPass_, formatElapsed(closestLag_));
  // With a 300 ms target, lags of 1500, 1200, 1300, 1250 and 1400 ms stop here at the fifth: 1250
  // beats 1300 but not the closest, 1200.
  if (noCloser_ >= kPatience) {
    return {Verdict::GaveUp,
            fmt::format("not caught up: pass {} ended {} ago; {} passes in a row came no closer than {}, and "
                        "--repeat-until {} looks out of reach: the passes stop here\n",
                        pass, formatElapsed(lag), kPatience, closest, target)};
  }
  // The warning was printed at the first such pass.
  if (noCloser_ > 1) return {};
  return {Verdict::GoOn,
          fmt::format("WARNING: pass {} ended {} ago, no closer than {}: --repeat-until {} may be less than a pass "
                      "takes here; the passes stop after {} in a row that come no closer\n",
                      pass, formatElapsed(lag), closest, target, kPatience)};
}

}  // namespace engine
