// What `--version` prints: the program's version, set by the build, and the
// versions of the libraries it runs with.
#pragma once

#include <string>
#include <string_view>

namespace drovelkit {

// The project's version as the build names it ("0.1.0").
std::string_view BuildVersion();

// "<program> <version>\n" and then one line per library: the HTTP library
// and what it is built with (TLS, compression, HTTP/2) as loaded at run time,
// then the libraries compiled in.
std::string VersionText(std::string_view program);

}  // namespace drovelkit
