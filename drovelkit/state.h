// What GET /state returns about one node, decoded: who it is, which topology
// it runs, how it rolls data up and how much of each kind it holds, how busy
// it is, how far behind its peers it lags, what it supports, what it runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"

namespace drovelkit {

struct FileSystemDetails {
  uint64_t ID = 0;     // "id"
  double TotalMB = 0;  // "totalMb"
  double FreeMB = 0;   // "availMb"
};

// Counters of one rollup.
struct RollupDetails {
  FileSystemDetails FilesSystem;  // "fs"
  uint64_t PutCalls = 0;          // "put.calls"
  uint64_t PutElapsedUS = 0;      // "put.elapsed_us"
  uint64_t GetCalls = 0;          // "get.calls"
  uint64_t GetProxyCalls = 0;     // "get.proxy_calls"
  uint64_t GetCount = 0;          // "get.count"
  uint64_t GetElapsedUS = 0;      // "get.elapsed_us"
  uint64_t ExtendCalls = 0;       // "extend.calls"
};

// One data kind's section.
struct Rollup {
  // One entry per member whose name begins with "rollup_", under its full name.
  std::map<std::string, RollupDetails> RollupEntries;
  // The member "rollups": the rollup periods of this kind, in reply order.
  std::vector<uint64_t> RollupList;
  // The member "aggregate"; empty when it is missing or does not read as
  // rollup counters.
  RollupDetails Aggregate;
};

struct Features {
  bool TextStore = false;                // "text:store"
  bool HistogramStore = false;           // "histogram:store"
  bool NNTSecondOrder = false;           // "nnt:second_order"
  bool HistogramDynamicRollups = false;  // "histogram:dynamic_rollups"
  bool NNTStore = false;                 // "nnt:store"
  bool FeatureFlags = false;             // "features"
};

struct NodeState {
  std::string Identity;
  std::string Current;
  std::string Next;
  Rollup NNT;
  std::optional<Rollup> NNTBS;  // none when the member is missing or null
  Rollup Text;
  Rollup Histogram;
  uint64_t BaseRollup = 0;
  std::vector<uint64_t> Rollups;
  uint64_t NNTCacheSize = 0;
  double RUsageUTime = 0;
  double RUsageSTime = 0;
  uint64_t RUsageMaxRSS = 0;
  uint64_t RUsageMinFLT = 0;
  uint64_t RUsageMajFLT = 0;
  uint64_t RUsageNSwap = 0;
  uint64_t RUsageInBlock = 0;
  uint64_t RUsageOuBlock = 0;
  uint64_t RUsageMsgSnd = 0;
  uint64_t RUsageMsgRcv = 0;
  uint64_t RUsageNSignals = 0;
  uint64_t RUsageNvcSW = 0;
  uint64_t RUsageNivcSW = 0;
  double MaxPeerLag = 0;
  double AvgPeerLag = 0;
  drovelkit::Features Features;
  std::string Version;
  std::string Application;
};

// Readers of the JSON forms. Each fills its record from a value (or, for the
// state, the document root) and fails on a member of the wrong kind.
base::Result<void> ReadFileSystemDetails(simdjson::ondemand::value& v, FileSystemDetails& out);
base::Result<void> ReadRollupDetails(simdjson::ondemand::value& v, RollupDetails& out);
// A section: "rollups" (numbers, fraction dropped), "aggregate", and every
// "rollup_..." member; other members are ignored. Null is an empty section.
base::Result<void> ReadRollup(simdjson::ondemand::value& v, Rollup& out);
// Flags whose member holds exactly the text "1"; every member must be a text.
base::Result<void> ReadFeatures(simdjson::ondemand::value& v, Features& out);
base::Result<void> ReadNodeState(simdjson::ondemand::document& doc, NodeState& out);

// Kind of the error of a state request whose reply came but cannot be used:
// it does not decode, or names a rollup period that is not a whole number of
// seconds from 1 to 2^32 - 1. The message names the node.
inline constexpr std::string_view kUndecodableState = "undecodable state";

// The body of a state reply from `node` (its URL text, for messages) read
// into `out`; a state that does not decode, or whose rollup periods are
// unusable, is an error of kind kUndecodableState.
base::Result<void> readNodeStateReply(std::string& body, std::string_view node, NodeState& out);

}  // namespace drovelkit
