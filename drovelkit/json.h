// The JSON entry points: a value encoded with a trailing newline, and one
// JSON value decoded in place from a reply body by the thread's kept parser.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.h"
#include "base/json_writer.h"

namespace drovelkit {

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
class JsonParserLease {
 public:
  static constexpr size_t kKeptJSONCapacity = size_t{128} << 20;
  JsonParserLease();
  ~JsonParserLease();
  JsonParserLease(const JsonParserLease&) = delete;
  JsonParserLease& operator=(const JsonParserLease&) = delete;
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
      JsonParserLease Lease;
      simdjson::ondemand::document doc;
      auto err = Lease.parser().iterate(simdjson::padded_string_view(body->data(), len, body->capacity())).get(doc);
      if (err)
        return base::Fail(base::Error::Wrap("failed to decode JSON: ", base::Error(simdjson::error_message(err))));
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

}  // namespace drovelkit
