// The cluster API of one node, one function per request kind. Paths arrive
// undecoded (as the request line carries them) so that metric names keep
// escaped slashes apart from path separators.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "sim/node.h"

namespace httplib {
struct Request;
}

namespace sim {

inline constexpr std::string_view kNNTBSType = "application/drovel-nntbs";
inline constexpr std::string_view kNNTType = "application/drovel-nnt";
inline constexpr std::string_view kTextType = "application/drovel-text";
inline constexpr std::string_view kXMLType = "application/xml";

// What a streamed reply makes at a time.
inline constexpr size_t kStreamPiece = size_t{64} << 10;

// The counter key of a request ("GET /raw/text"), also used to route it.
std::string EndpointKey(std::string_view method, std::string_view raw_path);

// Answers one request of the cluster API.
Reply Route(Node& node, const httplib::Request& req);

// Node state and statistics, topology and locate.
Reply HandleStats(Node& node);
Reply HandleState(Node& node);
Reply HandleTopology(Node& node, std::string_view id);
Reply HandleLocate(Node& node, std::string_view raw_rest);

// Tag search.
Reply HandleFind(Node& node, const httplib::Request& req, std::string_view account);

// Raw data, text and activity.
Reply HandleRawRead(Node& node, const httplib::Request& req, std::string_view raw_rest);
Reply HandleRawWrite(Node& node, const httplib::Request& req);
Reply HandleTextRead(Node& node, std::string_view raw_rest);
Reply HandleActivityRebuild(Node& node, const httplib::Request& req);

// The metrics an activity rebuild body names: a JSON array of objects with
// "check_uuid" and "metric_name" texts. A valid entry's UUID is in canonical
// form; an invalid one keeps the text given.
struct ActivityEntry {
  MetricKey key;
  bool valid = false;
};
base::Result<std::vector<ActivityEntry>> DecodeActivityRebuild(std::string_view body);

// Rollups.
Reply HandleNNTBSRead(Node& node, std::string_view period, std::string_view raw_rest);
Reply HandleNNTBSWrite(Node& node, const httplib::Request& req);
Reply HandleNNTRead(Node& node, std::string_view period, std::string_view raw_rest);

// Control endpoints under "/_sim/".
Reply HandleControl(Node& node, const httplib::Request& req, std::string_view raw_path);

// Helpers shared by the handlers.

// The metric as this node serves it: from its own store when it owns the
// metric, else from an owner (`proxied` is then set).
NodeStore::Snapshot ReadMetric(Node& node, const MetricKey& key, bool* proxied);
Reply ErrorReply(int status, std::string_view message);
Reply PutReply(uint64_t errors, uint64_t misdirected, uint64_t records, uint64_t updated);
std::string PutJSON(uint64_t errors, uint64_t misdirected, uint64_t records, uint64_t updated);

// Splits "<uuid>/<rest>" (undecoded) into the check UUID and the rest, both
// percent-decoded; nothing when either part is missing or malformed.
struct MetricPath {
  std::string uuid;  // as given (decoded)
  std::string rest;  // decoded
};
std::optional<MetricPath> SplitMetricPath(std::string_view raw_rest);

}  // namespace sim
