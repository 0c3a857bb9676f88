// A reply body as it comes off the wire, compressed or not, collected under a
// size limit. The first bytes choose the encoding, the limit and how the rest
// is cut into pieces; whatever the pieces, the result must be the same and
// never pass the limit.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "drovelkit/body_sink.h"
#include "fuzz/fuzz.h"

namespace {

struct Outcome {
  drovelkit::BodySink::Status status;
  std::string body;
};

Outcome Collect(std::string_view encoding, uint64_t limit, std::string_view wire, size_t piece) {
  Outcome out;
  drovelkit::BodySink sink(out.body, limit);
  sink.SetEncoding(encoding);
  out.status = drovelkit::BodySink::Status::ok;
  for (size_t i = 0; i < wire.size() && out.status == drovelkit::BodySink::Status::ok; i += piece) {
    out.status = sink.Write(wire.data() + i, std::min(piece, wire.size() - i));
  }
  if (out.status == drovelkit::BodySink::Status::ok) out.status = sink.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr std::string_view kEncodings[] = {"gzip", "deflate", "identity", "x-gzip"};
  const std::string_view encoding = kEncodings[data[0] % 4];
  // Limits from a few bytes to 1 MiB: small ones are passed often.
  const uint64_t limit = uint64_t{1} << (data[1] % 21);
  const size_t piece = 1 + data[2] % 64;
  const std::string_view wire = fuzz::Text(data + 3, size - 3);

  const Outcome whole = Collect(encoding, limit, wire, wire.empty() ? 1 : wire.size());
  const Outcome cut = Collect(encoding, limit, wire, piece);
  if (whole.body.size() > limit || cut.body.size() > limit) std::abort();
  // Broken data past the limit may be found either way round; otherwise the
  // pieces change nothing.
  using St = drovelkit::BodySink::Status;
  if (whole.status != cut.status && (whole.status == St::ok || cut.status == St::ok)) std::abort();
  if (whole.status == drovelkit::BodySink::Status::ok && whole.body != cut.body) std::abort();
  if (encoding == "identity" && whole.status == drovelkit::BodySink::Status::ok && whole.body != wire) std::abort();
  return 0;
}
