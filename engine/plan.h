// The plan of a run, shared by the migration and by quarnelverify: the two
// connected clusters, the rollup periods they have in common, the sorted
// metric list and the part of it this process handles, and how each metric is
// named on output. The plan is built from the options value each program
// parses, and the flows below it read the plan and its run record, never the
// command line; its steps return errors and leave ending the process to their
// caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "drovelkit/tags.h"
#include "engine/cluster_context.h"
#include "engine/opts.h"
#include "engine/run.h"
#include "engine/share.h"

namespace engine {

struct Plan {
  std::unique_ptr<clusterContext> source;
  std::unique_ptr<clusterContext> dest;
  RunRecord run;
  // The limit of --max-write-rate on the destination's bodies; none without one.
  drovelkit::RateLimiterPtr writeLimit;
  std::string sourceName;  // the addresses given on the command line
  std::string destName;
  int64_t sourceAccount = 0;  // as given on the command line
  int64_t destAccount = 0;

  std::vector<uint64_t> numRollups;   // numeric periods both clusters keep
  std::vector<uint64_t> histRollups;  // histogram periods both clusters keep
  bool nntSource = false;             // the source keeps numeric rollups as NNT files

  int64_t processCount = 1;  // the process split
  int64_t processNum = 0;

  std::vector<drovelkit::FindTagsItem> metrics;  // the whole list, sorted
  Share share;                                   // this process's share of the list
  int64_t startMetric = 0;                       // this process's range [start, end)
  int64_t endMetric = 0;
  std::unordered_map<std::string, int> nameCounts;

  // The metric's name, or "[uuid] name" when the whole list has the name twice.
  std::string displayName(const drovelkit::FindTagsItem& metric) const;
};

// Connects to the source, then to the destination, and fills the run record
// from the options.
// A connection error reads "failed to connect to source|dest <host>\n<error>";
// a time-out the client refuses is reported by its own text.
// With `metrics` the run counts into it, and both clients tell it of their
// requests.
base::Result<Plan> planConnect(const Options& o, std::shared_ptr<RunMetrics> metrics = nullptr);

// Refuses a destination that is the source itself: the destination's node is
// one of the source's topology and the two accounts are the same.
base::Result<> planCheckDistinct(const Plan& p);

// Prints, for every destination node that was owed rollups but could not take
// them (down at connect, or an address we could not use), how many metrics it
// misses. True when there was any.
bool planReportMissingReplicas(const Plan& p);

// Matches the rollup periods of the two clusters' own nodes.
void planRollups(Plan& p);

// Lists the source account's metrics (the listing prints its own lines) and
// cuts out this process's range, honouring the options' metric source, start
// metric and metric count. With `reportSkip` a start metric prints how far it lies from the
// share's own start.
base::Result<> planMetrics(Plan& p, const Options& o, bool reportSkip);

}  // namespace engine
