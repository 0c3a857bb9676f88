// Control endpoints under "/_sim/": counters, faults, seeding and live
// writers, for every cluster of the process. A fault, seed or writer without a
// cluster applies to the cluster of the node that received it.
#include <charconv>

#include <httplib.h>

#include "base/json_writer.h"
#include "sim/cluster.h"
#include "sim/handlers.h"
#include "sim/seed.h"

namespace sim {

namespace {

// An empty name means the node's own cluster, so a null result always stands for a non-empty name
// that matches no peer. Callers turn that null into a 404 quoting the name.
Cluster* FindCluster(Node& node, std::string_view name) {
  if (name.empty()) return &node.cluster();
  for (Cluster* c : node.cluster().Peers()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// Sets the body alone; status and content type stay at the defaults of Reply.
Reply JSONReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

}  // namespace

// Each block tests path and method together and returns, so a request reaches at most one
// endpoint. Arguments are checked before any cluster is touched: malformed input gives 400, an
// unknown cluster or id gives 404.
Reply HandleControl(Node& node, const httplib::Request& req, std::string_view path) {
  // An absent parameter and an empty one look the same from here on. Only the GET of stats and the
  // DELETE endpoints use it; the POST endpoints take the cluster from the body.
  const std::string cluster_param = req.has_param("cluster") ? req.get_param_value("cluster") : "";
  if (path == "/_sim/stats" && req.method == "GET") {
    std::string out = "{\"clusters\":[";
    bool first = true;
    for (Cluster* c : node.cluster().Peers()) {
      // Here the parameter is a filter, not a lookup: without it every peer is listed, and an
      // unknown name gives an empty list instead of a 404.
      if (!cluster_param.empty() && c->name() != cluster_param) continue;
      if (!first) out += ',';
      first = false;
      out += c->StatsJSON();
    }
    out += "]}";
    return JSONReply(std::move(out));
  }
  if (path == "/_sim/faults" && req.method == "GET") {
    base::JsonWriter w;
    w.BeginObject();
    for (Cluster* c : node.cluster().Peers()) w.Key(c->name()).Raw(c->faults().ListJSON());
    w.EndObject();
    return JSONReply(w.text());
  }
  if (path == "/_sim/faults" && req.method == "POST") {
    auto m = SettingsMapFromJSON(req.body);
    if (!m) return ErrorReply(400, m.error().message());
    auto rule = FaultFromMap(*m);
    if (!rule) return ErrorReply(400, rule.error().message());
    // A rule that names no cluster falls to the node's own one through FindCluster. The reply
    // carries the name of the cluster found, which a client needs to remove the fault later.
    Cluster* c = FindCluster(node, rule->cluster);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", rule->cluster));
    int64_t id = c->AddFault(*rule, /*wait=*/false);
    base::JsonWriter w;
    w.BeginObject().Key("cluster").String(c->name()).Key("id").Int(id).EndObject();
    return JSONReply(w.text());
  }
  if (path == "/_sim/faults" && req.method == "DELETE") {
    Cluster* c = FindCluster(node, cluster_param);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", cluster_param));
    c->ClearFaults(/*wait=*/false);
    return JSONReply("{}");
  }
  if (path.starts_with("/_sim/faults/") && req.method == "DELETE") {
    // 13 is the length of "/_sim/faults/", so id_text is all that follows the prefix, possibly
    // nothing.
    std::string_view id_text = path.substr(13);
    int64_t id = 0;
    auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // The whole text has to be a number: "7" passes, while "7x" stops before the end and fails. An
    // empty id fails too, so a DELETE with a trailing slash is a 400 and does not clear all
    // faults.
    if (ec != std::errc() || p != id_text.data() + id_text.size()) return ErrorReply(400, "invalid fault id");
    Cluster* c = FindCluster(node, cluster_param);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", cluster_param));
    // The id is looked up in one cluster only. For a fault added to another cluster, the request
    // must name that cluster.
    if (!c->RemoveFault(id, /*wait=*/false)) return ErrorReply(404, fmt::format("no fault {}", id));
    return JSONReply("{}");
  }
  if (path == "/_sim/seed" && req.method == "POST") {
    auto m = SettingsMapFromJSON(req.body);
    if (!m) return ErrorReply(400, m.error().message());
    // The default goes into the map before it is decoded, so SeedFromMap sees the same input as if
    // the client had named the cluster.
    if (!m->contains("cluster")) (*m)["cluster"] = node.cluster().name();
    auto seed = SeedFromMap(*m);
    if (!seed) return ErrorReply(400, seed.error().message());
    Cluster* c = FindCluster(node, seed->cluster);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", seed->cluster));
    auto report = SeedCluster(*c, *seed);
    if (!report) return ErrorReply(500, report.error().message());
    base::JsonWriter w;
    w.BeginObject().Key("cluster").String(c->name()).Key("metrics").Uint(report->count).EndObject();
    return JSONReply(w.text());
  }
  if (path == "/_sim/live" && req.method == "GET") {
    base::JsonWriter w;
    w.BeginObject();
    for (Cluster* c : node.cluster().Peers()) w.Key(c->name()).Raw(c->live().ListJSON());
    w.EndObject();
    return JSONReply(w.text());
  }
  if (path == "/_sim/live" && req.method == "POST") {
    auto m = SettingsMapFromJSON(req.body);
    if (!m) return ErrorReply(400, m.error().message());
    if (!m->contains("cluster")) (*m)["cluster"] = node.cluster().name();
    auto live = LiveFromMap(*m);
    if (!live) return ErrorReply(400, live.error().message());
    Cluster* c = FindCluster(node, live->cluster);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", live->cluster));
    // The set belongs to the cluster that is also passed as the one to write to, so the id
    // returned has to be stopped through the same cluster.
    int64_t id = c->live().Add(*c, *live);
    base::JsonWriter w;
    w.BeginObject().Key("cluster").String(c->name()).Key("id").Int(id).EndObject();
    return JSONReply(w.text());
  }
  // Stopping answers once the writers have stopped, with what each wrote.
  if (path == "/_sim/live" && req.method == "DELETE") {
    Cluster* c = FindCluster(node, cluster_param);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", cluster_param));
    std::string out = "[";
    for (const auto& [id, counters] : c->live().StopAll()) {
      // out starts as "[", so a size above 1 means an entry is already there and a comma is due.
      // With no writers the reply is "[]".
      if (out.size() > 1) out += ',';
      out += LiveSet::CountersJSON(id, counters);
    }
    return JSONReply(out + "]");
  }
  if (path.starts_with("/_sim/live/") && req.method == "DELETE") {
    // 11 is the length of "/_sim/live/". The id is parsed as strictly as a fault id.
    std::string_view id_text = path.substr(11);
    int64_t id = 0;
    auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc() || p != id_text.data() + id_text.size()) return ErrorReply(400, "invalid live writer id");
    Cluster* c = FindCluster(node, cluster_param);
    if (!c) return ErrorReply(404, fmt::format("no cluster named {}", cluster_param));
    auto counters = c->live().Stop(id);
    if (!counters) return ErrorReply(404, fmt::format("no live writer {}", id));
    return JSONReply(LiveSet::CountersJSON(id, *counters));
  }
  if (path == "/_sim/record" && req.method == "POST") {
    RequestLog* log = node.cluster().request_log();
    if (log == nullptr) return ErrorReply(404, "requests are not recorded (no --record file)");
    // The comparison is exact: "start" with a trailing newline is refused.
    if (req.body != "start" && req.body != "stop") return ErrorReply(400, "the body must be start or stop");
    log->SetActive(req.body == "start");
    return JSONReply("{}");
  }
  // A known path with a method it does not serve also ends here, as a 404 naming both.
  return ErrorReply(404, fmt::format("no such control endpoint: {} {}", req.method, path));
}

}  // namespace sim
