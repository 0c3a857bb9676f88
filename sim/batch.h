// Reading a posted metric batch ("VEML"): the whole buffer is verified
// before any record is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim/store.h"

namespace sim {

struct BatchRecord {
  enum class Kind { kNumeric, kText, kHistogram };
  // Empty when the record can be stored; else why not.
  std::string error;
  // Index of the record's metric in MetricBatch::keys (when storable).
  uint32_t key = 0;
  int32_t account_id = 0;
  int64_t ms = 0;
  Kind kind = Kind::kNumeric;
  std::optional<double> number;
  std::optional<std::string> text;
  std::optional<HistogramSample> histogram;
};

// A batch's records and the distinct metrics they name, each key held once
// (a batch usually carries many samples of few metrics).
struct MetricBatch {
  std::vector<MetricKey> keys;
  std::vector<BatchRecord> records;
};

// The records of a metric batch, or an error when the bytes are not a
// well-formed batch.
base::Result<MetricBatch> DecodeMetricBatch(std::string_view bytes);

}  // namespace sim
