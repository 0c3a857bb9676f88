// quarnelverify: compares every metric of a source account with what the
// destination holds, the way an operator checks a migration before switching
// clusters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "drovelkit/tags.h"

namespace verify {

// One rollup slot as both sides hold it, creation stamps left out.
struct RollupSlot {
  uint32_t count = 0;
  float stddev = 0;
  uint8_t valueType = 0;
  double value = 0;  // every numeric member as a double; 0 for absent and null
  float derivative = 0, derivativeStddev = 0, counter = 0, counterStddev = 0;
  bool zero = false;
  bool operator==(const RollupSlot&) const = default;
};

// The slots of a verified rollup merge buffer that hold a value (absent slots
// are left out), by time.
base::Result<std::map<uint64_t, RollupSlot>> rollupSlots(std::string_view buffer);

// The differences one comparison found: the first few spelled out (then a
// line counting the rest), and how many there were in all.
struct DifferenceList {
  std::vector<std::string> lines;
  int64_t count = 0;
};

// Compares two slot maps; names at most `limit` differences.
DifferenceList diffRollupSlots(const std::map<uint64_t, RollupSlot>& source, const std::map<uint64_t, RollupSlot>& dest,
                               size_t limit = 5);

std::string formatRollupSlot(const RollupSlot& s);

// What comparing one metric came to.
enum class Verdict {
  skipped,  // neither numeric nor text data: not compared (the migration skips it too)
  equal,
  different,   // listed at the destination, data differs
  missing,     // not listed by the destination's tag search for its account
  unreadable,  // a read failed after its retries: the comparison is incomplete
};

// How many differences one kind of data had: "raw", "text", or "rollup"
// with its period (over every destination owner).
struct KindDifferences {
  std::string kind;
  uint64_t period = 0;
  int64_t count = 0;
  bool operator==(const KindDifferences&) const = default;
};

struct MetricOutcome {
  Verdict kind = Verdict::equal;
  std::vector<std::string> differences;  // the differences found, as listed
  int64_t differenceCount = 0;           // all of them, also those only counted in a line
  std::vector<KindDifferences> byKind;   // the kinds that differ, in the order they were compared
  std::vector<std::string> failures;     // one text per read that could not be made

  // Adds what one comparison of `dataKind` (at `period`, for rollups) found.
  void add(DifferenceList found, std::string_view dataKind = "", uint64_t period = 0);
};

// The verdict of a compared metric: unreadable when a read failed (whatever
// else was found), different when a difference was found, else equal.
Verdict judge(const MetricOutcome& o);

// What a run prints for one metric: nothing for an equal or skipped one,
// "MISSING <name>", or "DIFF <name>" / "UNREADABLE <name>" followed by one
// indented line per failure and difference.
std::string formatOutcome(std::string_view display, const MetricOutcome& o);

// The "metric" object of a verify report: the metric at list position
// `index`, its verdict ("equal", "different", "missing", "unreadable",
// "skipped"), the differences per kind and the reads that failed.
std::string formatMetricReport(int64_t index, const drovelkit::FindTagsItem& metric, const MetricOutcome& o);

// The counts of a run; compared is every metric but the skipped ones.
struct VerifySummary {
  int64_t compared = 0, equal = 0, different = 0, missing = 0, unreadable = 0, skipped = 0;
  int64_t differences = 0;  // over the different metrics, every one counted

  void add(const MetricOutcome& o);
  // 0 when every compared metric is equal, 2 when one could not be read
  // (even if others differ: the list is incomplete), else 1.
  int status() const;
  // The summary line, without its line end.
  std::string line(std::string_view elapsed) const;
  // The "summary" object of a report: the line and every count.
  std::string reportObject(std::string_view elapsed) const;
};

// The destination account's metrics, looked up by check UUID (in any letter
// case) and name.
class DestListing {
 public:
  explicit DestListing(const std::vector<drovelkit::FindTagsItem>& items);
  bool has(const drovelkit::FindTagsItem& metric) const;

 private:
  std::unordered_set<std::string> keys_;
};

// The whole run of quarnelverify: returns the process's exit status.
int QuarnelVerify(int argc, char** argv);

}  // namespace verify
