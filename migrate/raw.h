// The raw flow: read a numeric metric's raw history from a source owner, turn
// every sample into a metric batch record and hand the records to the batch
// writer. The record conversion serves every value kind of the format.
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
#include "drovelkit/raw.h"
#include "drovelkit/tags.h"
#include "engine/run.h"
#include "engine/tally.h"
#include "migrate/batch.h"

namespace migrate {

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

// Metric batch records. Timestamps are milliseconds since the epoch;
// `account` is the account written (RunRecord::destAccount).
base::Result<wire::plix::MetricT> plixRecord(const drovelkit::FindTagsItem& metric, int32_t account,
                                             uint64_t timestampMs, const Datapoint& datapoint);
base::Result<wire::plix::MetricValueUnionT> plixRecordDatapoint(const drovelkit::FindTagsItem& metric,
                                                                const Datapoint& datapoint);
base::Result<wire::plix::MetricValueUnionT> plixRecordHistogram(const Datapoint& datapoint);

// Seconds of the first and the last sample, (0, 0) for none.
std::pair<int64_t, int64_t> readRawNumericTimeRange(const std::vector<drovelkit::RawNumericValue>& data);

// The raw flow of one numeric metric: read, convert, write, one progress line.
// What it wrote goes into `tally` as the "raw" kind.
base::Result<> migrateMetricRaw(const engine::RunRecord& run, const drovelkit::FindTagsItem& metric,
                                flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader,
                                engine::MetricTally& tally);

}  // namespace migrate
