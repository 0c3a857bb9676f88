// Raw numeric samples: read a metric's raw history from a source owner, turn
// every sample into a metric batch record and write the batch to the
// destination. The record conversion and the batch writer are shared with the
// text path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "base/error.h"
#include "wire/plix.h"
#include "drovelkit/http.h"
#include "drovelkit/raw.h"
#include "drovelkit/tags.h"

namespace migrate {

class clusterContext;

// A reader over the finished bytes of a builder: the body of every send
// attempt, rewound before the next one.
class byteReader {
 public:
  void Reset(std::string_view data) {
    data_ = data;
    pos_ = 0;
  }
  void Rewind() { pos_ = 0; }
  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  std::string_view Unread() const { return data_.substr(pos_); }
  void Consume(size_t n) { pos_ += std::min(n, Len()); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct DatapointEntry;

// One sample value as a source hands it over: a number, a text, a map of
// histogram buckets, or nothing (a sample without a value).
struct Datapoint {
  enum class Kind { Absent, Number, Text, Map };
  Kind kind = Kind::Absent;
  double number = 0;
  std::string text;
  std::vector<DatapointEntry> entries;  // a map's buckets, in order

  // Defined below, where the entry type is complete (clang instantiates the
  // vector's constexpr members where they are first used).
  static Datapoint Absent();
  static Datapoint Number(double v);
  static Datapoint Text(std::string v);
};

// One bucket of a map: its key and its value.
struct DatapointEntry {
  std::string first;
  Datapoint second;
};

inline Datapoint Datapoint::Absent() { return {}; }
inline Datapoint Datapoint::Number(double v) {
  Datapoint d;
  d.kind = Kind::Number;
  d.number = v;
  return d;
}
inline Datapoint Datapoint::Text(std::string v) {
  Datapoint d;
  d.kind = Kind::Text;
  d.text = std::move(v);
  return d;
}

// The value in its default printed form ("1.5", "abc", "map[1.5:3]", "<nil>").
std::string formatDatapoint(const Datapoint& d);

// Metric batch records. Timestamps are milliseconds since the epoch.
base::Result<drovelkit::plix::MetricT> plixRecord(const drovelkit::FindTagsItem& metric, uint64_t timestampMs,
                                                  const Datapoint& datapoint);
base::Result<drovelkit::plix::MetricValueUnionT> plixRecordDatapoint(const drovelkit::FindTagsItem& metric,
                                                                     const Datapoint& datapoint);
base::Result<drovelkit::plix::MetricValueUnionT> plixRecordHistogram(const Datapoint& datapoint);

// Records produced one at a time, so a long history never exists as a whole
// list of records next to its packed buffer.
struct recordSource {
  size_t count = 0;
  std::function<base::Result<drovelkit::plix::MetricT>(size_t index)> at;
};

// Batches never exceed these, keeping every buffer far below the format's
// 2 GiB limit; a metric under them goes out as one buffer.
inline constexpr size_t kMaxRecordsPerBatch = 1'000'000;
inline constexpr size_t kMaxBatchBytes = size_t{512} << 20;
// A receiver checks a batch with the format's verifier, whose usual limit is
// 1,000,000 tables per buffer (each record is three or more): batches stay
// below it.
inline constexpr size_t kMaxTablesPerBatch = 900'000;

// The tables one record adds to a batch.
size_t plixTableCount(const drovelkit::plix::MetricT& m);

// Packs the records into metric batch buffers ("VEML"), posts each to the
// destination (25 attempts, 10 s apart) unless this is a dry run, and returns
// the bytes built. The builder is reset in every case.
base::Result<int64_t> writeRawMetric(clusterContext& dest, const recordSource& records,
                                     flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader);
base::Result<int64_t> writeRawMetric(clusterContext& dest, const std::vector<drovelkit::plix::MetricT>& metricsT,
                                     flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader);

// The metric's whole raw history from one owner (10 attempts, 3 s apart);
// none when the source says it has no raw data.
base::Result<std::optional<std::vector<drovelkit::RawNumericValue>>> readRawNumericMetricAll(
    clusterContext& source, const drovelkit::FindTagsItem& metric);

// Seconds of the first and the last sample, (0, 0) for none.
std::pair<int64_t, int64_t> readRawNumericTimeRange(const std::vector<drovelkit::RawNumericValue>& data);

base::Result<> migrateMetricRaw(clusterContext& source, clusterContext& dest, const drovelkit::FindTagsItem& metric,
                                flatbuffers::FlatBufferBuilder& builder, byteReader& recordsReader);

// True when an error's text ends with one of the source's "no data" replies.
bool isNoRawData(const base::Error& err);

}  // namespace migrate
