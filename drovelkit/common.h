// Small helpers shared by the client and its endpoints: URLs and their escapes,
// error lists, time parameters, and the JSON and XML entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>
#include <simdjson.h>

#include "base/error.h"
#include "base/json_writer.h"

namespace drovelkit {

// ---------------------------------------------------------------------------
// URLs

// A URL reference split into its components. Every component is kept in its
// escaped form, exactly as it stood in the text.
struct URL {
  std::string scheme;    // without ":"
  bool has_authority = false;
  std::string user;      // userinfo without "@", empty when absent
  bool has_user = false;
  std::string host;      // host and optional ":port" ("[::1]:80" for IPv6)
  std::string path;      // escaped path
  std::string raw_query; // without "?"
  bool force_query = false;  // "?" present with an empty query
  std::string fragment;  // without "#"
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

// ---------------------------------------------------------------------------
// Errors

// A list of errors, kept in the order added.
class multiError {
 public:
  void Add(const base::Error& err) { errs_.push_back(err); }
  void Add(const std::optional<base::Error>& err) {
    if (err) errs_.push_back(*err);
  }
  bool HasError() const { return !errs_.empty(); }
  // The texts of all errors joined with "; ".
  std::string String() const;
  base::Error Error() const { return base::Error(String()); }
  const std::vector<base::Error>& Errors() const { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

// ---------------------------------------------------------------------------
// Time parameters

// Whole seconds since the Unix epoch, with ".%03d" milliseconds when those are
// not zero: 12 s 5 ms is "12.005", exactly 12 s is "12".
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------
// JSON

// Encodes `value` as JSON followed by one newline. The value's type provides
// `void WriteJSON(base::JsonWriter&) const`.
template <typename T>
base::Result<std::string> encodeJSON(const T& value) {
  base::JsonWriter w;
  value.WriteJSON(w);
  base::Result<std::string> out = std::move(w).Take();
  if (!out) return base::Fail(base::Error::Wrap("failed to encode JSON: ", std::move(out.error())));
  out->push_back('\n');
  return out;
}

// Makes sure `buf` has the spare capacity the JSON parser reads past the end
// of its input, so that it can be parsed in place. Reallocates only when the
// capacity is short.
void ensureJSONPadding(std::string& buf);

// Length of the first JSON value of `text` (leading white space included),
// found by bracket and string matching alone; the whole length when the value
// does not end.
size_t firstJSONValueLength(std::string_view text);

// The JSON parser of the calling thread, kept from one document to the next
// so that a reply is parsed in memory already mapped in rather than in pages
// the system must first supply (on a large reply, most of the cost of a new
// parser). Held for the lease's life; a nested lease on the same thread gets
// a parser of its own. A parser grown for a document above
// kKeptJSONCapacity is given back when the lease ends.
class jsonParserLease {
 public:
  static constexpr size_t kKeptJSONCapacity = size_t{128} << 20;
  jsonParserLease();
  ~jsonParserLease();
  jsonParserLease(const jsonParserLease&) = delete;
  jsonParserLease& operator=(const jsonParserLease&) = delete;
  simdjson::ondemand::parser& parser() { return *parser_; }

 private:
  simdjson::ondemand::parser* parser_;
  std::unique_ptr<simdjson::ondemand::parser> own_;
};

// Decodes one JSON value from `body` (none: "unable to decode from nil
// reader"): the document is parsed in place and its root handed to `fill`,
// which returns an error for content that does not fit and starts its target
// afresh (it may run twice, see below). Whatever follows the value is not
// read. Failures read "failed to decode JSON: %w".
template <typename F>
base::Result<void> decodeJSON(std::string* body, F&& fill) {
  if (body == nullptr) return base::Failf("unable to decode from nil reader");
  ensureJSONPadding(*body);
  auto attempt = [&](size_t len) -> base::Result<void> {
    try {
      jsonParserLease lease;
      simdjson::ondemand::document doc;
      auto err = lease.parser().iterate(simdjson::padded_string_view(body->data(), len, body->capacity())).get(doc);
      if (err) return base::Fail(base::Error::Wrap("failed to decode JSON: ", base::Error(simdjson::error_message(err))));
      base::Result<void> r = fill(doc);
      if (!r) return base::Fail(base::Error::Wrap("failed to decode JSON: ", std::move(r.error())));
      return {};
    } catch (const simdjson::simdjson_error& e) {
      return base::Fail(base::Error::Wrap("failed to decode JSON: ", base::Error(e.what())));
    }
  };
  // Only the first value is read. A document that ends in a bracket is
  // parsed whole (the parser stops at the end of the first value); otherwise
  // the value's extent is found first so that trailing bytes are never looked
  // at.
  size_t len = body->size();
  while (len > 0 && (std::string_view(" \t\r\n").find((*body)[len - 1]) != std::string_view::npos)) --len;
  if (len > 0 && (*body)[len - 1] != '}' && (*body)[len - 1] != ']') len = firstJSONValueLength(*body);
  base::Result<void> r = attempt(len);
  if (r) return r;
  // What follows a complete first value (an unclosed string, bytes that are
  // not UTF-8, a stray bracket) can upset the parser: read the value alone.
  std::string_view text(body->data(), len);
  size_t first = firstJSONValueLength(text);
  if (first < len && text.find_first_not_of(" \t\r\n", first) != std::string_view::npos) {
    if (base::Result<void> alone = attempt(first)) return alone;
  }
  return r;
}

// ---------------------------------------------------------------------------
// XML

// Decodes one XML element from `body`: the document is parsed and its first
// element handed to `fill`. Failures read "failed to decode XML: %w".
template <typename F>
base::Result<void> decodeXML(const std::string* body, F&& fill) {
  if (body == nullptr) return base::Failf("failed to decode XML: EOF");
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(body->data(), body->size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) {
    return base::Fail(base::Error::Wrap(
        "failed to decode XML: ", base::Error::Format("{} at offset {}", pr.description(), pr.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(base::Error::Wrap("failed to decode XML: ", base::Error("EOF")));
  base::Result<void> r = fill(root);
  if (!r) return base::Fail(base::Error::Wrap("failed to decode XML: ", std::move(r.error())));
  return {};
}

}  // namespace drovelkit
