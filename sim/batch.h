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

// One record of a batch, kept small: a batch carries a metric's whole
// history. Texts, histograms and reasons live beside the records.
struct BatchRecord {
  enum class Kind : uint8_t { kNumeric, kText, kHistogram };
  Kind kind = Kind::kNumeric;
  bool has_value = false;  // false: the sample is absent
  uint32_t error = 0;      // 0 when the record can be stored; else 1 + its reason's index in MetricBatch::errors
  uint32_t key = 0;        // index of the record's metric in MetricBatch::keys (when storable)
  int32_t account_id = 0;
  int64_t ms = 0;
  union {
    double number = 0;  // a numeric value
    uint32_t payload;   // a text's index in MetricBatch::texts, a histogram's in MetricBatch::histograms
  };
};

// A batch's records and the distinct metrics they name, each key held once
// (a batch usually carries many samples of few metrics).
struct MetricBatch {
  std::vector<MetricKey> keys;
  std::vector<BatchRecord> records;
  std::vector<std::string> texts;
  std::vector<HistogramSample> histograms;
  std::vector<std::string> errors;  // why records could not be stored
};

// The records of a metric batch, or an error when the bytes are not a
// well-formed batch.
base::Result<MetricBatch> DecodeMetricBatch(std::string_view bytes);

}  // namespace sim
