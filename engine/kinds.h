// The kinds of data a metric can carry, as its type list names them, and what
// is done with each: the one table from which the migration's driver, its
// record conversion and quarnelverify choose. A new kind is a row here, its
// flow, and its comparison in quarnelverify.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace engine {

// True when one comma-separated piece of typeList equals metricType exactly.
bool hasMetricType(std::string_view typeList, std::string_view metricType);

template <typename Metric>
bool hasMetricType(const Metric& metric, std::string_view metricType) {
  return hasMetricType(std::string_view(metric.Type), metricType);
}

// What a migration copies (and a verification compares) for a metric.
enum class Flow {
  raw,      // raw numeric samples, as metric batch records
  rollups,  // numeric rollups, one buffer per common period and owner
  text,     // text samples, as metric batch records
};

// The name the driver's failure message gives a flow: "failed to migrate
// <name> data for metric ...".
inline std::string_view flowName(Flow f) {
  switch (f) {
    case Flow::raw:
      return "raw";
    case Flow::rollups:
      return "nntbs";
    case Flow::text:
      return "text";
  }
  return "";
}

enum class DataKind { numeric, text, histogram };

struct DataKindRow {
  DataKind kind;
  std::string_view type;      // its piece in a metric's type list
  std::array<Flow, 2> flows;  // the flows it gets, in the order they run ...
  size_t flowCount;           // ... the first flowCount of them
};

// In precedence order: a metric batch record holds one value, and a metric of
// several kinds ("text,numeric") is written as the first kind of this table
// it carries. Histogram data is not copied: a histogram-only metric is
// skipped.
inline constexpr DataKindRow kDataKinds[] = {
    {DataKind::numeric, "numeric", {Flow::raw, Flow::rollups}, 2},
    {DataKind::text, "text", {Flow::text}, 1},
    {DataKind::histogram, "histogram", {}, 0},
};

// The flows a metric gets, in the order they run (a numeric and text metric
// gets all three, numeric first); none for a metric to skip.
struct MetricFlows {
  std::array<Flow, 3> list{};
  size_t count = 0;
  const Flow* begin() const { return list.data(); }
  const Flow* end() const { return list.data() + count; }
  bool empty() const { return count == 0; }
};

template <typename Metric>
MetricFlows flowsOf(const Metric& metric) {
  MetricFlows out;
  for (const DataKindRow& row : kDataKinds) {
    if (!hasMetricType(metric, row.type)) continue;
    for (size_t i = 0; i < row.flowCount; ++i) out.list[out.count++] = row.flows[i];
  }
  return out;
}

// The kind a metric's records carry: the first row of the table it names;
// none for a type list that names no kind.
template <typename Metric>
const DataKindRow* recordKind(const Metric& metric) {
  for (const DataKindRow& row : kDataKinds) {
    if (hasMetricType(metric, row.type)) return &row;
  }
  return nullptr;
}

// The label a metric's kinds get in the run's metrics: "numeric", "text",
// "numeric_text", "histogram" (histogram-only) or "other".
inline std::string_view metricKindLabel(std::string_view typeList) {
  const bool numeric = hasMetricType(typeList, "numeric");
  const bool text = hasMetricType(typeList, "text");
  if (numeric && text) return "numeric_text";
  if (numeric) return "numeric";
  if (text) return "text";
  return hasMetricType(typeList, "histogram") ? "histogram" : "other";
}

}  // namespace engine
