#include "engine/repeat_until.h"

#include <gtest/gtest.h>

#include <vector>

namespace engine {
namespace {

using std::chrono::milliseconds;
using Verdict = RepeatUntil::Verdict;

// The lags of successive passes, and after which pass the passes stop.
TEST(RepeatUntil, StopsOnTheLagOrWhenPassesComeNoCloser) {
  const struct Case {
    const char* name;
    milliseconds target;
    std::vector<int> lagsMs;
    int stopsAfter;  // index into lagsMs; -1: goes on
    Verdict verdict;
  } cases[] = {
      // A long pass (one an earlier run began, say) is followed by shorter ones.
      {"closing in", milliseconds(1000), {48000, 6000, 1500, 800}, 3, Verdict::CaughtUp},
      {"the lag, not the duration", milliseconds(10000), {48000, 12000}, -1, Verdict::GoOn},
      {"first pass already close", milliseconds(10000), {800}, 0, Verdict::CaughtUp},
      // Out of reach: three passes in a row no closer than the closest.
      {"out of reach", milliseconds(300), {1500, 1200, 1300, 1250, 1400, 900}, 4, Verdict::GaveUp},
      // A closer pass starts the count again.
      {"noise then closer", milliseconds(300), {1500, 1600, 1700, 1000, 1100, 1200, 1300}, 6, Verdict::GaveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatUntil judge(c.target);
    int stopped = -1;
    Verdict verdict = Verdict::GoOn;
    for (size_t i = 0; i < c.lagsMs.size() && stopped < 0; ++i) {
      verdict = judge.Judge(i + 2, milliseconds(c.lagsMs[i])).verdict;
      if (verdict != Verdict::GoOn) stopped = static_cast<int>(i);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(stopped, c.stopsAfter);
  }
}

TEST(RepeatUntil, SaysWhatItMeasured) {
  RepeatUntil judge(milliseconds(300));
  EXPECT_EQ(judge.Judge(2, milliseconds(1500)).line, "");
  EXPECT_EQ(judge.Judge(3, milliseconds(1600)).line,
            "WARNING: pass 3 ended 1.6s ago, no closer than pass 2 (1.5s ago): --repeat-until 300ms may be less than "
            "a pass takes here; the passes stop after 3 in a row that come no closer\n");
  EXPECT_EQ(judge.Judge(4, milliseconds(1700)).line, "");
  EXPECT_EQ(judge.Judge(5, milliseconds(1550)).line,
            "not caught up: pass 5 ended 1.55s ago; 3 passes in a row came no closer than pass 2 (1.5s ago), and "
            "--repeat-until 300ms looks out of reach: the passes stop here\n");
  EXPECT_EQ(RepeatUntil(milliseconds(10000)).Judge(4, milliseconds(812)).line,
            "caught up: pass 4 ended 812ms ago, less than --repeat-until 10s\n");
}

}  // namespace
}  // namespace engine
