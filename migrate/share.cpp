/*
 * Pure helpers that divide a metric list among processes and format or intersect rollup periods.
 * Each result depends on the arguments alone, so processes given the same inputs agree on the
 * split without talking to each other.
 */
#include "migrate/share.h"

#include <unordered_set>

#include <fmt/format.h>

namespace migrate {

std::vector<uint64_t> intersectRollups(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::unordered_set<uint64_t> in(a.begin(), a.end());
  std::vector<uint64_t> out;
  for (uint64_t v : b) {
    if (in.contains(v)) out.push_back(v);
  }
  return out;
}

std::string formatRollups(const std::vector<uint64_t>& periods) {
  return fmt::format("[{}]", fmt::join(periods, " "));
}

// Expects count above zero and num from 0 to count - 1. The ranges are half-open and adjoin: n=10,
// count=3 gives [0,3), [3,6) and [6,10), the last one taking the remainder.
Share computeShare(int64_t n, int64_t count, int64_t num) {
  int64_t batch = n / count;
  Share s;
  s.start = batch * num;
  s.end = (num == count - 1) ? n : batch * (num + 1);
  return s;
}

int64_t catchUpShareOf(std::string_view uuid, std::string_view name, int64_t count) {
  if (count <= 1) return 0;
  // 64-bit FNV-1a over the UUID, a zero byte and the name: the same in every
  // process and every build.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  };
  add(uuid);
  // The zero byte keeps "ab" + "c" and "a" + "bc" from hashing alike. The explicit length is
  // needed because a view made from the literal alone would be empty.
  add(std::string_view("\0", 1));
  add(name);
  return static_cast<int64_t>(h % static_cast<uint64_t>(count));
}

std::string bracketedName(std::string_view uuid, std::string_view name) {
  return fmt::format("[{}] {}", uuid, name);
}

}  // namespace migrate
