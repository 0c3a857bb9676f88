// When --repeat-until has run catch-up passes enough: once a pass ends less
// than the target behind the clock (its lag: the time now less the pass's
// end). A pass cannot be shorter than the reads every active metric costs, so
// a target below that would run passes for ever: the passes also stop once
// kPatience passes in a row came no closer than the closest one before them,
// and the first of those says so at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace engine {

class RepeatUntil {
 public:
  static constexpr int kPatience = 3;

  enum class Verdict {
    GoOn,      // another pass
    CaughtUp,  // the lag is under the target
    GaveUp,    // kPatience passes came no closer
  };
  struct Judgement {
    Verdict verdict = Verdict::GoOn;
    std::string line;  // what to print ("" for nothing), ending in a newline
  };

  explicit RepeatUntil(std::chrono::nanoseconds target) : target_(target) {}

  // After pass number `pass` (as the checkpoint counts them), whose end lies
  // `lag` behind the clock.
  Judgement Judge(size_t pass, std::chrono::nanoseconds lag);

 private:
  std::chrono::nanoseconds target_;
  size_t closestPass_ = 0;  // 0: none judged yet
  std::chrono::nanoseconds closestLag_{0};
  int noCloser_ = 0;  // passes in a row since the closest
};

}  // namespace engine
