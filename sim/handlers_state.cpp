// Node statistics and state, the topology document and metric location.
#include <sys/resource.h>

#include "base/json_writer.h"
#include "sim/cluster.h"
#include "sim/codec.h"
#include "sim/handlers.h"

namespace sim {

namespace {

// Reported by both the statistics and the state, so the two always agree.
constexpr std::string_view kVersion = "1.0.0-quarnelsim";

// Wraps a text with its type, as in "cluster":{"_type":"s","_value":"a"}.
void ValueObject(base::JsonWriter& w, std::string_view key, std::string_view value) {
  w.Key(key).BeginObject().Key("_type").String("s").Key("_value").String(value).EndObject();
}

// Placeholder figures: every number is a constant zero and nothing is measured. The keys are there
// so that the object has its full shape.
void RollupDetails(base::JsonWriter& w) {
  w.BeginObject();
  w.Key("fs").BeginObject().Key("id").Uint(0).Key("totalMb").Double(0).Key("availMb").Double(0).EndObject();
  for (const char* k :
       {"put.calls", "put.elapsed_us", "get.calls", "get.proxy_calls", "get.count", "get.elapsed_us", "extend.calls"}) {
    w.Key(k).Uint(0);
  }
  w.EndObject();
}

// For periods 60 and 300 this writes "rollups":[60,300], then "aggregate", "rollup_60" and
// "rollup_300". With no periods, an empty list and the aggregate remain.
void Section(base::JsonWriter& w, std::string_view key, const std::vector<uint64_t>& periods) {
  w.Key(key).BeginObject();
  w.Key("rollups").BeginArray();
  for (uint64_t p : periods) w.Uint(p);
  w.EndArray();
  w.Key("aggregate");
  RollupDetails(w);
  for (uint64_t p : periods) {
    w.Key(fmt::format("rollup_{}", p));
    RollupDetails(w);
  }
  w.EndObject();
}

// Joins both parts of the time: 2 s and 500000 us give 2.5.
double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

}  // namespace

Reply HandleStats(Node& node) {
  const Cluster& c = node.cluster();
  base::JsonWriter w;
  w.BeginObject();
  ValueObject(w, "identity", node.id());
  w.Key("topology").BeginObject();
  ValueObject(w, "current", c.hash());
  // Always empty: only the current topology is reported, here and in HandleState.
  ValueObject(w, "next", "");
  w.EndObject();
  ValueObject(w, "semver", kVersion);
  ValueObject(w, "application", "quarnelsim");
  ValueObject(w, "cluster", c.name());
  w.EndObject();
  Reply r;
  r.body = w.text();
  return r;
}

Reply HandleState(Node& node) {
  const Cluster& c = node.cluster();
  const ClusterSettings& s = c.settings();
  // Zeroed first, so the figures read as zero should getrusage fail, since its result is not
  // checked. RUSAGE_SELF covers the whole process, so nodes sharing a process report the same
  // usage.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("identity").String(node.id());
  w.Key("current").String(c.hash());
  w.Key("next").String("");
  Section(w, "nnt", s.numeric_rollups);
  // The "nnt" section is written for either kind of store, this one only for a cluster that keeps
  // NNTBS blocks. Both list the same periods.
  if (s.store == StoreKind::kNNTBS) Section(w, "nntbs", s.numeric_rollups);
  // Texts have no rollups, so the section holds just the aggregate.
  Section(w, "text", {});
  Section(w, "histogram", s.histogram_rollups);
  // The first numeric rollup serves as the base, so the settings must list at least one; front()
  // on an empty list is undefined.
  w.Key("base_rollup").Uint(s.numeric_rollups.front());
  w.Key("rollups").BeginArray();
  for (uint64_t p : s.numeric_rollups) w.Uint(p);
  w.EndArray();
  w.Key("nnt_cache_size").Uint(0);
  w.Key("rusage.utime").Double(Seconds(ru.ru_utime));
  w.Key("rusage.stime").Double(Seconds(ru.ru_stime));
  // Passed on in the unit of the platform: kilobytes on Linux, bytes on macOS.
  w.Key("rusage.maxrss").Uint(static_cast<uint64_t>(ru.ru_maxrss));
  w.Key("rusage.minflt").Uint(static_cast<uint64_t>(ru.ru_minflt));
  w.Key("rusage.majflt").Uint(static_cast<uint64_t>(ru.ru_majflt));
  w.Key("rusage.nswap").Uint(static_cast<uint64_t>(ru.ru_nswap));
  w.Key("rusage.inblock").Uint(static_cast<uint64_t>(ru.ru_inblock));
  w.Key("rusage.oublock").Uint(static_cast<uint64_t>(ru.ru_oublock));
  w.Key("rusage.msgsnd").Uint(static_cast<uint64_t>(ru.ru_msgsnd));
  w.Key("rusage.msgrcv").Uint(static_cast<uint64_t>(ru.ru_msgrcv));
  w.Key("rusage.nsignals").Uint(static_cast<uint64_t>(ru.ru_nsignals));
  w.Key("rusage.nvcsw").Uint(static_cast<uint64_t>(ru.ru_nvcsw));
  w.Key("rusage.nivcsw").Uint(static_cast<uint64_t>(ru.ru_nivcsw));
  w.Key("max_peer_lag").Double(0);
  w.Key("avg_peer_lag").Double(0);
  // Features are the texts "1" and "0", not JSON booleans. Only "nnt:store" depends on the
  // settings; the others are fixed.
  w.Key("features").BeginObject();
  w.Key("text:store").String("1");
  w.Key("histogram:store").String("1");
  w.Key("nnt:second_order").String("1");
  w.Key("histogram:dynamic_rollups").String("0");
  w.Key("nnt:store").String(s.store == StoreKind::kNNT ? "1" : "0");
  w.Key("features").String("1");
  w.EndObject();
  w.Key("version").String(kVersion);
  w.Key("application").String("quarnelsim");
  w.EndObject();
  Reply r;
  r.body = w.text();
  return r;
}

Reply HandleTopology(Node& node, std::string_view id) {
  const Cluster& c = node.cluster();
  // An empty id asks for the current topology. Any other has to equal the current hash, as no
  // earlier topologies are served.
  if (!id.empty() && id != c.hash()) return ErrorReply(404, fmt::format("unknown topology: {}", id));
  Reply r;
  r.content_type = std::string(kXMLType);
  r.body = c.placement().xml();
  return r;
}

Reply HandleLocate(Node& node, std::string_view raw_rest) {
  auto mp = SplitMetricPath(raw_rest);
  // A malformed path is a 400 here, while HandleRawRead answers 404 for the same failure.
  if (!mp) return ErrorReply(400, "expected /locate/xml/<check uuid>/<metric name>");
  Reply r;
  r.content_type = std::string(kXMLType);
  // The answer comes from the placement alone: the stores are not asked, so a metric that was
  // never written is located too.
  r.body = node.cluster().placement().LocateXML(mp->uuid, mp->rest);
  return r;
}

}  // namespace sim
