/*
 * Maps a request line to the handler that answers it. Classify turns the method and undecoded path
 * into an endpoint plus the path parts it needs; Route passes those on to the handler or answers
 * 404 or 405, and EndpointKey uses the same classification to name the request's counter, so the
 * two agree on what a path is. The path parts are views into the request's target and must not
 * outlive it. The remaining functions build replies and split metric paths for the handlers.
 */
#include "sim/handlers.h"

#include <httplib.h>

#include "base/json_writer.h"
#include "sim/codec.h"

namespace sim {

namespace {

enum class Endpoint {
  kStats,
  kState,
  kTopology,
  kLocate,
  kFind,
  kRawRead,
  kRawWrite,
  kTextRead,
  kNNTRead,
  kNNTBSRead,
  kNNTBSWrite,
  kActivityRebuild,
  kUnknown,
};

struct Routed {
  Endpoint endpoint = Endpoint::kUnknown;
  std::string_view arg;   // topology ID, account or period
  std::string_view rest;  // undecoded "<uuid>/<name>"
  bool method_ok = true;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<arg>/<rest>" after `prefix`.
std::pair<std::string_view, std::string_view> FirstSegment(std::string_view path) {
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Routed Classify(std::string_view method, std::string_view path) {
  Routed r;
  const bool get = method == "GET";
  const bool post = method == "POST";
  // Returns a copy of r, so arg and rest must be set before calling it. A wrong method keeps the
  // endpoint, which lets Route tell 405 from 404.
  auto want = [&](Endpoint e, bool ok) {
    r.endpoint = e;
    r.method_ok = ok;
    return r;
  };
  if (path == "/stats.json") return want(Endpoint::kStats, get);
  if (path == "/state") return want(Endpoint::kState, get);
  if (path == "/topology/xml") return want(Endpoint::kTopology, get);
  if (path.starts_with("/topology/xml/")) {
    r.arg = path.substr(14);
    return want(Endpoint::kTopology, get);
  }
  if (path.starts_with("/locate/xml/")) {
    r.rest = path.substr(12);
    return want(Endpoint::kLocate, get);
  }
  // Prefix and suffix take 6 + 5 = 11 characters, so a longer path has a non-empty account:
  // "/find/5/tags" has 12 and gives "5". Without the size test "/find/tags" would match both ends
  // on the same slash.
  if (path.starts_with("/find/") && path.ends_with("/tags") && path.size() > 11) {
    r.arg = path.substr(6, path.size() - 11);
    return want(Endpoint::kFind, get);
  }
  if (path == "/raw") return want(Endpoint::kRawWrite, post);
  // Must come before the "/raw/" case, which would take "text" for the start of a metric path.
  if (path.starts_with("/raw/text/")) {
    r.rest = path.substr(10);
    return want(Endpoint::kTextRead, get);
  }
  if (path.starts_with("/raw/")) {
    auto [first, rest] = FirstSegment(path.substr(5));
    // Digits alone mark a period: "/raw/60/u/n" gives arg "60" and rest "u/n", while "/raw/u/n" is
    // a raw read of "u/n".
    if (AllDigits(first)) {
      r.arg = first;
      r.rest = rest;
      return want(Endpoint::kNNTRead, get);
    }
    r.rest = path.substr(5);
    return want(Endpoint::kRawRead, get);
  }
  if (path == "/nntbs") return want(Endpoint::kNNTBSWrite, post);
  if (path.starts_with("/nntbs/")) {
    auto [first, rest] = FirstSegment(path.substr(7));
    r.arg = first;
    r.rest = rest;
    return want(Endpoint::kNNTBSRead, get);
  }
  if (path == "/surrogate/activity_rebuild") return want(Endpoint::kActivityRebuild, post);
  return r;
}

// Leaves out IDs, accounts and metric names, so the set of labels stays fixed however many paths
// are asked for. Reads and writes share "/raw" and "/nntbs"; EndpointKey puts the method in front.
std::string_view EndpointLabel(Endpoint e) {
  switch (e) {
    case Endpoint::kStats:
      return "/stats.json";
    case Endpoint::kState:
      return "/state";
    case Endpoint::kTopology:
      return "/topology/xml";
    case Endpoint::kLocate:
      return "/locate/xml";
    case Endpoint::kFind:
      return "/find/tags";
    case Endpoint::kRawRead:
      return "/raw";
    case Endpoint::kRawWrite:
      return "/raw";
    case Endpoint::kTextRead:
      return "/raw/text";
    case Endpoint::kNNTRead:
      return "/raw/nnt";
    case Endpoint::kNNTBSRead:
      return "/nntbs";
    case Endpoint::kNNTBSWrite:
      return "/nntbs";
    case Endpoint::kActivityRebuild:
      return "/surrogate/activity_rebuild";
    case Endpoint::kUnknown:
      return "other";
  }
  return "other";
}

}  // namespace

std::string EndpointKey(std::string_view method, std::string_view raw_path) {
  return fmt::format("{} {}", method, EndpointLabel(Classify(method, raw_path).endpoint));
}

Reply ErrorReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = ErrorBody(message);
  return r;
}

std::string PutJSON(uint64_t errors, uint64_t misdirected, uint64_t records, uint64_t updated) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("errors").Uint(errors);
  w.Key("misdirected").Uint(misdirected);
  w.Key("records").Uint(records);
  w.Key("updated").Uint(updated);
  w.EndObject();
  return w.text() + "\n";
}

// Keeps the counts as fields beside the body made from them; code that changes a field afterwards
// must make the body again with PutJSON.
Reply PutReply(uint64_t errors, uint64_t misdirected, uint64_t records, uint64_t updated) {
  Reply r;
  r.is_put = true;
  r.errors = errors;
  r.misdirected = misdirected;
  r.records = records;
  r.updated = updated;
  r.body = PutJSON(errors, misdirected, records, updated);
  return r;
}

std::optional<MetricPath> SplitMetricPath(std::string_view raw_rest) {
  size_t slash = raw_rest.find('/');
  // Both parts must be non-empty: "/x" and "u/" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= raw_rest.size()) return std::nullopt;
  // Decoding only after the split keeps an escaped slash inside the name: "u/a%2Fb" gives "u" and
  // "a/b".
  auto uuid = PercentDecode(raw_rest.substr(0, slash));
  auto rest = PercentDecode(raw_rest.substr(slash + 1));
  if (!uuid || !rest) return std::nullopt;
  return MetricPath{std::move(*uuid), std::move(*rest)};
}

Reply Route(Node& node, const httplib::Request& req) {
  std::string_view target = req.target;
  // Without a query find gives npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  Routed r = Classify(req.method, path);
  if (r.endpoint == Endpoint::kUnknown) return ErrorReply(404, fmt::format("no such endpoint: {}", path));
  if (!r.method_ok) return ErrorReply(405, fmt::format("method {} not allowed on {}", req.method, path));
  switch (r.endpoint) {
    case Endpoint::kStats:
      return HandleStats(node);
    case Endpoint::kState:
      return HandleState(node);
    case Endpoint::kTopology:
      return HandleTopology(node, r.arg);
    case Endpoint::kLocate:
      return HandleLocate(node, r.rest);
    case Endpoint::kFind:
      return HandleFind(node, req, r.arg);
    case Endpoint::kRawRead:
      return HandleRawRead(node, req, r.rest);
    case Endpoint::kRawWrite:
      return HandleRawWrite(node, req);
    case Endpoint::kTextRead:
      return HandleTextRead(node, r.rest);
    case Endpoint::kNNTRead:
      return HandleNNTRead(node, r.arg, r.rest);
    case Endpoint::kNNTBSRead:
      return HandleNNTBSRead(node, r.arg, r.rest);
    case Endpoint::kNNTBSWrite:
      return HandleNNTBSWrite(node, req);
    case Endpoint::kActivityRebuild:
      return HandleActivityRebuild(node, req);
    case Endpoint::kUnknown:
      break;
  }
  // Known endpoints have returned from the switch, and kUnknown was answered before it.
  return ErrorReply(404, "no such endpoint");
}

}  // namespace sim
