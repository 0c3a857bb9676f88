/*
 * Turns simdjson on-demand values into plain C++ fields and words the errors. A scalar reader asks
 * for the wanted type first and looks at the value's kind only when that fails; a null then counts
 * as success, anything else becomes an error. RootType and RootIs do the kind check for a
 * document's root. Key compares member names in the raw text until an escape forces it to
 * unescape, and AppendUnescaped resolves the escapes of string values for ReadString.
 */
#include "drovelkit/json_read.h"

#include "base/hex.h"

namespace drovelkit::jsonread {

using simdjson::ondemand::json_type;

namespace {

// Folds A to Z only, whatever the locale; the bytes of non-ASCII UTF-8 characters stay as they are
// and must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A raw token from simdjson may carry the white space that follows it, which would spoil both the
// comparison with null and the error texts.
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

bool IsNull(Value& v) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS || type != json_type::null) return false;
  // The type is judged by the first character alone, so the whole token is compared: "nul" has the
  // type null but is not one.
  return Trim(v.raw_json_token()) == "null";
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Lower(key[i]) != Lower(name[i])) return false;
  }
  return true;
}

std::string_view KindName(json_type t) {
  switch (t) {
    case json_type::array:
      return "array";
    case json_type::object:
      return "object";
    case json_type::number:
      return "number";
    case json_type::string:
      return "string";
    case json_type::boolean:
      return "boolean";
    case json_type::null:
      return "null";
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
    // The token is quoted because the kind alone would not explain a number that does not fit: -1
    // for an unsigned field reads "got number -1".
    got = fmt::format("number {}", Trim(v.raw_json_token()));
  } else {
    got = KindName(type);
  }
  return base::Error::Format("cannot read {}: want {}, got {}", what, want, got);
}

base::Result<json_type> RootType(Document& doc, std::string_view want) {
  json_type type;
  if (auto err = doc.type().get(type)) return base::Fail(ParseError(err));
  if (type == json_type::null) {
    // Only a real null: a root that merely starts with 'n' is no JSON.
    bool is_null = false;
    if (auto err = doc.is_null().get(is_null)) return base::Fail(ParseError(err));
    if (!is_null) return base::Fail(ParseError(simdjson::N_ATOM_ERROR));
  }
  if (type != json_type::null && type != json_type::object && type != json_type::array) {
    return base::Failf("cannot read reply: want {}, got {}", want, KindName(type));
  }
  return type;
}

base::Result<bool> RootIs(Document& doc, json_type kind, std::string_view want, std::string_view what) {
  auto type = RootType(doc, want);
  if (!type) return base::Fail(std::move(type.error()));
  // Null has to be caught before the comparison below, which would report it as a wrong kind.
  if (*type == json_type::null) return false;
  if (*type != kind) return base::Failf("cannot read {}: want {}, got {}", what, KindName(kind), KindName(*type));
  return true;
}

bool Key::Is(std::string_view name) {
  // Unescaping consumes the name in the parser: from then on only the text
  // is left to compare.
  if (text_) return KeyIs(*text_, name);
  const char* raw = field_.key().raw();
  for (size_t i = 0; i < name.size(); ++i) {
    if (raw[i] == '\\') return KeyIs(Text(), name);
    // The closing quote ends the scan, so nothing after the key is read: the key "id" against
    // "idx" stops at index 2.
    if (raw[i] == '"' || Lower(raw[i]) != Lower(name[i])) return false;
  }
  // All of `name` has matched, and the key is equal only if it ends here too: "ident" against "id"
  // finds an 'e' and gives false.
  if (raw[name.size()] == '\\') return KeyIs(Text(), name);
  return raw[name.size()] == '"';
}

std::string_view Key::Text() {
  if (!text_) {
    std::string_view text;
    // A failure is stored as an empty text as well, so the name is not unescaped a second time.
    if (field_.unescaped_key().get(text) != simdjson::SUCCESS) text = {};
    text_ = text;
  }
  return *text_;
}

namespace {

// The four hex digits at p, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = base::HexValue(p[i]);
    // Stopping at the first character that is no hex digit keeps the loop from reading past the
    // closing quote of a string cut short.
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Expects a code point up to 0x10FFFF that is no surrogate; AppendUnescaped sees to both. U+00E9,
// for example, takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Only the closing quote stops the loops, so `p` must point into a string known to be closed. On a
// bad escape, what was decoded before it stays in `out`.
bool AppendUnescaped(const char* p, std::string& out) {
  // Most strings have no escape: find the end and copy once.
  const char* q = p;
  while (*q != '"' && *q != '\\') ++q;
  out.append(p, q);
  while (*q != '"') {
    // *q is a backslash.
    char c = q[1];
    q += 2;
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int cp = Hex4(q);
        if (cp < 0) return false;
        q += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // The tests run left to right, so when the string ends after the high surrogate, the
          // quote at q[0] keeps the later bytes from being read.
          int low = (q[0] == '\\' && q[1] == 'u') ? Hex4(q + 2) : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            q += 6;
            // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUtf8(out,
                       0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
          } else {
            AppendUtf8(out, 0xFFFD);
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          AppendUtf8(out, 0xFFFD);
        } else {
          AppendUtf8(out, static_cast<uint32_t>(cp));
        }
        break;
      }
      default:
        return false;
    }
    const char* start = q;
    while (*q != '"' && *q != '\\') ++q;
    out.append(start, q);
  }
  return true;
}

base::Result<void> ReadString(Value& v, std::string& out, std::string_view what) {
  simdjson::ondemand::raw_json_string raw;
  if (v.get_raw_json_string().get(raw) == simdjson::SUCCESS) {
    // Cleared only once the value is known to be a string, so that a null keeps the old text.
    out.clear();
    if (!AppendUnescaped(raw.raw(), out)) return base::Failf("cannot read {}: bad escape in string", what);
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
  // The value is a number that does not fit, such as -1, 1.5 or 18446744073709551616.
  return base::Fail(TypeError(what, "unsigned 64-bit integer", v));
}

base::Result<void> ReadInt64(Value& v, int64_t& out, std::string_view what) {
  if (v.get_int64().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  auto r = ExpectNumber(v, what, "64-bit integer", is_null);
  if (!r || is_null) return r;
  // Reached by fractions and by numbers out of range, such as 9223372036854775808, one above the
  // largest.
  return base::Fail(TypeError(what, "64-bit integer", v));
}

base::Result<void> ReadDouble(Value& v, double& out, std::string_view what) {
  if (v.get_double().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  auto r = ExpectNumber(v, what, "number", is_null);
  if (!r || is_null) return r;
  // A number beyond the range of a double, such as 1e999, ends here; other kinds were refused
  // above with "want number".
  return base::Fail(TypeError(what, "64-bit float", v));
}

base::Result<void> ReadBool(Value& v, bool& out, std::string_view what) {
  if (v.get_bool().get(out) == simdjson::SUCCESS) return {};
  bool is_null = false;
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return {};
  // Numbers and strings are not converted: 1 fails with "got number 1", and "true" in quotes with
  // "got string".
  return base::Fail(TypeError(what, "boolean", v));
}

}  // namespace drovelkit::jsonread
