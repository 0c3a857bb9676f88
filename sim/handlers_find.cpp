// Tag search: every metric of an account that matches a tag query, with its
// activity and latest values on request, or only their number.
#include <charconv>
#include <cmath>

#include <httplib.h>

#include "base/json_writer.h"
#include "sim/cluster.h"
#include "sim/handlers.h"
#include "sim/joined.h"
#include "sim/tagquery.h"

namespace sim {

namespace {

// "12" or "12.250": seconds, as milliseconds.
std::optional<int64_t> ParseSecondsMs(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads "inf" and "nan", which have no integer form, so they are refused before
  // the rounding.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return static_cast<int64_t>(std::llround(v * 1000));
}

// Takes the text only as a whole: an empty text, trailing characters or a value beyond int64 give
// nothing. Negative numbers pass.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// On means present, non-empty and not "0". So "latest=1" and even "latest=false" switch it on,
// while a bare "latest" stays off.
bool Flag(const httplib::Request& req, const char* name) {
  return req.has_param(name) && req.get_param_value(name) != "0" && !req.get_param_value(name).empty();
}

// Each kind the metric has data for becomes a list holding one [time, value] pair, such as
// "numeric":[[1000,2.5]]. Kinds without data are left out, so the object can be empty.
void WriteLatest(base::JsonWriter& w, const MetricData& d) {
  w.BeginObject();
  if (auto last = LastRaw(d)) {
    w.Key("numeric").BeginArray().BeginArray();
    w.Int(last->first);
    // JSON has no NaN or infinity, so those read as null, like a sample without a value.
    if (last->second && std::isfinite(*last->second))
      w.Double(*last->second);
    else
      w.Null();
    w.EndArray().EndArray();
  }
  if (auto last = LastText(d)) {
    w.Key("text").BeginArray().BeginArray();
    w.Int(last->first);
    if (last->second)
      w.String(*last->second);
    else
      w.Null();
    w.EndArray().EndArray();
  }
  if (auto last = LastHistogramTime(d)) {
    w.Key("histogram").BeginArray().BeginArray();
    w.Int(*last);
    // Only the time of the last histogram is reported; null keeps the pair shape of the other
    // kinds.
    w.Null();
    w.EndArray().EndArray();
  }
  w.EndObject();
}

// Gives one complete object without a separator; the stream in HandleFind puts the commas between
// them.
std::string ItemJSON(const ClusterMetric& m, bool wantActivity, bool wantLatest) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("uuid").String(m.key.uuid);
  if (!m.data->check_tags.empty()) {
    w.Key("check_tags").BeginArray();
    for (const auto& t : m.data->check_tags) w.String(t);
    w.EndArray();
  }
  w.Key("metric_name").String(m.key.name);
  w.Key("type").String(m.type);
  w.Key("account_id").Int(m.data->account_id);
  if (wantActivity) {
    w.Key("activity").BeginArray();
    for (const auto& [s, e] : m.activity) w.BeginArray().Int(s).Int(e).EndArray();
    w.EndArray();
  }
  if (wantLatest) {
    w.Key("latest");
    WriteLatest(w, *m.data);
  }
  w.EndObject();
  return w.text();
}

}  // namespace

Reply HandleFind(Node& node, const httplib::Request& req, std::string_view account_text) {
  auto account = ParseInt(account_text);
  if (!account) return ErrorReply(400, fmt::format("invalid account ID: {}", account_text));
  if (!req.has_param("query")) return ErrorReply(400, "missing query");
  auto query = TagQuery::Parse(req.get_param_value("query"));
  if (!query) return ErrorReply(400, query.error().message());

  // Stays unset when neither bound is given, which lets metrics of any activity through. If just
  // one bound is given, the other reads as empty text, fails to parse and gives a 400.
  std::optional<std::pair<int64_t, int64_t>> window;  // seconds
  if (req.has_param("activity_start_secs") || req.has_param("activity_end_secs")) {
    auto s = ParseSecondsMs(req.get_param_value("activity_start_secs"));
    auto e = ParseSecondsMs(req.get_param_value("activity_end_secs"));
    if (!s || !e) return ErrorReply(400, "invalid activity window");
    // Activity is kept in whole seconds, so fractions are cut off: 12.750 becomes 12750 ms and
    // then 12.
    window.emplace(*s / 1000, *e / 1000);
  }
  const bool want_activity = Flag(req, "activity");
  const bool want_latest = Flag(req, "latest");
  const bool count_only = Flag(req, "count_only");
  int64_t limit = 0;
  if (req.has_header("X-Drovel-Advisory-Limit")) {
    auto l = ParseInt(req.get_header_value("X-Drovel-Advisory-Limit"));
    if (!l) return ErrorReply(400, "invalid X-Drovel-Advisory-Limit");
    limit = *l;
  }

  // Which metrics match, by where their keys are kept (8 bytes each): the
  // count goes ahead of the list, which is then made as it is sent.
  Cluster& cluster = node.cluster();
  auto matches = std::make_shared<std::vector<const MetricKey*>>();
  MetricWalk walk(cluster);
  for (ClusterMetric m; const MetricKey* at = walk.Next(m);) {
    if (m.data->account_id != *account) continue;
    if (window) {
      bool active = false;
      for (const auto& [s, e] : m.activity) {
        // Two ranges overlap when each starts no later than the other ends. Activity 100 to 200
        // meets the window 150 to 300, since 100 <= 300 and 200 >= 150. Touching ends count.
        if (s <= window->second && e >= window->first) active = true;
      }
      if (!active) continue;
    }
    // The tags are built only for metrics that have passed the account and window tests.
    if (!query->Matches(MetricTags(m.key.uuid, m.key.name, m.type, m.data->check_tags))) continue;
    matches->push_back(at);
  }

  Reply r;
  // Counts all matches, before the limit is applied: with 250 matches and a limit of 100, the
  // header says 250 and the list holds 100.
  r.extra_headers.emplace_back("X-Drovel-Search-Result-Count", std::to_string(matches->size()));
  if (count_only) {
    base::JsonWriter w;
    w.BeginObject().Key("count").Uint(matches->size()).Key("estimate").Bool(false).EndObject();
    r.body = w.text();
    return r;
  }
  size_t n = matches->size();
  // A limit of zero or less, or no header at all, leaves the list whole.
  if (limit > 0 && static_cast<uint64_t>(limit) < n) n = static_cast<size_t>(limit);
  // The same walk again, as the metrics are now: metrics written meanwhile
  // show their new data, metrics created meanwhile are left out.
  struct Items {
    std::shared_ptr<std::vector<const MetricKey*>> matches;
    size_t n = 0;
    size_t next = 0;
    MetricWalk walk;
    bool wantActivity = false, wantLatest = false;
  };
  // The shared state keeps the walk and position between calls of the stream, after this function
  // has returned.
  auto items = std::make_shared<Items>(Items{matches, n, 0, MetricWalk(cluster), want_activity, want_latest});
  r.body.push_back('[');
  r.stream = [items](std::string& out) {
    ClusterMetric m;
    // Each call adds about kStreamPiece bytes and returns true, or closes the array and returns
    // false.
    for (const size_t until = out.size() + kStreamPiece; out.size() < until;) {
      // With no matches the first call ends at once, and the reply is "[]".
      if (items->next == items->n || !items->walk.Next(m)) {
        out += ']';
        return false;
      }
      const MetricKey& want = *(*items->matches)[items->next];
      // Skipped metrics are not visited again, so this relies on both walks giving the keys in the
      // same order.
      if (m.key != want) continue;
      if (items->next > 0) out += ',';
      out += ItemJSON(m, items->wantActivity, items->wantLatest);
      ++items->next;
    }
    return true;
  };
  return r;
}

}  // namespace sim
