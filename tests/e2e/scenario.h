// Helpers for end-to-end runs against quarnelsim: the tool's arguments, the
// control endpoints, the source's metric list and the checks made after a
// run.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"

namespace e2e {

// The usual account options for clusters named "src" and "dst" (account 7 on
// both), followed by `extra`.
std::vector<std::string> MigrateArgs(const SimProcess& sim, const std::vector<std::string>& extra = {});

// Clusters "src" (a `store` source) and "dst" (NNTBS) with an hour of
// one-minute samples ending now in account 7, kept live: the writer adds a
// sample every 100 ms and a metric every 400 ms.
std::vector<std::string> LiveClusters(const std::string& store);

// A control request to the process's clusters (sent to node 0 of "src"):
// returns the reply's status, 0 when none came.
int Control(const SimProcess& sim, const std::string& method, const std::string& path, const std::string& body = {});
// Installs a fault rule given as JSON ({"kind":"down","cluster":"dst",...}).
bool AddFault(const SimProcess& sim, const std::string& json);
// A fault rule written as on quarnelsim's command line ("kind=down node=1"),
// as the JSON object the control endpoint takes. Values hold no blanks.
std::string FaultJSON(const std::string& pairs);
// Removes every fault of both clusters (held requests are let go, down nodes
// come back up).
bool ClearFaults(const SimProcess& sim);
// The value of a counter of one node, from /_sim/stats: `group` is
// "requests" or "faults", `key` e.g. "GET /raw" or "hang".
uint64_t NodeCounter(const SimProcess& sim, const std::string& cluster, int node, const std::string& group,
                     const std::string& key);

// Every request the nodes of `cluster` have answered (control requests aside).
uint64_t TotalRequests(const SimProcess& sim, const std::string& cluster);

struct SourceMetric {
  std::string uuid;
  std::string name;
  std::string type;
};
// Every metric of account 7 in "src", as its tag search lists them.
std::vector<SourceMetric> SourceMetrics(const SimProcess& sim);
// The request paths (undecoded, as the tool sends them) of one metric.
std::string RawPath(const SourceMetric& m);                                   // GET /raw/<uuid>/<name>
std::string RollupPath(const SourceMetric& m, const char* kind, int period);  // "nntbs" or "raw" (NNT)
std::string TextPath(const SourceMetric& m);                                  // GET /raw/text/<uuid>/<base64>

std::vector<std::string> Lines(const std::string& text);
// The display names a run printed, in order.
std::vector<std::string> MetricNames(const std::string& out);
// The retry lines of a run ("<error>, retrying..").
std::vector<std::string> RetryLines(const std::string& out);

// Clears the faults, then runs quarnelverify with `args`.
RunResult VerifyAfter(const SimProcess& sim, const std::vector<std::string>& args);
// Whether every difference a verify run reported is data missing at the
// destination (nothing differs, nothing is there that the source lacks).
bool OnlyMissing(const std::string& verifyOut);

}  // namespace e2e
