/*
 * Turns sample values into metric batch records and copies one metric's raw numeric history. For
 * the copy, migrateMetricRaw reads the samples through the engine, describes them by a count and a
 * pack callback, and hands that to writeRawMetric. The plixRecord functions build a record as an
 * object instead: plixRecordDatapoint picks the union member from the metric's kind and passes
 * histograms on to plixRecordHistogram. Conversion failures come back as error results that name
 * the offending value.
 */
#include "migrate/raw.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/output.h"
#include "engine/format.h"
#include "engine/kinds.h"
#include "engine/raw_read.h"
#include "llhist/histogram.h"

namespace migrate {

using engine::byteCountSI;
using engine::DataKind;
using engine::DataKindRow;
using engine::elapsedSince;
using engine::MetricTally;
using engine::RunRecord;

namespace plix = wire::plix;

// Recurses into map entries and keeps their stored order without sorting: entries 1.5 with 3 and 2
// with 4 print as "map[1.5:3 2:4]". The conversion errors below quote this text.
std::string formatDatapoint(const Datapoint& d) {
  switch (d.kind) {
    case Datapoint::Kind::Absent:
      return "<nil>";
    case Datapoint::Kind::Number:
      return fmt::format("{}", d.number);
    case Datapoint::Kind::Text:
      return d.text;
    case Datapoint::Kind::Map: {
      std::string out = "map[";
      for (size_t i = 0; i < d.entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += d.entries[i].first + ":" + formatDatapoint(d.entries[i].second);
      }
      return out + "]";
    }
  }
  // Reached only if kind holds a value outside the enumeration.
  return "";
}

namespace {

// Parses a bucket key as a decimal float: optional sign, fraction, exponent.
std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole key has to be consumed, so "1.5x" is refused rather than read as 1.5.
  if (end != s.data() + s.size()) {
    // from_chars takes no leading "+".
    if (s[0] == '+' && s.size() > 1 && s[1] != '-' && s[1] != '+') {
      // "+1.5" is parsed again as "1.5". The test above refuses a second sign, so "+-1" fails and
      // the recursion goes one level deep at most.
      auto r = parseFloat(s.substr(1));
      return r;
    }
    return std::nullopt;
  }
  if (ec == std::errc::invalid_argument) return std::nullopt;
  // A key such as "1e999" is consumed to its end but leaves v at 0; without this check it would
  // count as bucket 0.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return v;
}

}  // namespace

// Records each map entry into a temporary histogram and reads the bins back, so the buckets
// written follow the histogram's own binning, not the key texts. One bad key or count fails the
// whole datapoint.
base::Result<plix::MetricValueUnionT> plixRecordHistogram(const Datapoint& datapoint) {
  if (datapoint.kind != Datapoint::Kind::Map) {
    return base::Failf("Invalid histogram datapoint: {}", formatDatapoint(datapoint));
  }
  auto hist = llhist::Histogram::NewNoLocks();
  for (const auto& [key, value] : datapoint.entries) {
    auto bucket = parseFloat(key);
    if (!bucket) return base::Failf("Invalid histogram bucket: {}", key);
    if (value.kind != Datapoint::Kind::Number) {
      return base::Failf("Invalid histogram count: {}", formatDatapoint(value));
    }
    double c = std::trunc(value.number);
    // Casting a double outside the int64_t range is undefined, so counts from 2^63 up or -2^63
    // down are pinned to the limits first: 1e19 becomes INT64_MAX, while 3.9 was truncated to 3
    // and is simply cast.
    int64_t count = c >= 9.2233720368547758e18    ? INT64_MAX
                    : c <= -9.2233720368547758e18 ? INT64_MIN
                                                  : static_cast<int64_t>(c);
    hist->RecordValues(*bucket, count);
  }
  plix::HistogramT h;
  // Makes the bucket list present even when the map has no entries.
  h.Buckets.emplace();
  for (const auto& bin : llhist::histGetBins(*hist)) {
    h.Buckets->push_back(plix::HistogramBucketT{bin.val, bin.exp, bin.count});
  }
  h.Cumulative = false;
  plix::MetricValueUnionT u;
  u.Type = plix::MetricValueUnionHistogram;
  u.Value = std::move(h);
  return u;
}

// The metric's kind decides which datapoint is acceptable, and a mismatch is an error, not a
// conversion. Absent is accepted for numeric metrics only; for a text metric it fails as "<nil>".
base::Result<plix::MetricValueUnionT> plixRecordDatapoint(const drovelkit::FindTagsItem& metric,
                                                          const Datapoint& datapoint) {
  const DataKindRow* kind = engine::recordKind(metric);
  if (kind == nullptr) return base::Failf("Invalid metric type: {}", metric.Type);
  plix::MetricValueUnionT u;
  switch (kind->kind) {
    case DataKind::numeric:
      if (datapoint.kind == Datapoint::Kind::Absent) {
        // The source holds the sample but not a value: keep it as such.
        u.Type = plix::MetricValueUnionAbsentNumericValue;
        u.Value = plix::AbsentNumericValueT{};
        return u;
      }
      if (datapoint.kind != Datapoint::Kind::Number) {
        return base::Failf("Invalid numeric datapoint: {}", formatDatapoint(datapoint));
      }
      u.Type = plix::MetricValueUnionDoubleValue;
      u.Value = plix::DoubleValueT{datapoint.number};
      return u;
    case DataKind::text:
      if (datapoint.kind != Datapoint::Kind::Text) {
        return base::Failf("Invalid text datapoint: {}", formatDatapoint(datapoint));
      }
      u.Type = plix::MetricValueUnionStringValue;
      u.Value = plix::StringValueT{datapoint.text};
      return u;
    case DataKind::histogram:
      return plixRecordHistogram(datapoint);
  }
  return base::Failf("Invalid metric type: {}", metric.Type);
}

base::Result<plix::MetricT> plixRecord(const drovelkit::FindTagsItem& metric, int32_t account, uint64_t timestampMs,
                                       const Datapoint& datapoint) {
  // Converted first, so a bad datapoint returns before any record is assembled.
  auto value = plixRecordDatapoint(metric, datapoint);
  if (!value) return base::Fail(value.error());
  plix::MetricT m;
  m.Timestamp = timestampMs;
  m.CheckUuid = metric.UUID;
  m.AccountId = account;
  m.Value.emplace();
  m.Value->Name = metric.MetricName;
  m.Value->Value = std::move(*value);
  return m;
}

std::pair<int64_t, int64_t> readRawNumericTimeRange(const std::vector<drovelkit::RawNumericValue>& data) {
  if (data.empty()) return {0, 0};
  auto secs = [](const drovelkit::RawNumericValue& v) {
    // Floor rounds towards the past on both sides of the epoch: 1999 ms gives 1 and -1 ms gives
    // -1. Taking front and back as the range relies on the samples being in time order.
    return std::chrono::floor<std::chrono::seconds>(v.Time).time_since_epoch().count();
  };
  return {secs(data.front()), secs(data.back())};
}

base::Result<> migrateMetricRaw(const RunRecord& run, const drovelkit::FindTagsItem& metric,
                                flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader,
                                MetricTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  auto data = engine::readRawNumericMetricAll(run, *run.source, metric);
  if (!data) return base::Fail(data.error());
  // Two levels to tell apart: a failed read is an error, whereas a successful read without a value
  // means the metric has no raw data and counts as done.
  if (!data->has_value()) {
    base::WriteStdout("  no raw data present\n");
    return {};
  }
  const std::vector<drovelkit::RawNumericValue>& samples = **data;
  // Without a cut, an empty list goes on to the writer with a count of 0, and its range prints as
  // 0 -> 0.
  if (samples.empty() && run.copyFrom > 0) {
    base::WriteStdout(fmt::format("  no raw data since {}\n", run.copyFrom));
    return {};
  }
  RecordSource records;
  records.count = samples.size();
  // Each sample is packed as the record plixRecord makes of it, without
  // making the record: a history has thousands.
  records.packTables = plix::kNumericSampleTables;
  // The callback holds references to the samples, the run and the metric, so it must not be called
  // after this function returns.
  records.pack = [&](flatbuffers::FlatBufferBuilder& b, size_t i) -> base::Result<flatbuffers::uoffset_t> {
    const drovelkit::RawNumericValue& s = samples[i];
    // Records carry unsigned milliseconds: a time before the epoch would wrap.
    const int64_t ms = s.Time.time_since_epoch().count();
    if (ms < 0) {
      return base::Failf("Invalid raw sample time of metric {} at position {}: {} ms", metric.MetricName, i, ms);
    }
    return plix::NumericSamplePack(b, static_cast<uint64_t>(ms), metric.UUID, run.destAccount, metric.MetricName,
                                   s.Value);
  };
  auto bytes = writeRawMetric(run, records, builder, recordsReader);
  if (!bytes) return base::Fail(bytes.error());
  auto [first, last] = readRawNumericTimeRange(samples);
  base::WriteStdout(fmt::format("  raw {} -> {} in {} [{}]\n", first, last, elapsedSince(start), byteCountSI(*bytes)));
  // Counted only after the write has succeeded; a failed one returns above and leaves the tally
  // untouched.
  engine::countCopied(run, tally, {.kind = "raw", .samples = static_cast<int64_t>(samples.size()), .bytes = *bytes});
  return {};
}

}  // namespace migrate
