#include "drovelkit/json_read.h"

namespace drovelkit::jsonread {

using simdjson::ondemand::json_type;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Checks that `v` is a number, for the integer and float readers; sets
// `is_null` when it is null instead.
base::Result<void> ExpectNumber(Value& v, std::string_view what, std::string_view want, bool& is_null) {
  json_type type;
  if (auto err = v.type().get(type)) return base::Fail(ParseError(err));
  is_null = type == json_type::null;
  if (!is_null && type != json_type::number) return base::Fail(TypeError(what, want, v));
  return {};
}

}  // namespace

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Lower(key[i]) != Lower(name[i])) return false;
  }
  return true;
}

std::string_view KindName(json_type t) {
  switch (t) {
    case json_type::array: return "array";
    case json_type::object: return "object";
    case json_type::number: return "number";
    case json_type::string: return "string";
    case json_type::boolean: return "boolean";
    case json_type::null: return "null";
  }
  return "value";
}

base::Error ParseError(simdjson::error_code code) { return base::Error(simdjson::error_message(code)); }

base::Error TypeError(std::string_view what, std::string_view want, Value& v) {
  json_type type;
  std::string got;
  if (v.type().get(type) != simdjson::SUCCESS) {
    got = "invalid JSON";
  } else if (type == json_type::number) {
    got = fmt::format("number {}", Trim(v.raw_json_token()));
  } else {
    got = KindName(type);
  }
  return base::Error::Format("cannot read {}: want {}, got {}", what, want, got);
}

base::Result<void> ReadString(Value& v, std::string& out, std::string_view what) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) {
    out.assign(s);
    return {};
  }
  bool is_null = false;
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return {};
  return base::Fail(TypeError(what, "string", v));
}

base::Result<void> ReadUint64(Value& v, uint64_t& out, std::string_view what) {
  if (v.get_uint64().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  auto r = ExpectNumber(v, what, "unsigned 64-bit integer", is_null);
  if (!r || is_null) return r;
  return base::Fail(TypeError(what, "unsigned 64-bit integer", v));
}

base::Result<void> ReadInt64(Value& v, int64_t& out, std::string_view what) {
  if (v.get_int64().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  auto r = ExpectNumber(v, what, "64-bit integer", is_null);
  if (!r || is_null) return r;
  return base::Fail(TypeError(what, "64-bit integer", v));
}

base::Result<void> ReadDouble(Value& v, double& out, std::string_view what) {
  if (v.get_double().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  auto r = ExpectNumber(v, what, "number", is_null);
  if (!r || is_null) return r;
  return base::Fail(TypeError(what, "64-bit float", v));
}

base::Result<void> ReadBool(Value& v, bool& out, std::string_view what) {
  if (v.get_bool().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return {};
  return base::Fail(TypeError(what, "boolean", v));
}

}  // namespace drovelkit::jsonread
