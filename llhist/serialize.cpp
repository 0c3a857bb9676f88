// Byte, base64 and JSON forms of a Histogram.
#include <bit>
#include <mutex>

#include <simdjson.h>

#include "base/base64.h"
#include "llhist/histogram.h"

namespace llhist {

namespace {

// The largest bin count that the signed 16-bit header can state.
constexpr size_t kMaxSerializedBins = 32767;

// Index of the most significant non-zero byte of `count` (0 for 0).
int getBytesRequired(uint64_t count) { return count == 0 ? 0 : (std::bit_width(count) - 1) / 8; }

// Writes one bin record at `p`, which has room for the longest record (11
// bytes), and returns the position after it.
char* writeBin(char* p, const bin& b) {
  int l = getBytesRequired(b.count);
  p[0] = static_cast<char>(b.val);
  p[1] = static_cast<char>(b.exp);
  p[2] = static_cast<char>(l);
  // All eight count bytes, least significant first; the record keeps l + 1.
  for (int i = 0; i < 8; ++i) p[3 + i] = static_cast<char>((b.count >> (8 * i)) & 0xFF);
  return p + 4 + l;
}

// Takes `n` bytes from the front of `in`: "EOF" when nothing is left,
// "unexpected EOF" when only part of them is.
base::Result<std::string_view> take(std::string_view& in, size_t n) {
  if (in.size() < n) {
    return base::Fail(base::Error(in.empty() ? "EOF" : "unexpected EOF").set_kind("eof"));
  }
  std::string_view got = in.substr(0, n);
  in.remove_prefix(n);
  return got;
}

base::Result<bin> readBin(std::string_view& in) {
  auto head = take(in, 3);
  if (!head) return base::Fail(head.error());
  bin b{static_cast<int8_t>((*head)[0]), static_cast<int8_t>((*head)[1]), 0};
  auto l = static_cast<uint8_t>((*head)[2]);
  if (l > 7) return base::Failf("encoding error: bvl value is greater than max allowable");
  auto bytes = take(in, size_t{l} + 1);
  if (!bytes) return base::Fail(bytes.error());
  for (size_t i = 0; i <= l; ++i) b.count |= uint64_t{static_cast<uint8_t>((*bytes)[i])} << (8 * i);
  return b;
}

}  // namespace

base::Result<void> Histogram::serializeTo(std::string& out) const {
  std::shared_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();
  if (used_ > kMaxSerializedBins) {
    return base::Failf("histogram of {} bins has no serialized form: at most {} bins fit", used_, kMaxSerializedBins);
  }
  size_t start = out.size();
  out.resize(start + 2 + used_ * 11);  // room for the largest records
  char* p = out.data() + start;
  *p++ = static_cast<char>((used_ >> 8) & 0xFF);
  *p++ = static_cast<char>(used_ & 0xFF);
  for (size_t i = 0; i < used_; ++i) p = writeBin(p, bvs_[i]);
  out.resize(static_cast<size_t>(p - out.data()));
  return {};
}

base::Result<void> Histogram::Serialize(const ByteSink& w) const {
  std::string out;
  if (auto r = serializeTo(out); !r) return r;
  return w(out);
}

base::Result<void> Histogram::SerializeB64(const ByteSink& w) const {
  std::string out;
  if (auto r = serializeTo(out); !r) return r;
  return w(base::Base64Encode(out));
}

base::Result<std::string> Histogram::MarshalJSON() const {
  std::string out;
  if (auto r = serializeTo(out); !r) return base::Fail(r.error());
  return "\"" + base::Base64Encode(out) + "\"";
}

base::Result<std::unique_ptr<Histogram>> Histogram::Deserialize(std::string_view& in) {
  std::unique_ptr<Histogram> h = New();
  auto head = take(in, 2);
  if (!head) return base::Fail(head.error());
  auto n = static_cast<int16_t>((static_cast<uint8_t>((*head)[0]) << 8) | static_cast<uint8_t>((*head)[1]));
  for (int i = 0; i < n; ++i) {
    auto b = readBin(in);
    if (!b) return base::Fail(b.error());
    h->insertBin(*b, b->count);
  }
  return h;
}

base::Result<void> Histogram::UnmarshalJSON(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  std::string_view text;
  simdjson::error_code err = parser.parse(padded).get_string().get(text);
  if (err != simdjson::SUCCESS) return base::Failf("json: {}", simdjson::error_message(err));
  auto bytes = base::Base64Decode(text);
  if (!bytes) return base::Fail(bytes.error());
  std::string_view in = *bytes;
  auto decoded = Deserialize(in);
  if (!decoded) return base::Fail(decoded.error());
  Merge(decoded->get());
  return {};
}

}  // namespace llhist
