// Lenient reading of JSON replies into records, over simdjson's on-demand
// parser: member names match fields without regard to ASCII case, unknown
// members are skipped, null leaves a field as it is, and a value of the wrong
// kind fails the whole decoding with an error naming the member. Integer
// fields take only whole numbers that fit them; an unsigned field takes no
// negative number.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"

namespace drovelkit::jsonread {

using Value = simdjson::ondemand::value;
using Document = simdjson::ondemand::document;

// True when `key` equals `name` without regard to ASCII case.
bool KeyIs(std::string_view key, std::string_view name);

// Appends the content of the JSON string whose text starts at `raw` (just
// after its opening quote) to `out`, escapes resolved; an escaped surrogate
// that has no partner becomes U+FFFD. False on a bad escape.
bool AppendUnescaped(const char* raw, std::string& out);

// "string", "number", ... for messages.
std::string_view KindName(simdjson::ondemand::json_type t);

// The error of a simdjson failure while reading `what`.
base::Error ParseError(simdjson::error_code code);
// "cannot read <what>: want <want>, got <kind or token>".
base::Error TypeError(std::string_view what, std::string_view want, Value& v);

// True when `v` is the literal null. Unlike simdjson's is_null, which is
// meant for values inside a container, this also holds for a document's root
// value; a null is left unread (the enclosing iteration skips it).
bool IsNull(Value& v);

// Scalars. Each leaves `out` unchanged when the value is null.
base::Result<void> ReadString(Value& v, std::string& out, std::string_view what);
base::Result<void> ReadUint64(Value& v, uint64_t& out, std::string_view what);
base::Result<void> ReadInt64(Value& v, int64_t& out, std::string_view what);
base::Result<void> ReadDouble(Value& v, double& out, std::string_view what);
base::Result<void> ReadBool(Value& v, bool& out, std::string_view what);

// The name of an object member. Names are compared where they lie in the
// document; only a name with escapes, or one asked for as text, is unescaped.
class Key {
 public:
  explicit Key(simdjson::ondemand::field& field) : field_(field) {}

  // True when the name equals `name` without regard to ASCII case.
  bool Is(std::string_view name);
  // The unescaped name; empty when it holds a bad escape.
  std::string_view Text();

 private:
  simdjson::ondemand::field& field_;
  std::optional<std::string_view> text_;
};

// Calls `member(key, value)` for every member of `obj`, in order.
template <typename F>
base::Result<void> ReadMembers(simdjson::ondemand::object& obj, F&& member) {
  for (auto result : obj) {
    simdjson::ondemand::field field;
    if (auto err = std::move(result).get(field)) return base::Fail(ParseError(err));
    Key key(field);
    base::Result<void> r = member(key, field.value());
    if (!r) return r;
  }
  return {};
}

// Calls `element(index, value)` for every element of `arr`, in order. With
// `reserve`, the number of elements is counted first and handed to it, so
// that the caller can size its list once.
template <typename F, typename Reserve>
base::Result<void> ReadElements(simdjson::ondemand::array& arr, F&& element, Reserve&& reserve) {
  if constexpr (!std::is_same_v<std::decay_t<Reserve>, std::nullptr_t>) {
    size_t n = 0;
    if (auto err = arr.count_elements().get(n)) return base::Fail(ParseError(err));
    reserve(n);
  }
  size_t index = 0;
  for (auto item : arr) {
    Value value;
    if (auto err = item.get(value)) return base::Fail(ParseError(err));
    base::Result<void> r = element(index, value);
    if (!r) return r;
    ++index;
  }
  return {};
}

// Calls `member(key, value)` for every member of an object, in order. Null is
// an empty object; any other kind fails.
template <typename F>
base::Result<void> ReadObject(Value& v, std::string_view what, F&& member) {
  if (IsNull(v)) return {};
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return base::Fail(TypeError(what, "object", v));
  return ReadMembers(obj, std::forward<F>(member));
}

// Calls `element(index, value)` for every element of an array, in order.
// Null is an empty array; any other kind fails. `reserve` as for
// ReadElements.
template <typename F, typename Reserve>
base::Result<void> ReadArray(Value& v, std::string_view what, F&& element, Reserve&& reserve) {
  if (IsNull(v)) return {};
  simdjson::ondemand::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return base::Fail(TypeError(what, "array", v));
  return ReadElements(arr, std::forward<F>(element), std::forward<Reserve>(reserve));
}

template <typename F>
base::Result<void> ReadArray(Value& v, std::string_view what, F&& element) {
  return ReadArray(v, what, std::forward<F>(element), nullptr);
}

// A list of scalars read by `read` (one of the readers above); the list is
// replaced, and a null element gives the element type's zero value.
template <typename T, typename Read>
base::Result<void> ReadList(Value& v, std::vector<T>& out, std::string_view what, Read read) {
  out.clear();
  return ReadArray(
      v, what,
      [&](size_t i, Value& e) -> base::Result<void> {
        base::Result<void> r = read(e, out.emplace_back(), what);
        if (!r) return base::Fail(base::Error::Wrap(fmt::format("element {}: ", i), std::move(r.error())));
        return {};
      },
      [&](size_t n) { out.reserve(n); });
}

// The root of a document is read through the document, never as a Value:
// simdjson parses root scalars and starts root containers differently (a
// root array or object is checked to be closed at the document's end), and
// a Value made from the root must not be asked about scalars (is_null() and
// the like assume a value inside a container).

// The kind of the root of `doc`, which must be an object, an array or null
// (`want` names what the reader wants, for the message).
base::Result<simdjson::ondemand::json_type> RootType(Document& doc, std::string_view want);

// Whether the root of `doc` is the container `kind` (`want` as for RootType):
// false for a null, which leaves the target as it is; any other kind fails
// with "cannot read <what>: want <kind>, got <kind found>".
base::Result<bool> RootIs(Document& doc, simdjson::ondemand::json_type kind, std::string_view want,
                          std::string_view what);

// Calls `member(key, value)` for every member of the root object of `doc`
// (`want` and `what` as for RootType and ReadObject); a root null leaves the
// target as it is.
template <typename F>
base::Result<void> ReadRootObject(Document& doc, std::string_view want, std::string_view what, F&& member) {
  auto is = RootIs(doc, simdjson::ondemand::json_type::object, want, what);
  if (!is) return base::Fail(std::move(is.error()));
  if (!*is) return {};
  simdjson::ondemand::object obj;
  if (auto err = doc.get_object().get(obj)) return base::Fail(ParseError(err));
  return ReadMembers(obj, std::forward<F>(member));
}

// Calls `element(index, value)` for every element of the root array of `doc`
// (`want` and `what` as for RootType and ReadArray, `reserve` as for
// ReadElements); a root null leaves the target as it is.
template <typename F, typename Reserve>
base::Result<void> ReadRootArray(Document& doc, std::string_view want, std::string_view what, F&& element,
                                 Reserve&& reserve) {
  auto is = RootIs(doc, simdjson::ondemand::json_type::array, want, what);
  if (!is) return base::Fail(std::move(is.error()));
  if (!*is) return {};
  simdjson::ondemand::array arr;
  if (auto err = doc.get_array().get(arr)) return base::Fail(ParseError(err));
  return ReadElements(arr, std::forward<F>(element), std::forward<Reserve>(reserve));
}

}  // namespace drovelkit::jsonread
