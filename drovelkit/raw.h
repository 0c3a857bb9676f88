// Raw data endpoints: the raw numeric samples of a metric as a node returns
// them, and the summary a node returns for a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "base/error.h"

namespace drovelkit {

// One raw sample. The time keeps the milliseconds the node gave; a sample
// the node reports without a value (null) has no Value.
struct RawNumericValue {
  std::chrono::sys_time<std::chrono::milliseconds> Time{};
  std::optional<double> Value;

  bool operator==(const RawNumericValue&) const = default;
};

// Reads a raw reply: an array of [milliseconds since the Unix epoch, value]
// arrays (elements after the second are ignored). A fractional time is cut
// to whole milliseconds toward zero. An inner array with fewer than two
// elements, a time that is not a number or does not fit, or a value that is
// neither a number nor null is an error naming the sample's position.
// Errors read "failed to deserialize raw numeric response %w".
base::Result<void> ReadRawNumericValues(simdjson::ondemand::document& doc, std::vector<RawNumericValue>& out);

// The reply of the write endpoints.
struct QuarnelPutResponse {
  uint64_t Errors = 0;       // "errors"
  uint64_t Misdirected = 0;  // "misdirected"
  uint64_t Records = 0;      // "records"
  uint64_t Updated = 0;      // "updated"

  bool operator==(const QuarnelPutResponse&) const = default;
};

base::Result<void> ReadQuarnelPutResponse(simdjson::ondemand::document& doc, QuarnelPutResponse& out);

}  // namespace drovelkit
