/*
 * Parses duration text into signed nanoseconds. After an optional sign, a loop takes one piece at
 * a time, reading digits, fraction and unit, and adds it to an unsigned 128-bit total. The sign is
 * applied only at the end, because the negative range reaches one nanosecond further than the
 * positive one.
 */
#include "base/duration.h"

#include <limits>

namespace base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Unit suffixes, longest first where one is a prefix of another.
struct DurationUnit {
  std::string_view name;
  uint64_t nanos;
};
constexpr DurationUnit kDurationUnits[] = {
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},
    {"\xCE\xBCs", kMicrosecond},
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
};

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  auto invalid = [&] { return base::Failf("invalid duration \"{}\"", text); };
  auto overflow = [&] { return base::Failf("invalid duration \"{}\": out of range", text); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single "0", with or without a sign, may omit its unit; "00" goes on to the loop and
  // fails there.
  if (s == "0") return 0;
  if (s.empty()) return invalid();

  // The magnitude may reach 2^63 for the most negative value.
  constexpr u128 kLimit = static_cast<u128>(1) << 63;
  u128 total = 0;
  while (!s.empty()) {
    // Whole part.
    u128 whole = 0;
    bool sawDigits = false;
    bool wholeTooBig = false;
    while (!s.empty() && IsDigit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      // Pinning at kLimit + 1 stops long digit runs from wrapping. The error waits until the unit
      // is read, so a bad unit is reported first.
      if (whole > kLimit) wholeTooBig = true, whole = kLimit + 1;
      sawDigits = true;
      s.remove_prefix(1);
    }
    // Fraction: keep at most 19 significant digits, enough for nanoseconds of any unit.
    u128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        // Digits past the nineteenth are consumed but ignored, which keeps frac * nanos within 128
        // bits.
        if (scale < static_cast<u128>(10'000'000'000'000'000'000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        sawDigits = true;
        s.remove_prefix(1);
      }
    }
    if (!sawDigits) return invalid();
    // Unit.
    const DurationUnit* unit = nullptr;
    // The longest match wins whatever the table order: "5ms" matches both "m" and "ms" and must
    // not leave an "s" behind.
    for (const DurationUnit& u : kDurationUnits) {
      if (s.substr(0, u.name.size()) == u.name && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) {
      if (s.empty()) return base::Failf("missing unit in duration \"{}\"", text);
      return base::Failf("unknown unit in duration \"{}\"", text);
    }
    s.remove_prefix(unit->name.size());
    if (wholeTooBig) return overflow();
    // For "1.5m" this is 60e9 + 5 * 60e9 / 10 = 90e9. The division truncates.
    u128 part = whole * unit->nanos + frac * unit->nanos / scale;
    total += part;
    if (total > kLimit) return overflow();
  }
  if (!negative && total > kLimit - 1) return overflow();
  // Negated in 128 bits because a total of 2^63 has no positive int64_t form.
  if (negative) return static_cast<int64_t>(-static_cast<i128>(total));
  return static_cast<int64_t>(total);
}

}  // namespace base
