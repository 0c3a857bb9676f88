/*
 * Both escapers copy unreserved bytes and write others as percent triplets, differing only in how
 * they treat a blank and a few punctuation bytes. The two decoders share one loop, where a flag
 * decides whether a plus turns into a blank. No state is kept between calls.
 */
#include "drovelkit/escape.h"

#include <algorithm>

#include "base/hex.h"

namespace drovelkit {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

base::Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that neither digit is read past the end: for "%4", i + 2 is
      // 2, equal to the size, and the result is an error.
      if (i + 2 >= s.size() || base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Failf("invalid URL escape \"{}\"", bad);
      }
      out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Unsigned, so that byte 0xC3 shifts to 12 and picks 'C'; a negative char would index before the
  // table.
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

}  // namespace drovelkit
