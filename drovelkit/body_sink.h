// The body of one reply as it arrives: a gzip or deflate encoding is expanded
// here, and the expanded body never grows past a limit. A node that sends a
// small body expanding to gigabytes is stopped at the limit, so memory stays
// within the limit plus what the caller decodes from the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drovelkit {

class BodySink {
 public:
  enum class Status { ok, tooLarge, corrupt };

  // Collects into `out` (emptied first) at most `limit` bytes of expanded body.
  BodySink(std::string& out, uint64_t limit);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The reply's Content-Encoding (every value, joined with ","), before the
  // first Write. A list of "gzip", "x-gzip", "deflate" and "identity" (up to
  // four layers) is undone; with any other coding the bytes are kept as they
  // come. Returns whether the body will be expanded.
  bool SetEncoding(std::string_view contentEncoding);

  // The body the reply announces (its Content-Length), before the first
  // Write of a body that is not expanded: room for it is made at once instead
  // of by doubling. What a peer announces is not trusted beyond the limit, nor
  // beyond kMostReservedAhead.
  void Expect(uint64_t bytes);
  static constexpr uint64_t kMostReservedAhead = 64ull << 20;

  // Adds `n` bytes as they came off the wire. After a status other than ok
  // nothing more is taken.
  Status Write(const char* data, size_t n);
  // The transfer is complete: a compressed body whose stream did not end is
  // corrupt.
  Status Finish();

  // Why the last Write or Finish failed, for a status of corrupt.
  const std::string& reason() const { return reason_; }
  bool expanded() const { return !layers_.empty(); }

 private:
  Status append(const char* data, size_t n);
  Status inflateSome(size_t layer, const char* data, size_t n);

  struct Inflater;
  std::string& out_;
  uint64_t limit_;
  std::vector<std::unique_ptr<Inflater>> layers_;  // outermost first
  Status status_ = Status::ok;
  std::string reason_;
};

}  // namespace drovelkit
