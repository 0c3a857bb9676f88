/*
 * Builds JSON text by appending to one string. Each value method first calls BeforeValue, which
 * uses the stack of open containers and the after-key flag to decide whether a comma is due.
 * Strings go through a scanner that copies clean runs whole and escapes the rest. A number with no
 * JSON form is remembered as an error, and Take then returns that instead of the text.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so code must not exceed 0xFFFF.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i] (s[i] >= 0x80), or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start overlong ones, so
  // they all fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end on a truncated sequence.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  // At each turn, the bytes from plain up to i are clean and still to be copied. Every branch that
  // writes an escape flushes them first, then moves plain past the bytes it replaced.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      // Masking the low bit matches both 0xA8 and 0xA9, the last bytes of U+2028 and U+2029; that
      // same bit then picks the code. Testing n == 3 first guarantees that s[i + 2] exists.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush();
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        i += 3;
        plain = i;
      } else if (n == 0) {
        flush();
        out += "\\ufffd";
        // Skips one byte only, so a valid character right after a broken lead byte is kept. The
        // truncated pair E2 82 therefore gives two replacements.
        ++i;
        plain = i;
      } else {
        i += n;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    plain = i;
  }
  flush();
  out += '"';
}

bool AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Exponents are written with as few digits as they need: 1e-07 -> 1e-7.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" has n = 5: the 7 moves over the 0 and n drops to 4. Positive exponents start at 21
    // here and need no trimming.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

// Called once before each value and each key. A value that follows its key clears the flag and
// gets no comma; anything else gets one unless it is the first in its container.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed after BeforeValue, so that the call marks the parent container and not this new one.
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs a matching Begin call, since popping an empty vector is undefined.
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += ':';
  // The key has already taken the comma for this member, so the flag keeps its value from adding
  // another.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest value, the minimum int64_t, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonNumber(out_, v)) {
    // Only the first failure is kept.
    if (error_.empty()) error_ = fmt::format("json: unsupported value: {}", v);
    out_ += "null";  // keeps the text well-formed; Take() reports the error
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// Moves the text or the error out of the writer. It does not close containers, so the caller must
// have ended them all.
Result<std::string> JsonWriter::Take() && {
  if (!error_.empty()) return Fail(Error(std::move(error_)));
  return std::move(out_);
}

}  // namespace base
