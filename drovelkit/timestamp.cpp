/*
 * Splits a time point into whole seconds and a nanosecond remainder, then prints them as decimal
 * text cut to milliseconds.
 */
#include "drovelkit/timestamp.h"

#include <cstdint>

#include <fmt/format.h>

namespace drovelkit {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  // Integer division truncates, so 999'999 ns gives 0 and prints no fraction.
  int64_t ms = rem / 1'000'000;
  if (ms == 0) return fmt::format("{}", sec);
  return fmt::format("{}.{:03d}", sec, ms);
}

}  // namespace drovelkit
