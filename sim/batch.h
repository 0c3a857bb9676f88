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
  MetricKey key;
  int32_t account_id = 0;
  int64_t ms = 0;
  Kind kind = Kind::kNumeric;
  std::optional<double> number;
  std::optional<std::string> text;
  std::optional<HistogramSample> histogram;
};

// The records of a metric batch, or an error when the bytes are not a
// well-formed batch.
base::Result<std::vector<BatchRecord>> DecodeMetricBatch(std::string_view bytes);

}  // namespace sim
