#include "migrate/raw.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/output.h"
#include "base/random.h"
#include "drovelkit/common.h"
#include "llhist/histogram.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"
#include "migrate/opts.h"

namespace migrate {

namespace plix = drovelkit::plix;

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
  return "";
}

namespace {

int32_t destAccount() { return static_cast<int32_t>(static_cast<uint32_t>(*opts.DestAccount & 0xFFFFFFFF)); }

// Parses a bucket key as a decimal float: optional sign, fraction, exponent.
std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) {
    // from_chars takes no leading "+".
    if (s[0] == '+' && s.size() > 1 && s[1] != '-' && s[1] != '+') {
      auto r = parseFloat(s.substr(1));
      return r;
    }
    return std::nullopt;
  }
  if (ec == std::errc::invalid_argument) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return v;
}

}  // namespace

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
    int64_t count = c >= 9.2233720368547758e18 ? INT64_MAX : c <= -9.2233720368547758e18 ? INT64_MIN : static_cast<int64_t>(c);
    hist->RecordValues(*bucket, count);
  }
  plix::HistogramT h;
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

base::Result<plix::MetricValueUnionT> plixRecordDatapoint(const drovelkit::FindTagsItem& metric,
                                                          const Datapoint& datapoint) {
  plix::MetricValueUnionT u;
  if (hasNumericData(metric)) {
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
  }
  if (hasTextData(metric)) {
    if (datapoint.kind != Datapoint::Kind::Text) {
      return base::Failf("Invalid text datapoint: {}", formatDatapoint(datapoint));
    }
    u.Type = plix::MetricValueUnionStringValue;
    u.Value = plix::StringValueT{datapoint.text};
    return u;
  }
  if (hasHistogramData(metric)) return plixRecordHistogram(datapoint);
  return base::Failf("Invalid metric type: {}", metric.Type);
}

base::Result<plix::MetricT> plixRecord(const drovelkit::FindTagsItem& metric, uint64_t timestampMs,
                                       const Datapoint& datapoint) {
  auto value = plixRecordDatapoint(metric, datapoint);
  if (!value) return base::Fail(value.error());
  plix::MetricT m;
  m.Timestamp = timestampMs;
  m.CheckUuid = metric.UUID;
  m.AccountId = destAccount();
  m.Value.emplace();
  m.Value->Name = metric.MetricName;
  m.Value->Value = std::move(*value);
  return m;
}

namespace {

// Finishes a MetricList over already packed Metric tables.
void finishMetricList(flatbuffers::FlatBufferBuilder& b, const std::vector<flatbuffers::Offset<void>>& metrics) {
  auto vec = b.CreateVector(metrics);
  flatbuffers::uoffset_t start = b.StartTable();
  b.AddOffset(4, vec);  // slot 0: metrics
  flatbuffers::uoffset_t root = plix::MetricListEnd(b, start);
  b.Finish(flatbuffers::Offset<void>(root), "VEML");
}

// Sends one finished batch under the write retry.
base::Result<> sendBatch(clusterContext& dest, byteReader& reader, uint64_t records) {
  return retry(25, 10, [&]() -> base::Result<> {
    auto reply = dest.client()->WriteRawContext(drovelkit::Context::Background(), reader.Unread(), true, records);
    reader.Rewind();
    if (!reply) return base::Fail(reply.error());
    const drovelkit::QuarnelPutResponse& r = *reply;
    if (r.Errors != 0 || r.Misdirected != 0 || r.Records != records || r.Updated != records) {
      return base::Failf("failed to write raw data: &{{{} {} {} {}}}", r.Errors, r.Misdirected, r.Records, r.Updated);
    }
    return {};
  });
}

}  // namespace

size_t plixTableCount(const plix::MetricT& m) {
  size_t n = 1;
  if (!m.Value) return n;
  ++n;
  const auto& v = m.Value->Value;
  if (!v || std::holds_alternative<std::monostate>(v->Value)) return n;
  ++n;
  if (const auto* h = std::get_if<plix::HistogramT>(&v->Value); h != nullptr && h->Buckets) n += h->Buckets->size();
  return n;
}

base::Result<int64_t> writeRawMetric(clusterContext& dest, const recordSource& records,
                                     flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader) {
  if (records.count == 0) {
    base::WriteStdout("writeRawMetric() no data\n");
    return 0;
  }
  int64_t total = 0;
  std::vector<flatbuffers::Offset<void>> offsets;
  offsets.reserve(std::min(records.count, kMaxRecordsPerBatch));
  size_t next = 0;
  while (next < records.count) {
    builder.Clear();
    offsets.clear();
    size_t tables = 1;  // the list
    while (next < records.count && offsets.size() < kMaxRecordsPerBatch && builder.GetSize() < kMaxBatchBytes) {
      auto m = records.at(next);
      if (!m) {
        builder.Clear();
        return base::Fail(m.error());
      }
      const size_t t = plixTableCount(*m);
      if (!offsets.empty() && tables + t > kMaxTablesPerBatch) break;
      tables += t;
      offsets.emplace_back(plix::MetricPack(builder, &*m));
      ++next;
    }
    finishMetricList(builder, offsets);
    recordsReader.Reset(std::string_view(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
    const int64_t bytes = static_cast<int64_t>(recordsReader.Len());
    if (!opts.DryRun) {
      auto sent = sendBatch(dest, recordsReader, offsets.size());
      if (!sent) {
        builder.Clear();
        return base::Fail(sent.error());
      }
    }
    total += bytes;
  }
  builder.Clear();
  return total;
}

base::Result<int64_t> writeRawMetric(clusterContext& dest, const std::vector<plix::MetricT>& metricsT,
                                     flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader) {
  recordSource src;
  src.count = metricsT.size();
  src.at = [&](size_t i) -> base::Result<plix::MetricT> { return metricsT[i]; };
  return writeRawMetric(dest, src, builder, recordsReader);
}

bool isNoRawData(const base::Error& err) {
  static constexpr std::string_view kEndings[] = {
      "{ \"error\": \"no data found\" }\n",
      "{ \"error\": \"not found\" }\n",
      "{ \"error\": \"proxy: not found\" }\n",
  };
  for (std::string_view e : kEndings) {
    if (err.message().ends_with(e)) return true;
  }
  return false;
}

base::Result<std::optional<std::vector<drovelkit::RawNumericValue>>> readRawNumericMetricAll(
    clusterContext& source, const drovelkit::FindTagsItem& metric) {
  auto nodes = source.LocateMetric(metric.UUID, metric.MetricName);
  if (!nodes) return base::Fail(nodes.error());
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(*opts.EndTimestamp));
  const std::string escaped = drovelkit::PathEscape(metric.MetricName);

  std::optional<std::vector<drovelkit::RawNumericValue>> result;
  auto r = retry(10, 3, [&]() -> base::Result<> {
    const drovelkit::NodePtr& node = (*nodes)[base::RandomIndex(nodes->size())];
    auto got = source.client()->ReadRawNumericValuesContext(drovelkit::Context::Background(), start, end,
                                                             metric.UUID, escaped, {node});
    if (!got) {
      result.reset();
      if (isNoRawData(got.error())) return {};
      return base::Fail(got.error());
    }
    result = std::move(*got);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return result;
}

std::pair<int64_t, int64_t> readRawNumericTimeRange(const std::vector<drovelkit::RawNumericValue>& data) {
  if (data.empty()) return {0, 0};
  auto secs = [](const drovelkit::RawNumericValue& v) {
    return std::chrono::floor<std::chrono::seconds>(v.Time).time_since_epoch().count();
  };
  return {secs(data.front()), secs(data.back())};
}

base::Result<> migrateMetricRaw(clusterContext& source, clusterContext& dest, const drovelkit::FindTagsItem& metric,
                                flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader) {
  const auto start = std::chrono::steady_clock::now();
  auto data = readRawNumericMetricAll(source, metric);
  if (!data) return base::Fail(data.error());
  if (!data->has_value()) {
    base::WriteStdout("  no raw data present\n");
    return {};
  }
  const std::vector<drovelkit::RawNumericValue>& samples = **data;
  recordSource records;
  records.count = samples.size();
  records.at = [&](size_t i) -> base::Result<plix::MetricT> {
    const drovelkit::RawNumericValue& s = samples[i];
    Datapoint d = s.Value ? Datapoint::Number(*s.Value) : Datapoint::Absent();
    return plixRecord(metric, static_cast<uint64_t>(s.Time.time_since_epoch().count()), d);
  };
  auto bytes = writeRawMetric(dest, records, builder, recordsReader);
  if (!bytes) return base::Fail(bytes.error());
  auto [first, last] = readRawNumericTimeRange(samples);
  base::WriteStdout(fmt::format("  raw {} -> {} in {} [{}]\n", first, last, elapsedSince(start), byteCountSI(*bytes)));
  totalByteCount += *bytes;
  return {};
}

}  // namespace migrate
