#include "drovelkit/body_sink.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace drovelkit {

// One compression layer being undone.
struct BodySink::Inflater {
  z_stream z{};
  bool gzip = false;
  bool ended = false;  // the current stream reached its end
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

BodySink::BodySink(std::string& out, uint64_t limit) : out_(out), limit_(limit) { out_.clear(); }

BodySink::~BodySink() = default;

bool BodySink::SetEncoding(std::string_view header) {
  layers_.clear();
  // Codings in the order they were applied, so undone from the last.
  std::vector<bool> gzip;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    std::string lower(item);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "identity") continue;
    if (lower != "gzip" && lower != "x-gzip" && lower != "deflate") return false;  // kept as it came
    gzip.push_back(lower != "deflate");
  }
  if (gzip.size() > 4) return false;
  for (auto it = gzip.rbegin(); it != gzip.rend(); ++it) {
    auto inf = std::make_unique<Inflater>();
    inf->gzip = *it;
    // A gzip wrapper for gzip; a deflate body is a zlib stream.
    if (inflateInit2(&inf->z, inf->gzip ? 15 + 16 : 15) != Z_OK) {
      layers_.clear();
      return false;
    }
    inf->open = true;
    layers_.push_back(std::move(inf));
  }
  return !layers_.empty();
}

// Room for the JSON parser's padding, so the body can be parsed in place.
constexpr size_t kPad = 64;

void BodySink::Expect(uint64_t bytes) {
  if (expanded() || !out_.empty()) return;
  out_.reserve(std::min({bytes, limit_, kMostReservedAhead}) + kPad);
}

BodySink::Status BodySink::append(const char* data, size_t n) {
  if (n > limit_ - out_.size()) {
    // Keep what fits, so a caller could show the start of the body.
    out_.append(data, limit_ - out_.size());
    return status_ = Status::tooLarge;
  }
  // Capacity grows by doubling but never far past the limit.
  const size_t need = out_.size() + n + kPad;
  if (out_.capacity() < need) {
    size_t grown = std::max(need, out_.capacity() * 2);
    out_.reserve(std::min<uint64_t>(grown, std::max<uint64_t>(need, limit_ + kPad)));
  }
  out_.append(data, n);
  return Status::ok;
}

BodySink::Status BodySink::inflateSome(size_t layer, const char* data, size_t n) {
  Inflater& inf = *layers_[layer];
  char buf[32 * 1024];
  while (n > 0) {
    if (inf.ended) {
      // Another gzip member may follow; anything else is not part of a
      // gzip body.
      if (!inf.gzip || static_cast<unsigned char>(data[0]) != 0x1f) {
        reason_ = "data after the end of the compressed stream";
        return status_ = Status::corrupt;
      }
      inflateReset(&inf.z);
      inf.ended = false;
    }
    // zlib counts input in 32-bit units.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    inf.z.avail_in = chunk;
    while (inf.z.avail_in > 0 && !inf.ended) {
      inf.z.next_out = reinterpret_cast<Bytef*>(buf);
      inf.z.avail_out = sizeof buf;
      int rc = inflate(&inf.z, Z_NO_FLUSH);
      // What came before a fault counts first, so a body past the limit is
      // reported as such however its bytes were cut.
      const size_t produced = sizeof buf - inf.z.avail_out;
      if (produced > 0) {
        Status st = layer + 1 < layers_.size() ? inflateSome(layer + 1, buf, produced) : append(buf, produced);
        if (st != Status::ok) return st;
      }
      if (rc == Z_STREAM_END) {
        inf.ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        reason_ = inf.z.msg != nullptr ? inf.z.msg : zError(rc);
        return status_ = Status::corrupt;
      } else if (produced == 0 && rc == Z_BUF_ERROR) {
        break;  // needs more input than this chunk holds
      }
    }
    const size_t used = chunk - inf.z.avail_in;
    data += used;
    n -= used;
    if (used == 0 && !inf.ended) {
      reason_ = "the compressed stream makes no progress";
      return status_ = Status::corrupt;
    }
  }
  return Status::ok;
}

BodySink::Status BodySink::Write(const char* data, size_t n) {
  if (status_ != Status::ok) return status_;
  if (n == 0) return Status::ok;
  if (layers_.empty()) return append(data, n);
  return inflateSome(0, data, n);
}

BodySink::Status BodySink::Finish() {
  if (status_ != Status::ok) return status_;
  for (const auto& inf : layers_) {
    if (!inf->ended && inf->z.total_in > 0) {
      reason_ = "the compressed stream ends early";
      return status_ = Status::corrupt;
    }
  }
  return Status::ok;
}

}  // namespace drovelkit
