/*
 * Builds the argument lists for test runs, steers the simulated clusters over HTTP, and picks
 * metric names, retries and differences out of what the programs print. Requests go to the address
 * of src even when they concern dst, which the query then names. The HTTP helpers do not fail a
 * test themselves: trouble comes back as 0, false or an empty list, so the caller has to check.
 */
#include "tests/e2e/scenario.h"

#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/base64.h"
#include "sim/testing.h"

namespace e2e {

// Both account ids are 7, the account that LiveClusters seeds. The extra arguments follow the
// fixed ones.
std::vector<std::string> MigrateArgs(const SimProcess& sim, const std::vector<std::string>& extra) {
  std::vector<std::string> a = {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst"), "--dest-id", "7"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The store argument applies to src alone; dst is fixed to nntbs and gets no seed. The adjacent
// literals after "--seed" join into one argument, so a comma between them would break the command
// line.
std::vector<std::string> LiveClusters(const std::string& store) {
  return {"--cluster",
          "name=src nodes=3 store=" + store,
          "--cluster",
          "name=dst nodes=3 store=nntbs",
          "--seed",
          "cluster=src account=7 seed=5 end=now span=1h interval=1m text_interval=5m numeric=4 text=2 histogram=1 "
          "numeric_histogram=0 numeric_text=1 rollup_only=1 checks=2 special=false",
          "--live",
          "cluster=src account=7 interval=100ms text_interval=300ms new_every=400ms"};
}

// Returns the HTTP status, or 0 when the request itself failed. A content type is sent only along
// with a body.
int Control(const SimProcess& sim, const std::string& method, const std::string& path, const std::string& body) {
  auto r = sim::testing::Send(sim.url("src"), method, path, body, body.empty() ? "" : "application/json");
  return r.ok ? r.status : 0;
}

bool AddFault(const SimProcess& sim, const std::string& json) {
  return Control(sim, "POST", "/_sim/faults", json) == 200;
}

std::string FaultJSON(const std::string& pairs) {
  // Turns "kind=down node=1" into {"kind":"down","node":"1"}: numbers become strings too. Nothing
  // is escaped, so values must be free of quotes and backslashes, and a space would start a new
  // pair.
  std::string json = "{";
  std::istringstream in(pairs);
  for (std::string kv; in >> kv;) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // A size above 1 means a pair already follows the opening brace.
    if (json.size() > 1) json += ',';
    json += fmt::format("\"{}\":\"{}\"", kv.substr(0, eq), kv.substr(eq + 1));
  }
  return json + "}";
}

bool ClearFaults(const SimProcess& sim) {
  // The faults of dst are cleared only after the request for src succeeded.
  return Control(sim, "DELETE", "/_sim/faults?cluster=src") == 200 &&
         Control(sim, "DELETE", "/_sim/faults?cluster=dst") == 200;
}

namespace {

// Calls `fn` with every node object of `cluster` in /_sim/stats.
template <typename Fn>
void ForEachNode(const SimProcess& sim, const std::string& cluster, Fn fn) {
  auto r = sim::testing::Send(sim.url("src"), "GET", "/_sim/stats?cluster=" + cluster);
  // On a failed request or unreadable reply fn is never called, so the callers' totals stay 0.
  if (!r.ok || r.status != 200) return;
  // The parser owns the memory behind every element, so fn must copy what it wants to keep.
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (p.parse(r.body).get(doc)) return;
  for (auto c : doc["clusters"].get_array()) {
    for (auto n : c["nodes"].get_array()) fn(n);
  }
}

}  // namespace

uint64_t NodeCounter(const SimProcess& sim, const std::string& cluster, int node, const std::string& group,
                     const std::string& key) {
  uint64_t out = 0;
  ForEachNode(sim, cluster, [&](simdjson::dom::element n) {
    int64_t index = -1;
    uint64_t v = 0;
    // get() returns an error code, hence the negations. Nodes are matched by their "index" field,
    // not by their place in the array. An unknown node or counter gives 0, the same as a counter
    // at zero.
    if (!n["index"].get(index) && index == node && !n[group][key].get(v)) out = v;
  });
  return out;
}

uint64_t TotalRequests(const SimProcess& sim, const std::string& cluster) {
  uint64_t total = 0;
  ForEachNode(sim, cluster, [&](simdjson::dom::element n) {
    simdjson::dom::object requests;
    if (n["requests"].get(requests)) return;
    // Adds up the fields that hold unsigned integers and skips others: {"a":2,"b":3} gives 5.
    for (auto field : requests) {
      uint64_t v = 0;
      if (!field.value.get(v)) total += v;
    }
  });
  return total;
}

std::vector<SourceMetric> SourceMetrics(const SimProcess& sim) {
  auto r = sim::testing::Send(sim.url("src"), "GET", "/find/7/tags?query=and(__name%3A*)");
  std::vector<SourceMetric> out;
  if (!r.ok || r.status != 200) return out;
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (p.parse(r.body).get(doc)) return out;
  for (auto m : doc.get_array()) {
    std::string_view uuid, name, type;
    // Entries lacking one of the three strings are left out. The views point into the parser's
    // memory, so they are copied into the result.
    if (m["uuid"].get(uuid) || m["metric_name"].get(name) || m["type"].get(type)) continue;
    out.push_back({std::string(uuid), std::string(name), std::string(type)});
  }
  return out;
}

// Names with characters a path escapes are not used as fault targets.
std::string RawPath(const SourceMetric& m) { return fmt::format("/raw/{}/{}", m.uuid, m.name); }

// The name goes in as Base64 here and in TextPath, while RawPath uses it as it stands.
std::string RollupPath(const SourceMetric& m, const char* kind, int period) {
  return fmt::format("/{}/{}/{}/{}", kind, period, m.uuid, base::Base64Encode(m.name));
}

std::string TextPath(const SourceMetric& m) {
  return fmt::format("/raw/text/{}/{}", m.uuid, base::Base64Encode(m.name));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline gives no extra element for a final newline: "a\n\nb\n" yields "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> MetricNames(const std::string& out) {
  std::vector<std::string> names;
  bool listing = false;  // metric blocks follow the first blank line after "found"
  bool started = false;
  for (const auto& l : Lines(out)) {
    // Blank lines before this point do not start the list, because listing is still false then.
    if (l.starts_with("  found ") || l.starts_with("  skipping first ")) listing = true;
    if (listing && l.empty()) {
      started = true;
      continue;
    }
    // What remains are unindented lines that are no known message. After "  found 2" and a blank
    // line, the lines "cpu.1", "  detail" and "migrated 1" yield just "cpu.1".
    if (!started || l.empty() || l[0] == ' ' || l.starts_with("migrated ") || l.starts_with("WARNING: ") ||
        l.ends_with(", retrying..") || l.starts_with("writeRawMetric() ")) {
      continue;
    }
    names.push_back(l);
  }
  return names;
}

std::vector<std::string> RetryLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : Lines(out)) {
    // Repeated lines are all kept in order, so the size of the result counts the retries printed.
    if (l.ends_with(", retrying..")) lines.push_back(l);
  }
  return lines;
}

RunResult VerifyAfter(const SimProcess& sim, const std::vector<std::string>& args) {
  // Faults left in place could also hit the verifier's own requests and distort its result.
  ClearFaults(sim);
  return Run(QUARNELVERIFY_BIN, args);
}

bool OnlyMissing(const std::string& verifyOut) {
  // Built once, as compiling a regex is slow. The second alternative accepts summary lines such as
  // "  5 more raw differences", which do not say what kind of difference they count.
  static const std::regex missing(
      "  (rollup [0-9]+s( on \\S+)?: )?(slot|raw sample|text sample) .* missing at dest.*|"
      "  (rollup [0-9]+s( on \\S+)?: )?[0-9]+ more( raw| text)? differences");
  for (const auto& l : Lines(verifyOut)) {
    // Only indented lines outside the known headings are judged, and each must match in full.
    // Output without differences, even empty output, therefore returns true.
    if (l.starts_with("  ") && !l.starts_with("  rollups ") && !l.starts_with("  found ") &&
        !l.starts_with("  node ID ") && !l.starts_with("  account ID ") && !std::regex_match(l, missing)) {
      return false;
    }
  }
  return true;
}

}  // namespace e2e
