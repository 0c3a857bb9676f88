/*
 * Runs parseDuration over tables of accepted and refused texts, with the exact ends of the 64-bit
 * range in the first and their next neighbours in the second.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(ParseDuration, Valid) {
  // 2562047h47m16s is 9223372036 seconds, so with the fraction .854775807 the total is exactly
  // 2^63 - 1 nanoseconds.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"90s", 90 * kSec},
      {"1.5m", 90 * kSec},
      {"1m30s", 90 * kSec},
      {"-1s", -kSec},
      {"+5m", 300 * kSec},
      {"1h2m3s4ms5us6ns", 3723 * kSec + 4'005'006},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"100ms", kSec / 10},
      {"0.000000001s", 1},
      {"1.0000000009s", kSec},  // below a nanosecond is dropped
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"1\xC2\xB5s", 1000},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

// "1m-1s" fails because a sign is read only once, before the first piece.
TEST(ParseDuration, Invalid) {
  const char* cases[] = {
      "",
      "-",
      "+",
      "s",
      "1",
      "10",
      "1x",
      "1.5",
      ".s",
      "1 s",
      " 1s",
      "1s ",
      "1m-1s",
      "1d",
      "--1s",
      "1.2.3s",
      "2562047h47m16.854775808s",   // one past the largest
      "-2562047h47m16.854775809s",  // one past the smallest
      "9999999999999999999999h",
  };
  for (const char* text : cases) {
    auto got = parseDuration(text);
    // The conditional matters: dereferencing a result that holds an error is undefined.
    EXPECT_FALSE(got) << "\"" << text << "\" parsed as " << (got ? *got : 0);
    if (!got) {
      // Each error text must quote the input it refused.
      EXPECT_NE(got.error().message().find(text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace base
