/*
 * Checks the text for times at and after the epoch, above all that fractions are cut and not
 * rounded up.
 */
#include "drovelkit/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace drovelkit {
namespace {

TEST(FormatTimestamp, SecondsAndTruncatedMilliseconds) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(12) + milliseconds(5), "12.005"},
      {seconds(12), "12"},
      {seconds(12) + nanoseconds(999'999'999), "12.999"},
      {seconds(12) + nanoseconds(999'999), "12"},
      {nanoseconds(0), "0"},
      {seconds(1700000000) + milliseconds(120), "1700000000.120"},
  };
  for (auto [d, want] : cases) {
    // The cast is explicit because the system clock's tick may be coarser than a nanosecond; the
    // expected texts hold either way.
    EXPECT_EQ(formatTimestamp(system_clock::time_point(duration_cast<system_clock::duration>(d))), want);
  }
}

}  // namespace
}  // namespace drovelkit
