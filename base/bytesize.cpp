/*
 * Turns size text into a byte count and back, both driven by one unit table. Parsing splits the
 * text into whole digits, fraction digits and unit, then scales and adds the two parts in 128-bit
 * integers, so nothing is rounded. Formatting walks the same table and takes the first unit that
 * divides.
 */
#include "base/bytesize.h"

#include <cctype>
#include <charconv>

namespace base {

namespace {

__extension__ typedef unsigned __int128 u128;

struct Unit {
  std::string_view name;
  int64_t factor;
};

// Binary units first: a size both units divide is shown in the binary one.
constexpr Unit kUnits[] = {
    {"TiB", int64_t{1} << 40}, {"GiB", int64_t{1} << 30}, {"MiB", int64_t{1} << 20}, {"KiB", int64_t{1} << 10},
    {"TB", 1'000'000'000'000}, {"GB", 1'000'000'000},     {"MB", 1'000'000},         {"kB", 1'000},
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view text) {
  auto bad = [&] {
    return Failf("invalid size \"{}\": expected a number of bytes such as 1GiB, 512MiB or 100MB", text);
  };
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  std::string_view whole = text.substr(0, i), fraction;
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    fraction = text.substr(start, i - start);
  }
  if (whole.empty() && fraction.empty()) return bad();
  std::string_view unit = text.substr(i);
  // One blank at most is dropped; a second one stays in the unit and matches no name.
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  int64_t factor = 1;
  if (!unit.empty() && !equalFold(unit, "B")) {
    bool found = false;
    for (const Unit& u : kUnits) {
      if (equalFold(unit, u.name)) {
        factor = u.factor;
        found = true;
      }
    }
    if (!found) return bad();
  }
  // whole * factor + fraction * factor, exactly, in 128 bits.
  u128 value = 0;
  // Checking after each digit keeps value below 2^63, so neither the next step nor the factor can
  // overflow 128 bits.
  for (char c : whole) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > (u128)INT64_MAX) return Failf("invalid size \"{}\": too large", text);
  }
  value *= static_cast<u128>(factor);
  u128 num = 0, den = 1;
  for (char c : fraction) {
    // Nineteen fraction digits are accepted and a twentieth is refused, trailing zeros included.
    // That bounds num below 10^19 before it is scaled.
    if (den > (u128)1'000'000'000'000'000'000ULL) return bad();
    num = num * 10 + static_cast<unsigned>(c - '0');
    den *= 10;
  }
  num *= static_cast<u128>(factor);
  // "1.5KiB" gives 5 * 1024 = 5120, and 5120 / 10 adds 512 to 1024. "1.5B" leaves 5 % 10 and
  // fails.
  if (num % den != 0) return Failf("invalid size \"{}\": not a whole number of bytes", text);
  value += num / den;
  if (value > (u128)INT64_MAX) return Failf("invalid size \"{}\": too large", text);
  if (value == 0) return Failf("invalid size \"{}\": must be above 0", text);
  return static_cast<int64_t>(value);
}

std::string FormatByteSize(int64_t bytes) {
  // Zero is divisible by every factor and would come out as "0 TiB" without this test.
  if (bytes > 0) {
    for (const Unit& u : kUnits) {
      if (bytes % u.factor == 0) return fmt::format("{} {}", bytes / u.factor, u.name);
    }
  }
  return fmt::format("{} bytes", bytes);
}

}  // namespace base
