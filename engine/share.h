// How one process's share of the sorted metric list is cut out, and the small
// list-level decisions the driver makes before copying anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace engine {

// The values of b, in b's order, that also occur in a.
std::vector<uint64_t> intersectRollups(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// "[60 300 1800]".
std::string formatRollups(const std::vector<uint64_t>& periods);

// The half-open range [start, end) of list positions that belongs to process
// num of count, for a list of n metrics; the last process takes the remainder.
struct Share {
  int64_t start = 0;
  int64_t end = 0;
};
Share computeShare(int64_t n, int64_t count, int64_t num);

// The process of count that copies a metric in catch-up passes, from its
// check UUID and name alone. Each share's passes have windows of their own,
// so their listings differ; cut by position, a metric could move from one
// share to another between passes, and what it received in between would be
// in neither share's window. Decided by the metric itself, it stays with one
// share, whose passes follow on from each other.
int64_t catchUpShareOf(std::string_view uuid, std::string_view name, int64_t count);

// "[uuid] name", the form a metric takes when its name is not unique.
std::string bracketedName(std::string_view uuid, std::string_view name);

// The first position whose metric matches startMetric: by "[uuid] name" when
// it begins with "[", else by name. Exact byte comparison.
template <typename Metric>
std::optional<int64_t> findStartMetric(const std::vector<Metric>& metrics, std::string_view startMetric) {
  bool bracketed = !startMetric.empty() && startMetric.front() == '[';
  for (size_t i = 0; i < metrics.size(); ++i) {
    const Metric& m = metrics[i];
    if (bracketed ? bracketedName(m.UUID, m.MetricName) == startMetric : m.MetricName == startMetric) {
      return static_cast<int64_t>(i);
    }
  }
  return std::nullopt;
}

// Keeps in `metrics` what process num of count copies and returns the range
// of it that is the process's share: for a bulk pass the whole list stays and
// the range is the process's contiguous part; for a catch-up pass only the
// metrics catchUpShareOf gives the process stay, and the range is all of them.
template <typename Metric>
Share takeShare(std::vector<Metric>& metrics, int64_t count, int64_t num, bool catchUp) {
  if (!catchUp || count <= 1) return computeShare(static_cast<int64_t>(metrics.size()), count, num);
  std::erase_if(metrics, [&](const Metric& m) { return catchUpShareOf(m.UUID, m.MetricName, count) != num; });
  return {0, static_cast<int64_t>(metrics.size())};
}

// How often each name occurs in the whole list.
template <typename Metric>
std::unordered_map<std::string, int> countNames(const std::vector<Metric>& metrics) {
  std::unordered_map<std::string, int> counts;
  for (const Metric& m : metrics) ++counts[m.MetricName];
  return counts;
}

}  // namespace engine
