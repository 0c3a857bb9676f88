// The metric batch writer shared by the raw and text flows: packs records
// into "VEML" buffers within the batch limits and posts each one to the
// destination.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "base/error.h"
#include "wire/plix.h"
#include "engine/run.h"

namespace migrate {

// A reader over the finished bytes of a builder: the body of every send
// attempt, rewound before the next one.
class ByteReader {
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

// Records produced one at a time, so a long history never exists as a whole
// list of records next to its packed buffer.
struct RecordSource {
  size_t count = 0;
  std::function<base::Result<wire::plix::MetricT>(size_t index)> at;
  // When set, used instead of `at`: packs record `index` straight into the
  // builder, byte for byte as MetricPack packs the record `at` would make,
  // adding `packTables` tables, and returns its offset.
  std::function<base::Result<flatbuffers::uoffset_t>(flatbuffers::FlatBufferBuilder&, size_t index)> pack;
  size_t packTables = 0;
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
size_t plixTableCount(const wire::plix::MetricT& m);

// Packs the records into metric batch buffers ("VEML"), posts each to the
// run's destination (under the run's write loop) unless the run is a dry run, and
// returns the bytes built. The builder is reset in every case.
base::Result<int64_t> writeRawMetric(const engine::RunRecord& run, const RecordSource& records,
                                     flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader);
base::Result<int64_t> writeRawMetric(const engine::RunRecord& run, const std::vector<wire::plix::MetricT>& metricsT,
                                     flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader);

}  // namespace migrate
