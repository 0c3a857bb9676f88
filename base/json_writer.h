// A small JSON writer for the few places that produce JSON: request bodies,
// item and latest-value records, histogram text. It appends to a string and
// places the commas and colons itself; the caller states the structure.
//
// Strings are escaped so that any byte sequence gives valid JSON: quote,
// backslash and control characters are escaped, "<", ">" and "&" stay as they
// are, U+2028 and U+2029 are written as \u escapes, and bytes that are not
// valid UTF-8 become U+FFFD. Numbers are written in their shortest form that
// reads back to the same value; NaN and the infinities have no JSON form and
// make the writer fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `v` as a JSON number; false (and nothing appended) for NaN or an
// infinity.
bool AppendJsonNumber(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member; must be followed by exactly one value.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value that is already JSON text, written unchanged.
  JsonWriter& Raw(std::string_view json);

  // The text written so far, or the error of the first value that could not
  // be written.
  Result<std::string> Take() &&;
  const std::string& text() const { return out_; }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_member_;  // per open container: a value was written
  bool after_key_ = false;
  std::string error_;
};

}  // namespace base
