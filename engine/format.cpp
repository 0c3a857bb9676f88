/*
 * Formats byte counts and durations as short texts, using integer steps to pick units so that
 * rounding never changes the unit.
 */
#include "engine/format.h"

#include <fmt/format.h>

namespace engine {

std::string byteCountSI(int64_t b) {
  constexpr int64_t kUnit = 1000;
  if (b < kUnit) return fmt::format("{} B", b);
  int64_t div = kUnit;
  int exp = 0;
  // For 1'500'000, n goes from 1500 to 1, leaving div at 1'000'000 and exp at 1, which prints "1.5
  // MB".
  for (int64_t n = b / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(b) / static_cast<double>(div), "kMGTPE"[exp]);
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string out;
  // Adding 1 before negating keeps the most negative value from overflowing.
  uint64_t u = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  if (ms < 0) out += '-';
  if (u < 1000) return out + fmt::format("{}ms", u);
  uint64_t hours = u / 3'600'000;
  uint64_t minutes = (u / 60'000) % 60;
  uint64_t seconds = (u / 1000) % 60;
  uint64_t millis = u % 1000;
  if (u >= 3'600'000) out += fmt::format("{}h", hours);
  if (u >= 60'000) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (millis != 0) {
    // Padding keeps 4 ms as "004", not "4"; 250 becomes "25".
    std::string frac = fmt::format("{:03}", millis);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 's';
  return out;
}

std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return formatElapsed(std::chrono::steady_clock::now() - start);
}

}  // namespace engine
