/*
 * Opens NNT files held in memory, prints their records as text and fetches raw files from source
 * nodes. Fetched bytes can be handed to nntAcquireTransient, which copies them, so the caller's
 * buffer need not outlive the handle. A fetch tells a missing file apart from a failure: the first
 * is an empty optional, the second an error.
 */
#include "migrate/nnt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/random.h"
#include "migrate/common.h"

namespace migrate {
namespace {

// A float in the default text form of values: the shortest digits that read
// back to the same float, in exponent form ("1e+06") when the decimal exponent
// is below -4 or 6 and above.
std::string formatFloat(float v) {
  // These go first because to_chars would spell them nan and inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // The exponent is read from the scientific text itself: 123456 gives 1.23456e+05, so 5, and is
  // printed plain, while 1e6 gives 6 and keeps the exponent form. The copy into a string supplies
  // the terminating null that atoi needs and to_chars does not write.
  int exp = std::atoi(text.c_str() + text.find('e') + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// How an error from a source node ends when the node has no such file.
constexpr std::string_view kMetricNotFound = "{ \"error\": \"metric not found\" }\n";
constexpr std::string_view kNoSuchRollup = "{ \"error\": \"no such rollup\" }\n";
constexpr std::string_view kNNTContentType = "application/drovel-nnt";

}  // namespace

uint64_t nntHandle::Epoch() const {
  uint64_t t = 0;
  // A negative return goes to fatalf, so callers get no error value to check.
  if (nnt_get_fast_epoch(h_.get(), &t) < 0) fatalf("nnt_get_fast_epoch() failed");
  return t;
}

uint64_t nntHandle::Apocalypse() const {
  uint64_t t = 0;
  if (nnt_get_fast_apocalypse(h_.get(), &t) < 0) fatalf("nnt_get_fast_apocalypse() failed");
  return t;
}

base::Result<nntHandle> nntAcquireTransient(std::string_view data) {
  // The library takes the copy over on success and frees it on release.
  void* copy = std::malloc(data.empty() ? 1 : data.size());
  // Empty input still asks for one byte, since malloc(0) may return null and would look like
  // exhausted memory here.
  if (copy == nullptr) fatalf("runtime: C malloc failed");
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  nnt_handle_readfast* h = nnt_acquire_transient(copy, data.size());
  // Ownership has not passed to the library on this path, so the copy must be freed here.
  if (h == nullptr) {
    std::free(copy);
    return base::Failf("nnt_acquire_transient() failed");
  }
  return nntHandle(h);
}

// Prints type, count, the stddev flag and stddev, then the value's eight raw bytes in memory order
// whatever its type, then the ten remaining floats in a fixed order.
std::string formatNNTMultitype(const nnt_multitype& m) {
  unsigned char value[8];
  std::memcpy(value, &m.value, sizeof value);
  std::string out = fmt::format("{{{} {} {} {} [", static_cast<uint32_t>(m.type), m.count,
                                unsigned{m.stddev_present}, formatFloat(m.stddev));
  for (int i = 0; i < 8; i++) out += fmt::format("{}{}", i ? " " : "", unsigned{value[i]});
  out += "]";
  for (float f : {m.min, m.max, m.derivative, m.derivative_stddev, m.derivative_min, m.derivative_max,
                  m.counter, m.counter_stddev, m.counter_min, m.counter_max}) {
    out += ' ';
    out += formatFloat(f);
  }
  out += '}';
  return out;
}

base::Result<std::optional<std::string>> fetchNNTFile(drovelkit::DrovelClient& client,
                                                      const std::vector<drovelkit::NodePtr>& owners,
                                                      uint64_t rollup, std::string_view uuid,
                                                      std::string_view metricName) {
  if (owners.empty()) return base::Failf("no owner node for metric: {}", metricName);
  const std::string path = fmt::format("/raw/{}/{}/{}", rollup, uuid, base::Base64Encode(metricName));
  std::optional<std::string> body;
  // The owner is drawn inside the lambda, so a repeated attempt may reach a different node.
  auto done = retry(10, 3, [&]() -> base::Result<> {
    const drovelkit::NodePtr& node = owners[base::RandomIndex(owners.size())];
    drovelkit::RequestResult r = client.DoRequest(node, "GET", path);
    if (!r.ok()) {
      const std::string& text = r.err->message();
      // A missing file counts as a successful attempt with body left unset, which the caller sees
      // as nullopt. Only the end of the message is compared, so text may precede it.
      if (text.ends_with(kMetricNotFound) || text.ends_with(kNoSuchRollup)) return {};
      return base::Fail(*r.err);
    }
    drovelkit::Header header = r.header.value_or(drovelkit::Header{});
    if (header.Get("Content-Type") != kNNTContentType) {
      return base::Failf("Invalid header: {}", header.String());
    }
    // A reply without a body becomes an empty string, keeping it distinct from the nullopt of a
    // missing file.
    body = std::move(r.body).value_or("");
    return {};
  });
  if (!done) return base::Fail(done.error());
  return body;
}

}  // namespace migrate
