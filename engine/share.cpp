/*
 * Splits the metric list among processes, by position or by a hash of each metric, and intersects
 * and formats rollup periods.
 */
#include "engine/share.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/fnv.h"

namespace engine {

std::vector<uint64_t> intersectRollups(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::unordered_set<uint64_t> in(a.begin(), a.end());
  std::vector<uint64_t> out;
  for (uint64_t v : b) {
    if (in.contains(v)) out.push_back(v);
  }
  return out;
}

std::string formatRollups(const std::vector<uint64_t>& periods) { return fmt::format("[{}]", fmt::join(periods, " ")); }

Share computeShare(int64_t n, int64_t count, int64_t num) {
  // count must not be 0. With n = 10 and count = 3 the batch is 3, giving [0, 3), [3, 6) and [6,
  // 10).
  int64_t batch = n / count;
  Share s;
  s.start = batch * num;
  s.end = (num == count - 1) ? n : batch * (num + 1);
  return s;
}

int64_t catchUpShareOf(std::string_view uuid, std::string_view name, int64_t count) {
  if (count <= 1) return 0;
  // Over the UUID, a zero byte and the name.
  base::Fnv1a64 h;
  h.Add(uuid);
  // The length is explicit because a bare "\0" would become an empty view, and ("ab", "c") would
  // then hash like ("a", "bc").
  h.Add(std::string_view("\0", 1));
  h.Add(name);
  return static_cast<int64_t>(h.Sum() % static_cast<uint64_t>(count));
}

std::string bracketedName(std::string_view uuid, std::string_view name) { return fmt::format("[{}] {}", uuid, name); }

}  // namespace engine
