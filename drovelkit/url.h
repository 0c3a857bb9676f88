// URLs: parsing into components, RFC 3986 reference resolution, query
// encoding and lexical path cleaning.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drovelkit {

// A URL reference split into its components. Every component is kept in its
// escaped form, exactly as it stood in the text.
struct URL {
  std::string scheme;  // without ":"
  bool has_authority = false;
  std::string user;  // userinfo without "@", empty when absent
  bool has_user = false;
  std::string host;          // host and optional ":port" ("[::1]:80" for IPv6)
  std::string path;          // escaped path
  std::string raw_query;     // without "?"
  bool force_query = false;  // "?" present with an empty query
  std::string fragment;      // without "#"
  bool has_fragment = false;

  // Parses `text` as an RFC 3986 URI reference. The error text contains
  // "cannot parse".
  static base::Result<URL> Parse(std::string_view text);

  // The URL put back together.
  std::string String() const;
  // Host name without port or IPv6 brackets.
  std::string Hostname() const;
  // Port text, empty when none.
  std::string Port() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Where `ref` points when read relative to `base` (RFC 3986 resolution, done
// by uriparser): a bare path swaps the base's path, a full URL wins outright.
// Returned as text; an unparsable `ref` fails with "cannot parse" in the text.
base::Result<std::string> resolveURL(const URL& base, std::string_view ref);
// The same, always by the parser. resolveURL answers the plain references
// every request makes by itself; the tests hold the two to the same answers.
base::Result<std::string> resolveURLByParser(const URL& base, std::string_view ref);

// Query parameters: keys map to their values in order.
using Values = std::map<std::string, std::vector<std::string>>;
// "k=v&k2=v2" with keys in sorted order, keys and values query-escaped. An
// empty map gives an empty text.
std::string EncodeQuery(const Values& values);
// Parses a raw query ("a=1&b=2"); bad escapes are an error.
base::Result<Values> ParseQuery(std::string_view query);

// Lexical path cleaning: runs of "/" become one, "." elements are dropped,
// ".." removes the element before it (and is dropped at the root), a trailing
// "/" is removed. An empty result is ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace drovelkit
