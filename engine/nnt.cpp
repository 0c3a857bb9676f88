/*
 * Turns the bytes of one NNT file into a rollup merge record. The bytes are copied to the C heap
 * and opened as a handle; the slots are then read one period at a time from the epoch on and
 * packed into full-size blocks, padded with absent entries at both ends. The blocks are finally
 * wrapped with the metric's UUID, name and account. A slot whose type the mapping refuses ends the
 * conversion with an error that spells out the whole record.
 */
#include "engine/nnt.h"

#include <uuid.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace engine {
namespace {

// A float in the default text form of values: the shortest digits that read
// back to the same float, in exponent form ("1e+06") when the decimal exponent
// is below -4 or 6 and above.
std::string formatFloat(float v) {
  // Handled first, because to_chars would write these as "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // The scientific form is made first to learn the exponent: 1000000 gives "1e+06", exponent 6,
  // and is returned as it is; 100 gives "1e+02" and goes on to the fixed form "100".
  int exp = std::atoi(text.c_str() + text.find('e') + 1);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

base::Result<uint64_t> NntHandle::Epoch() const {
  uint64_t t = 0;
  if (nnt_get_fast_epoch(h_.get(), &t) < 0) return base::Failf("nnt_get_fast_epoch() failed");
  return t;
}

base::Result<uint64_t> NntHandle::Apocalypse() const {
  uint64_t t = 0;
  if (nnt_get_fast_apocalypse(h_.get(), &t) < 0) return base::Failf("nnt_get_fast_apocalypse() failed");
  return t;
}

base::Result<NntHandle> nntAcquireTransient(std::string_view data) {
  // The library takes the copy over on success and frees it on release.
  void* copy = std::malloc(data.empty() ? 1 : data.size());
  // An empty input still asks for one byte, since malloc(0) may return null and would look like a
  // failed allocation.
  if (copy == nullptr) return base::Failf("runtime: C malloc failed");
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  nnt_handle_readfast* h = nnt_acquire_transient(copy, data.size());
  if (h == nullptr) {
    // The library did not take the copy over, so it is still ours to free.
    std::free(copy);
    return base::Failf("nnt_acquire_transient() failed");
  }
  return NntHandle(h);
}

std::string formatNNTMultitype(const nnt_multitype& m) {
  // The raw bytes in memory order, whatever member of the union is in use: 258 prints as "2 1 0 0
  // 0 0 0 0" on a little-endian machine.
  unsigned char value[8];
  std::memcpy(value, &m.value, sizeof value);
  std::string out = fmt::format("{{{} {} {} {} [", libdrovel::nntMultitypeType(m), m.count, unsigned{m.stddev_present},
                                formatFloat(m.stddev));
  for (int i = 0; i < 8; i++) out += fmt::format("{}{}", i ? " " : "", unsigned{value[i]});
  out += "]";
  for (float f : {m.min, m.max, m.derivative, m.derivative_stddev, m.derivative_min, m.derivative_max, m.counter,
                  m.counter_stddev, m.counter_min, m.counter_max}) {
    out += ' ';
    out += formatFloat(f);
  }
  out += '}';
  return out;
}

namespace {

base::Error invalidNNTType(const nnt_multitype& m) {
  return base::Error::Format("invalid NNT type: {} [{}]", libdrovel::nntMultitypeType(m), formatNNTMultitype(m));
}

}  // namespace

base::Result<nntbs::NNTDatumT> convertNNTMultitypeToDatumT(const nnt_multitype& m) {
  nntbs::NNTDatumT d;
  auto value = std::make_shared<nntbs::NumericValueT>();
  if (!libdrovel::fillNNTDatum(m, d, *value)) return base::Fail(invalidNNTType(m));
  d.Value = std::move(value);
  return d;
}

base::Result<std::optional<nntbs::NNTMergeT>> convertNNTMetricToNNTBS(std::string_view nntBytes,
                                                                      const drovelkit::FindTagsItem& metric,
                                                                      int32_t account) {
  auto handle = nntAcquireTransient(nntBytes);
  if (!handle) return base::Fail(handle.error());
  return convertNNTHandleToNNTBS(std::move(*handle), metric, account);
}

base::Result<std::optional<nntbs::NNTMergeT>> convertNNTHandleToNNTBS(NntHandle h,
                                                                      const drovelkit::FindTagsItem& metric,
                                                                      int32_t account) {
  constexpr size_t kBlock = nntbs::nntbsEntriesInABlock;
  auto apocalypse = h.Apocalypse();
  if (!apocalypse) return base::Fail(apocalypse.error());
  auto epoch = h.Epoch();
  if (!epoch) return base::Fail(epoch.error());
  const uint64_t end = *apocalypse;
  uint64_t whence = *epoch;
  const uint32_t period = h.Period();
  // Checked before the division below, and because a step of 0 would never advance the walk.
  if (period == 0) return base::Failf("invalid NNT period: 0");

  uint64_t blockFloor = libdrovel::getNNTBlockFloor(whence, period);
  // The number of block entries before the first slot. With 127 entries a block and a first slot
  // at 128 periods, the floor is at 127 periods and the lead is 1.
  const size_t lead = (whence - blockFloor) / period;
  std::vector<nntbs::NNTBlockT> blocks;
  std::vector<nntbs::NNTDatumT> data = libdrovel::makeAbsentData(lead);
  data.reserve(kBlock);

  // Each converted slot has a value record of its own; those of one block are
  // allocated together and live as long as any datum refers to one of them.
  std::shared_ptr<nntbs::NumericValueT[]> values = std::make_shared<nntbs::NumericValueT[]>(kBlock);
  nnt_multitype m;
  bool ok = h.GetFast(whence, m);
  while (ok && whence < end) {
    // A slot of another type fails the conversion; the caller decides what
    // that means for the run.
    nntbs::NumericValueT& v = values[data.size()];
    // The value record above is picked by data.size(), so it has to be chosen before this line
    // grows the vector.
    nntbs::NNTDatumT& d = data.emplace_back();
    if (!libdrovel::fillNNTDatum(m, d, v)) return base::Fail(invalidNNTType(m));
    // Points at one record but shares ownership of the whole array.
    d.Value = std::shared_ptr<const nntbs::NumericValueT>(values, &v);
    if (data.size() == kBlock) {
      libdrovel::writeNNTBlock(blocks, std::move(data), blockFloor);
      // `whence` is still the slot just stored, so the next block is found from the slot after it.
      blockFloor = libdrovel::getNNTBlockFloor(whence + period, period);
      data = {};
      data.reserve(kBlock);
      // The datums already written still refer to the old array, so the next block needs a new
      // one.
      values = std::make_shared<nntbs::NumericValueT[]>(kBlock);
    }
    whence += period;
    ok = h.GetFast(whence, m);
  }
  // Both tests are needed: after one exactly full block with no lead, `data` is empty and equals
  // the lead of 0, yet there is a block to return.
  if (blocks.empty() && data.size() == lead) return std::nullopt;
  if (!data.empty()) {
    std::vector<nntbs::NNTDatumT> fill = libdrovel::makeAbsentData(kBlock - data.size());
    std::move(fill.begin(), fill.end(), std::back_inserter(data));
    libdrovel::writeNNTBlock(blocks, std::move(data), blockFloor);
  }

  uuid_t uuid;
  // The length is tested apart because uuid_parse stops at a NUL: 35 characters and a NUL have
  // size 36 but do not parse. A file without slots has already returned none, so its UUID is not
  // looked at.
  if (metric.UUID.size() != 36 || uuid_parse(metric.UUID.c_str(), uuid) != 0) {
    return base::Failf("invalid check UUID {:?} of metric {}", metric.UUID, metric.MetricName);
  }
  nntbs::MetricLocatorT locator;
  locator.CheckUuid.emplace(uuid, uuid + sizeof uuid);
  locator.MetricName = metric.MetricName;
  nntbs::MetricInfoT info;
  info.MetricLocator = std::move(locator);
  info.AccountId = account;
  info.CheckCategory = nntbs::metricSourceTolvane;

  // Asked of the library again, as the walk may have been its first answer.
  auto epoch2 = h.Epoch();
  if (!epoch2) return base::Fail(epoch2.error());
  auto apocalypse2 = h.Apocalypse();
  if (!apocalypse2) return base::Fail(apocalypse2.error());
  nntbs::NNTT nnt;
  nnt.Epoch = *epoch2;
  nnt.Apocalypse = *apocalypse2;
  nnt.Period = h.Period();
  nnt.Blocks = std::move(blocks);
  // The last read of the file is done, and its native copy can go before the record is put
  // together.
  h.Release();

  nntbs::NNTMergeOpT op;
  op.Metric = std::move(info);
  op.Nnt.emplace().push_back(std::move(nnt));
  nntbs::NNTMergeT merge;
  merge.Ops.emplace().push_back(std::move(op));
  return merge;
}

}  // namespace engine
