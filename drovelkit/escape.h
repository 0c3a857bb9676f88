// Escaping for URLs: query components and path segments, and back again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace drovelkit {

// Escapes `s` for a query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// Escapes `s` for one path segment: letters, digits, "-_.~" and "$&+:=@"
// stay, every other byte (blank and "/" included) becomes "%XX".
std::string PathEscape(std::string_view s);
// Undoes QueryEscape ("+" is a blank) or PathEscape ("+" stays). A bad
// escape is an error.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// Letters, digits and "-_.~": what no escape changes. Inline: URL checks run
// it on every byte of every request target.
inline bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace drovelkit
