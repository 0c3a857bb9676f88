/*
 * Builds the text in which a program names itself and its libraries. The first line takes the
 * version from a build-time macro. libcurl reports its own version and those of its parts at run
 * time, OpenSSL and zlib are asked by function call, and the rest come from header constants.
 */
#include "drovelkit/version.h"

#include <curl/curl.h>
#include <flatbuffers/base.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pugixml.hpp>
#include <simdjson.h>
#include <uriparser/UriBase.h>
#include <zlib.h>

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "unknown"
#endif

namespace drovelkit {

std::string_view BuildVersion() { return QUARNEL_VERSION; }

std::string VersionText(std::string_view program) {
  std::string out = fmt::format("{} {}\n", program, BuildVersion());
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out += fmt::format("libcurl {}", curl->version);
  std::string with;
  auto add = [&](const char* what, const char* v) {
    // A part that libcurl was built without has no version string, so it drops out together with
    // its separator.
    if (v == nullptr || *v == '\0') return;
    with += with.empty() ? "" : ", ";
    with += fmt::format("{}{}", what, v);
  };
  add("", curl->ssl_version);
  add("zlib/", curl->libz_version);
  add("nghttp2/", curl->nghttp2_version);
  out += with.empty() ? "\n" : " (" + with + ")\n";
  out += fmt::format("OpenSSL {}\n", OpenSSL_version(OPENSSL_VERSION_STRING));
  out += fmt::format("zlib {}\n", zlibVersion());
  out += fmt::format("simdjson {}.{}.{}\n", int(simdjson::SIMDJSON_VERSION_MAJOR),
                     int(simdjson::SIMDJSON_VERSION_MINOR), int(simdjson::SIMDJSON_VERSION_REVISION));
  // PUGIXML_VERSION packs the minor version in tens: 1140 prints as 1.14.
  out += fmt::format("pugixml {}.{}\n", PUGIXML_VERSION / 1000, PUGIXML_VERSION % 1000 / 10);
  out += fmt::format("uriparser {}.{}.{}\n", URI_VER_MAJOR, URI_VER_MINOR, URI_VER_RELEASE);
  out += fmt::format("FlatBuffers {}.{}.{}\n", FLATBUFFERS_VERSION_MAJOR, FLATBUFFERS_VERSION_MINOR,
                     FLATBUFFERS_VERSION_REVISION);
  // Two decimal digits each for minor and patch: 100201 prints as 10.2.1.
  out += fmt::format("fmt {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  return out;
}

}  // namespace drovelkit
