/*
 * Checks both formatters against tables of exact texts, chosen around unit changes and rounding.
 */
#include "engine/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(ByteCountSI, Table) {
  // 999'999 stays in kB: the unit comes from whole division, 999, before rounding to one decimal
  // yields 1000.0.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1536, "1.5 kB"},
      {999'999, "1000.0 kB"},
      {1'000'000, "1.0 MB"},
      {-5, "-5 B"},
      {9'223'372'036'854'775'807, "9.2 EB"},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(byteCountSI(b), want) << b;
}

TEST(FormatElapsed, Table) {
  // 999'999'900ns gives "999ms" because the part below a millisecond is dropped, not rounded up.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {345ms, "345ms"},
      {999'999'900ns, "999ms"},
      {1500ms, "1.5s"},
      {59'999ms, "59.999s"},
      {60s, "1m0s"},
      {120s, "2m0s"},
      {65'250ms, "1m5.25s"},
      {1h, "1h0m0s"},
      {26h + 3min + 7004ms, "26h3m7.004s"},
      {1100us, "1ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatElapsed(d), want) << d.count();
}

}  // namespace
}  // namespace engine
