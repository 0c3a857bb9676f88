/*
 * Turns settings given as key=value text or as JSON into checked structs for clusters, seeds,
 * faults and live writers. Both notations first become a SettingsMap of plain strings, so a single
 * ...FromMap function per struct does the conversion and the checks. Each of those reads its keys
 * through a KeyReader, refuses unknown ones, and only then checks how the values fit together. The
 * first problem ends the work and comes back as an error in base::Result. ParseSettingsJSON
 * gathers a whole document into SimSettings, and LoadSettingsFile does the same from a file.
 */
#include "sim/settings.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <simdjson.h>

#include "base/duration.h"

namespace sim {

// The names are the words ClusterFromMap accepts for `store`. Any kind other than kNNT reads as
// "nntbs", so a third kind would need a case here.
std::string_view StoreKindName(StoreKind kind) { return kind == StoreKind::kNNT ? "nnt" : "nntbs"; }

// The same words stand in the table in FaultFromMap, and a new kind has to be added in both
// places. The switch has no default, which lets a compiler warn about an enumerator without a
// case.
std::string_view FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kDown:
      return "down";
    case FaultKind::kStatus:
      return "status";
    case FaultKind::kLatency:
      return "latency";
    case FaultKind::kRandom:
      return "random";
    case FaultKind::kHang:
      return "hang";
    case FaultKind::kContentType:
      return "content_type";
    case FaultKind::kTruncate:
      return "truncate";
    case FaultKind::kUndercount:
      return "undercount";
    case FaultKind::kCorrupt:
      return "corrupt";
    case FaultKind::kCapacity:
      return "capacity";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

namespace {

// Accepts the text only if all of it is one number that fits T: "12x", "+5", " 7" and the empty
// text fail, as do "70000" for uint16_t and "-1" for an unsigned type.
template <typename T>
base::Result<T> ParseInt(std::string_view key, std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared as well as the error code.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return base::Failf("{}: not a valid number: \"{}\"", key, text);
  }
  return v;
}

// An empty text is an empty list, but an empty item is an error: "1,,2" and "1," both fail because
// ParseInt refuses the empty piece.
template <typename T>
base::Result<std::vector<T>> ParseIntList(std::string_view key, std::string_view text) {
  std::vector<T> out;
  if (text.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    // With no further comma the piece runs to the end of the text. In "60,300" the first piece is
    // "60" (pos 0, comma 2) and the second starts at 3.
    auto v = ParseInt<T>(key, text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!v) return base::Fail(v.error());
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Only these spellings count, in lower case. JSON booleans arrive as "true" and "false" from
// ObjectToMap.
base::Result<bool> ParseBool(std::string_view key, std::string_view text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return base::Failf("{}: not a boolean: \"{}\"", key, text);
}

// Puts the key in front of the message, which ParseDurationMs cannot do because it sees only the
// text.
base::Result<std::chrono::milliseconds> ParseDurationKey(std::string_view key, std::string_view text) {
  auto d = ParseDurationMs(text);
  if (!d) return base::Failf("{}: {}", key, d.error().message());
  return *d;
}

// Walks the keys of a settings object, failing on keys nobody asked for, so
// that a typing error does not silently fall back to a default.
class KeyReader {
 public:
  // Keeps a reference to the map, so the map must outlive the reader and the pointers Get returns.
  KeyReader(const SettingsMap& m, std::string_view what) : m_(m), what_(what) {}

  // The key is marked as known even when it is absent, and null then tells the caller to keep the
  // default.
  const std::string* Get(const std::string& key) {
    used_.insert(key);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }

  // Must come after the last Get: a key that has not been asked for by then counts as unknown.
  base::Result<> Finish() const {
    for (const auto& [k, v] : m_) {
      if (!used_.contains(k)) return base::Failf("{}: unknown key \"{}\"", what_, k);
    }
    return {};
  }

 private:
  const SettingsMap& m_;
  std::string what_;
  std::set<std::string> used_;
};

// Sets the counted kinds' counts in their proportions so that the account
// holds `total` metrics, the special and big ones included; the remainder
// goes to the kinds with the largest fractions, in their order.
base::Result<> ScaleSeedCounts(SeedSettings& s, int64_t total) {
  // Pointers to the settings themselves, so the counts are changed in place. Their order decides
  // who wins when remainders are equal.
  int* counts[] = {&s.numeric, &s.text, &s.histogram, &s.numeric_histogram, &s.numeric_text, &s.rollup_only};
  // What remains after taking off the counted kinds is the special and big metrics, whose number
  // is not scaled.
  const int64_t others =
      SeedMetricCount(s) - s.numeric - s.text - s.histogram - s.numeric_histogram - s.numeric_text - s.rollup_only;
  // With eight special metrics, metrics=7 gives -1 here and is refused. The upper bound keeps each
  // scaled count within int.
  const int64_t rest = total - others;
  if (rest < 0 || rest > std::numeric_limits<int>::max()) {
    return base::Failf("seed: metrics={} leaves no room for the {} special and big metrics", total, others);
  }
  int64_t weight = 0;
  for (int* c : counts) weight += *c;
  // Without this check the division by `weight` below would divide by zero.
  if (weight == 0) return base::Failf("seed: metrics={} needs a kind with a count above 0", total);
  int64_t given = 0;
  int64_t remainders[6];
  for (size_t k = 0; k < 6; ++k) {
    // Both factors are below 2^31, so the product fits in 64 bits. The count is overwritten only
    // after its share and remainder have been taken from it.
    const int64_t share = rest * *counts[k];
    remainders[k] = share % weight;
    *counts[k] = static_cast<int>(share / weight);
    given += *counts[k];
  }
  // Rounding down leaves fewer units than there are kinds with a remainder, so a kind whose count
  // was 0 never gets one. Three kinds of count 1 sharing 10 get 3 each with remainder 1, and the
  // one unit left goes to the first of them.
  for (; given < rest; ++given) {
    size_t best = 0;
    // The strict comparison keeps the earlier kind on a tie.
    for (size_t k = 1; k < 6; ++k) {
      if (remainders[k] > remainders[best]) best = k;
    }
    ++*counts[best];
    // Takes the kind out of the running, so that none gets a second unit.
    remainders[best] = -1;
  }
  return {};
}

// Stores the value of a Result in `dst`, or returns its error from the enclosing function, which
// must itself return a base::Result. The expression is evaluated once, and `dst` is left alone on
// failure. The do/while makes it a single statement that ends with a semicolon.
#define SIM_TRY(dst, expr)                  \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return base::Fail(r_.error()); \
    dst = std::move(*r_);                   \
  } while (0)

}  // namespace

// Fractions of a millisecond are cut off: "1500us" becomes 1 ms and "500us" becomes 0. Callers
// that need a positive duration therefore check the result.
base::Result<std::chrono::milliseconds> ParseDurationMs(std::string_view text) {
  auto ns = base::parseDuration(text);
  if (!ns) return base::Fail(ns.error());
  if (*ns < 0) return base::Failf("invalid duration \"{}\": negative", text);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
}

// Pairs are separated by blanks or tabs. An empty text gives an empty map, and a value may be
// empty, as in "a= b=1".
base::Result<SettingsMap> ParseSettingsPairs(std::string_view text) {
  SettingsMap m;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    size_t eq = text.find('=', i);
    size_t blank = text.find_first_of(" \t", i);
    // A blank before the next '=' means a word without a value: in "name x=1" the blank at 4 comes
    // before the '=' at 6, so "name" is refused and not joined to what follows.
    if (eq == std::string_view::npos || (blank != std::string_view::npos && blank < eq)) {
      return base::Failf("expected key=value at \"{}\"", text.substr(i));
    }
    std::string key(text.substr(i, eq - i));
    if (key.empty()) return base::Failf("empty key in \"{}\"", text);
    i = eq + 1;
    std::string value;
    // A quoted value may hold blanks. A backslash makes the next character literal, so \" gives a
    // quote, while \n gives just the letter n.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      // The loop also stops at the end of the text, which means that no closing quote was found.
      if (i >= text.size()) return base::Failf("unterminated quote in \"{}\"", text);
      ++i;
    } else {
      // Only a blank ends an unquoted value, so "a=b=c" gives the key "a" the value "b=c".
      size_t end = text.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    // Refused so that neither of the two values is dropped unnoticed.
    if (m.contains(key)) return base::Failf("key \"{}\" given twice", key);
    m[key] = std::move(value);
  }
  return m;
}

// A key that is not given leaves the default of ClusterSettings in place. Values are converted one
// by one first, and limits that involve several fields are left to ValidateCluster.
base::Result<ClusterSettings> ClusterFromMap(const SettingsMap& m) {
  ClusterSettings c;
  KeyReader r(m, "cluster");
  if (auto v = r.Get("name")) c.name = *v;
  if (auto v = r.Get("nodes")) {
    SIM_TRY(c.nodes, ParseInt<int>("nodes", *v));
  }
  if (auto v = r.Get("weights")) {
    SIM_TRY(c.weights, ParseIntList<uint16_t>("weights", *v));
  }
  if (auto v = r.Get("sides")) {
    // A given list replaces the default entirely, and an empty text leaves no sides.
    c.sides.clear();
    std::string_view s = *v;
    size_t pos = 0;
    // `s` never changes, so the condition only guards against an empty text, and the loop ends by
    // the break. "a,,b" gives 1, 0, 2, the empty item standing for a node without a side.
    while (!s.empty()) {
      size_t comma = s.find(',', pos);
      std::string_view one = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (one == "a" || one == "A")
        c.sides.push_back(1);
      else if (one == "b" || one == "B")
        c.sides.push_back(2);
      else if (one.empty() || one == "-" || one == "0")
        c.sides.push_back(0);
      else
        return base::Failf("sides: \"{}\" is not a, b or -", one);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  if (auto v = r.Get("write_copies")) {
    SIM_TRY(c.write_copies, ParseInt<int>("write_copies", *v));
  }
  if (auto v = r.Get("numeric")) {
    SIM_TRY(c.numeric_rollups, ParseIntList<uint64_t>("numeric", *v));
  }
  if (auto v = r.Get("histogram")) {
    SIM_TRY(c.histogram_rollups, ParseIntList<uint64_t>("histogram", *v));
  }
  if (auto v = r.Get("store")) {
    if (*v == "nnt")
      c.store = StoreKind::kNNT;
    else if (*v == "nntbs")
      c.store = StoreKind::kNNTBS;
    else
      return base::Failf("store: \"{}\" is neither nnt nor nntbs", *v);
  }
  if (auto v = r.Get("ports")) {
    SIM_TRY(c.ports, ParseIntList<uint16_t>("ports", *v));
  }
  if (auto v = r.Get("api_ports")) {
    SIM_TRY(c.api_ports, ParseIntList<uint16_t>("api_ports", *v));
  }
  if (auto v = r.Get("forward_raw")) {
    SIM_TRY(c.forward_raw, ParseBool("forward_raw", *v));
  }
  if (auto v = r.Get("threads")) {
    SIM_TRY(c.threads, ParseInt<int>("threads", *v));
  }
  if (auto v = r.Get("connect_latency")) {
    SIM_TRY(c.connect_latency, ParseDurationKey("connect_latency", *v));
  }
  if (auto v = r.Get("gzip")) {
    SIM_TRY(c.gzip, ParseBool("gzip", *v));
  }
  if (auto v = r.Get("tls_cert")) c.tls_cert = *v;
  if (auto v = r.Get("tls_key")) c.tls_key = *v;
  if (auto v = r.Get("tls_client_ca")) c.tls_client_ca = *v;
  if (auto v = r.Get("capacity")) {
    SIM_TRY(c.capacity, ParseInt<int>("capacity", *v));
  }
  if (auto v = r.Get("queue")) {
    SIM_TRY(c.queue, ParseInt<int>("queue", *v));
  }
  // A plain number of seconds, unlike the duration keys, so "5" is accepted and "5s" is not.
  if (auto v = r.Get("retry_after")) {
    int64_t seconds = 0;
    SIM_TRY(seconds, ParseInt<int64_t>("retry_after", *v));
    c.retryAfter = std::chrono::seconds(seconds);
  }
  if (auto v = r.Get("service_time")) {
    SIM_TRY(c.serviceTime, ParseDurationKey("service_time", *v));
  }
  if (auto v = r.Get("knee")) {
    SIM_TRY(c.knee, ParseInt<int>("knee", *v));
  }
  // Unknown keys are reported before the values are validated, so a mistyped key is named itself
  // and not through the default it left behind.
  if (auto f = r.Finish(); !f) return base::Fail(f.error());
  if (auto ok = ValidateCluster(c); !ok) return base::Fail(ok.error());
  return c;
}

// Takes the finished struct and not the map, so settings filled in by code can be checked as well.
// It reports the first rule that is broken and changes nothing.
base::Result<> ValidateCluster(const ClusterSettings& c) {
  if (c.name.empty() || c.name.find_first_of(" \t\n/") != std::string::npos) {
    return base::Failf("cluster name \"{}\" must be non-empty, without blanks or slashes", c.name);
  }
  if (c.nodes < 1 || c.nodes > 256) return base::Failf("cluster {}: nodes must be 1 to 256, not {}", c.name, c.nodes);
  // A single weight is accepted for any number of nodes. Otherwise the list must match the nodes
  // one to one.
  if (c.weights.size() != 1 && c.weights.size() != static_cast<size_t>(c.nodes)) {
    return base::Failf("cluster {}: give one weight or one per node", c.name);
  }
  if (!c.sides.empty() && c.sides.size() != static_cast<size_t>(c.nodes)) {
    return base::Failf("cluster {}: give one side per node or none", c.name);
  }
  if (c.write_copies < 1 || c.write_copies > 255) {
    return base::Failf("cluster {}: write_copies must be 1 to 255", c.name);
  }
  if (c.numeric_rollups.empty()) return base::Failf("cluster {}: no numeric rollup periods", c.name);
  // A period must fit in 32 bits and cannot be zero. Histogram periods below are only checked for
  // zero.
  for (uint64_t p : c.numeric_rollups) {
    if (p == 0 || p > std::numeric_limits<uint32_t>::max())
      return base::Failf("cluster {}: bad rollup period {}", c.name, p);
  }
  for (uint64_t p : c.histogram_rollups) {
    if (p == 0) return base::Failf("cluster {}: bad histogram rollup period 0", c.name);
  }
  // Fewer ports than nodes are accepted, but a port without a node is an error.
  if (c.ports.size() > static_cast<size_t>(c.nodes)) return base::Failf("cluster {}: more ports than nodes", c.name);
  if (c.api_ports.size() > static_cast<size_t>(c.nodes)) {
    return base::Failf("cluster {}: more api_ports than nodes", c.name);
  }
  if (c.threads < 1 || c.threads > 1024) return base::Failf("cluster {}: threads must be 1 to 1024", c.name);
  if (c.capacity < 0 || c.capacity > kMaxCapacity) {
    return base::Failf("cluster {}: capacity must be 0 (no limit) to {}", c.name, kMaxCapacity);
  }
  if (c.queue < 0 || c.queue > kMaxCapacity)
    return base::Failf("cluster {}: queue must be 0 to {}", c.name, kMaxCapacity);
  // A capacity of 0 means no limit, under which no request would ever have to wait in a queue.
  if (c.queue > 0 && c.capacity == 0) return base::Failf("cluster {}: a queue needs a capacity", c.name);
  if (c.retryAfter.count() < 0) return base::Failf("cluster {}: retry_after must not be negative", c.name);
  if (c.knee < 0 || c.knee > kMaxCapacity) return base::Failf("cluster {}: knee must be 0 to {}", c.name, kMaxCapacity);
  // True when exactly one of the two is given.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return base::Failf("cluster {}: tls_cert and tls_key go together", c.name);
  }
  if (!c.tls_client_ca.empty() && c.tls_cert.empty()) {
    return base::Failf("cluster {}: tls_client_ca needs tls_cert and tls_key", c.name);
  }
  return {};
}

// Keys may come in any order, because checks that span several fields wait until all of them have
// been read.
base::Result<SeedSettings> SeedFromMap(const SettingsMap& m) {
  SeedSettings s;
  KeyReader r(m, "seed");
  if (auto v = r.Get("cluster")) s.cluster = *v;
  if (auto v = r.Get("account")) {
    SIM_TRY(s.account, ParseInt<int64_t>("account", *v));
  }
  if (auto v = r.Get("seed")) {
    SIM_TRY(s.seed, ParseInt<uint64_t>("seed", *v));
  }
  // "now" is replaced by the clock's time in whole seconds at parsing, so the settings hold a
  // fixed number from then on.
  if (auto v = r.Get("end")) {
    // An account a live writer extends ends where the writer begins.
    if (*v == "now") {
      s.end =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    } else {
      SIM_TRY(s.end, ParseInt<int64_t>("end", *v));
    }
  }
  if (auto v = r.Get("span")) {
    SIM_TRY(s.span, ParseDurationKey("span", *v));
  }
  if (auto v = r.Get("interval")) {
    SIM_TRY(s.interval, ParseDurationKey("interval", *v));
  }
  if (auto v = r.Get("text_interval")) {
    SIM_TRY(s.text_interval, ParseDurationKey("text_interval", *v));
  }
  if (auto v = r.Get("numeric")) {
    SIM_TRY(s.numeric, ParseInt<int>("numeric", *v));
  }
  if (auto v = r.Get("text")) {
    SIM_TRY(s.text, ParseInt<int>("text", *v));
  }
  if (auto v = r.Get("histogram")) {
    SIM_TRY(s.histogram, ParseInt<int>("histogram", *v));
  }
  if (auto v = r.Get("numeric_histogram")) {
    SIM_TRY(s.numeric_histogram, ParseInt<int>("numeric_histogram", *v));
  }
  if (auto v = r.Get("numeric_text")) {
    SIM_TRY(s.numeric_text, ParseInt<int>("numeric_text", *v));
  }
  if (auto v = r.Get("rollup_only")) {
    SIM_TRY(s.rollup_only, ParseInt<int>("rollup_only", *v));
  }
  if (auto v = r.Get("checks")) {
    SIM_TRY(s.checks, ParseInt<int>("checks", *v));
  }
  if (auto v = r.Get("special")) {
    SIM_TRY(s.special, ParseBool("special", *v));
  }
  // Held apart and not applied at once, since scaling needs the final counts, `special`, `checks`
  // and `big_metrics`.
  std::optional<int64_t> metrics;
  if (auto v = r.Get("metrics")) {
    SIM_TRY(metrics, ParseInt<int64_t>("metrics", *v));
  }
  if (auto v = r.Get("big_metrics")) {
    SIM_TRY(s.bigMetrics, ParseInt<int>("big_metrics", *v));
  }
  if (auto v = r.Get("big_samples")) {
    SIM_TRY(s.bigSamples, ParseInt<int64_t>("big_samples", *v));
  }
  if (auto v = r.Get("big_interval")) {
    SIM_TRY(s.bigInterval, ParseDurationKey("big_interval", *v));
  }
  // "auto" leaves the optional unset, just as leaving out the key does, and SeedComputed then
  // decides.
  if (auto v = r.Get("computed")) {
    if (*v != "auto") {
      SIM_TRY(s.computed, ParseBool("computed", *v));
    }
  }
  if (auto f = r.Finish(); !f) return base::Fail(f.error());
  if (s.cluster.empty()) return base::Failf("seed: cluster is required");
  // This also catches intervals below a millisecond, which ParseDurationMs has cut to 0.
  if (s.interval.count() <= 0 || s.text_interval.count() <= 0) return base::Failf("seed: intervals must be above 0");
  if (s.span.count() < 0) return base::Failf("seed: span must not be negative");
  if (s.checks < 1) return base::Failf("seed: checks must be at least 1");
  // Comes before the scaling, which relies on weights that are not negative.
  for (int n : {s.numeric, s.text, s.histogram, s.numeric_histogram, s.numeric_text, s.rollup_only, s.bigMetrics}) {
    if (n < 0) return base::Failf("seed: metric counts must not be negative");
  }
  // For an end of 1704067200 and an interval of 1 s, at most 1704067200 samples fit, so 2000000000
  // are refused. Dividing the time available avoids the product of count and interval, which could
  // overflow.
  if (s.bigMetrics > 0) {
    if (s.bigSamples < 1 || s.bigInterval.count() <= 0) {
      return base::Failf("seed: big metrics need big_samples and big_interval above 0");
    }
    // Their samples end where the others do; they may not begin before 1970.
    if (s.end < 0 || s.bigSamples > s.end * 1000 / s.bigInterval.count()) {
      return base::Failf("seed: {} big samples {} ms apart would begin before 1970", s.bigSamples,
                         s.bigInterval.count());
    }
  }
  // Done last, when the counts are known to be valid. From here on they are the scaled ones and no
  // longer the numbers written in the spec.
  if (metrics) {
    if (auto scaled = ScaleSeedCounts(s, *metrics); !scaled) return base::Fail(scaled.error());
  }
  return s;
}

// The special metrics number eight with more than one check and seven with a single one. The first
// operand is widened so that the whole sum is made in 64 bits. ScaleSeedCounts subtracts the
// counted kinds from this total, so a kind added here must be added there.
int64_t SeedMetricCount(const SeedSettings& s) {
  const int64_t special = s.special ? (s.checks > 1 ? 8 : 7) : 0;
  return int64_t{s.numeric} + s.text + s.histogram + s.numeric_histogram + s.numeric_text + s.rollup_only + special +
         s.bigMetrics;
}

// An explicit setting wins. Otherwise one big metric is enough to have the data computed, as is a
// total above kStoredSeedMetrics; a total equal to it is still stored.
bool SeedComputed(const SeedSettings& s) {
  if (s.computed) return *s.computed;
  return s.bigMetrics > 0 || SeedMetricCount(s) > kStoredSeedMetrics;
}

// All keys are accepted for every kind at first. The checks after Finish then tie `capacity` and
// `scale` to capacity rules.
base::Result<FaultRule> FaultFromMap(const SettingsMap& m) {
  FaultRule f;
  KeyReader r(m, "fault");
  // Read first because a rule without a kind has no default to fall back on.
  auto kind = r.Get("kind");
  if (!kind) return base::Failf("fault: kind is required");
  // The counterpart of FaultKindName, with the same spellings.
  static const std::pair<std::string_view, FaultKind> kinds[] = {
      {"down", FaultKind::kDown},         {"status", FaultKind::kStatus},
      {"latency", FaultKind::kLatency},   {"random", FaultKind::kRandom},
      {"hang", FaultKind::kHang},         {"content_type", FaultKind::kContentType},
      {"truncate", FaultKind::kTruncate}, {"undercount", FaultKind::kUndercount},
      {"corrupt", FaultKind::kCorrupt},   {"capacity", FaultKind::kCapacity}};
  bool found = false;
  for (const auto& [name, k] : kinds) {
    if (*kind == name) f.kind = k, found = true;
  }
  if (!found) return base::Failf("fault: unknown kind \"{}\"", *kind);
  if (auto v = r.Get("cluster")) f.cluster = *v;
  if (auto v = r.Get("node")) f.node = *v;
  if (auto v = r.Get("method")) f.method = *v;
  if (auto v = r.Get("path")) f.path = *v;
  if (auto v = r.Get("count")) {
    SIM_TRY(f.count, ParseInt<int64_t>("count", *v));
  }
  if (auto v = r.Get("start")) {
    SIM_TRY(f.start, ParseDurationKey("start", *v));
  }
  if (auto v = r.Get("end")) {
    SIM_TRY(f.end, ParseDurationKey("end", *v));
  }
  if (auto v = r.Get("status")) {
    SIM_TRY(f.status, ParseInt<int>("status", *v));
  }
  if (auto v = r.Get("body")) f.body = *v;
  if (auto v = r.Get("latency")) {
    SIM_TRY(f.latency, ParseDurationKey("latency", *v));
  }
  // The range test is written as a negated "within" because from_chars also accepts "nan". Every
  // comparison with NaN is false, so the negation refuses it.
  if (auto v = r.Get("rate")) {
    double d = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
    if (ec != std::errc() || p != v->data() + v->size() || !(d >= 0 && d <= 1)) {
      return base::Failf("rate: \"{}\" is not a number from 0 to 1", *v);
    }
    f.rate = d;
  }
  if (auto v = r.Get("seed")) {
    SIM_TRY(f.seed, ParseInt<uint64_t>("seed", *v));
  }
  if (auto v = r.Get("content_type")) f.content_type = *v;
  if (auto v = r.Get("keep")) {
    SIM_TRY(f.keep, ParseInt<int64_t>("keep", *v));
  }
  if (auto v = r.Get("by")) {
    SIM_TRY(f.by, ParseInt<int64_t>("by", *v));
  }
  if (auto v = r.Get("offset")) {
    SIM_TRY(f.offset, ParseInt<int64_t>("offset", *v));
  }
  // Two hex digits make one byte, in either case: "1f" gives 1 * 16 + 15 = 31.
  if (auto v = r.Get("bytes")) {
    // Gives the digit's value, or -1 for a character that is not a hex digit.
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    // With an even length, reading the digit at i + 1 below stays inside the text.
    if (v->size() % 2 != 0) return base::Failf("bytes: \"{}\" is not hex text", *v);
    for (size_t i = 0; i < v->size(); i += 2) {
      int hi = hex((*v)[i]), lo = hex((*v)[i + 1]);
      if (hi < 0 || lo < 0) return base::Failf("bytes: \"{}\" is not hex text", *v);
      f.bytes += static_cast<char>(hi * 16 + lo);
    }
  }
  if (auto v = r.Get("capacity")) {
    SIM_TRY(f.capacity, ParseInt<int>("capacity", *v));
  }
  // Unlike `rate`, 0 is not allowed, because a scale of 0 stands for "not given" in the checks
  // below.
  if (auto v = r.Get("scale")) {
    double d = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
    if (ec != std::errc() || p != v->data() + v->size() || !(d > 0 && d <= 1)) {
      return base::Failf("scale: \"{}\" is not a number above 0 and at most 1", *v);
    }
    f.scale = d;
  }
  if (auto fin = r.Finish(); !fin) return base::Fail(fin.error());
  if (f.kind == FaultKind::kCapacity) {
    // Equal answers mean that both or neither were given. With capacity=5 alone they are true and
    // false, and the rule passes. A negative capacity beside a scale also gets past this line and
    // is caught by the next check.
    if ((f.capacity > 0) == (f.scale > 0)) return base::Failf("fault: a capacity rule takes capacity or scale");
    if (f.capacity < 0 || f.capacity > kMaxCapacity) {
      return base::Failf("fault: capacity must be 1 to {}", kMaxCapacity);
    }
    // It holds for the node as a whole, not for some of its requests.
    if (!f.method.empty() || !f.path.empty() || f.count != 0) {
      return base::Failf("fault: a capacity rule takes no method, path or count");
    }
  } else if (f.capacity != 0 || f.scale != 0) {
    // For the other kinds both must still be 0, the value that means "not given".
    return base::Failf("fault: capacity and scale belong to capacity rules");
  }
  if (f.count < 0 || f.keep < 0 || f.by < 0 || f.offset < 0) {
    return base::Failf("fault: count, keep, by and offset must not be negative");
  }
  // Checked for every kind, whether or not it uses the status, so the default has to be within the
  // range too.
  if (f.status < 100 || f.status > 599) return base::Failf("fault: status {} is not an HTTP status", f.status);
  // Without an `end` there is nothing to compare. An end equal to the start is refused, as the
  // window would be empty.
  if (f.end && *f.end <= f.start) return base::Failf("fault: end must lie after start");
  return f;
}

// Only the two intervals must be above 0. `new_every` and `late` may be zero, and ParseDurationMs
// has already refused negative values.
base::Result<LiveSettings> LiveFromMap(const SettingsMap& m) {
  LiveSettings l;
  KeyReader r(m, "live");
  if (auto v = r.Get("cluster")) l.cluster = *v;
  if (auto v = r.Get("account")) {
    SIM_TRY(l.account, ParseInt<int64_t>("account", *v));
  }
  if (auto v = r.Get("seed")) {
    SIM_TRY(l.seed, ParseInt<uint64_t>("seed", *v));
  }
  if (auto v = r.Get("interval")) {
    SIM_TRY(l.interval, ParseDurationKey("interval", *v));
  }
  if (auto v = r.Get("text_interval")) {
    SIM_TRY(l.text_interval, ParseDurationKey("text_interval", *v));
  }
  if (auto v = r.Get("new_every")) {
    SIM_TRY(l.new_every, ParseDurationKey("new_every", *v));
  }
  if (auto v = r.Get("late")) {
    SIM_TRY(l.late, ParseDurationKey("late", *v));
  }
  if (auto f = r.Finish(); !f) return base::Fail(f.error());
  if (l.cluster.empty()) return base::Failf("live: cluster is required");
  // Below a millisecond the writer would do nothing but write.
  if (l.interval.count() <= 0 || l.text_interval.count() <= 0) return base::Failf("live: intervals must be above 0");
  return l;
}

// This and the three functions after it read the key=value notation and pass the map on to the
// reader that JSON settings use too, so both notations obey the same rules.
base::Result<ClusterSettings> ParseClusterSpec(std::string_view text) {
  auto m = ParseSettingsPairs(text);
  if (!m) return base::Fail(m.error());
  return ClusterFromMap(*m);
}

base::Result<SeedSettings> ParseSeedSpec(std::string_view text) {
  auto m = ParseSettingsPairs(text);
  if (!m) return base::Fail(m.error());
  return SeedFromMap(*m);
}

base::Result<FaultRule> ParseFaultSpec(std::string_view text) {
  auto m = ParseSettingsPairs(text);
  if (!m) return base::Fail(m.error());
  return FaultFromMap(*m);
}

base::Result<LiveSettings> ParseLiveSpec(std::string_view text) {
  auto m = ParseSettingsPairs(text);
  if (!m) return base::Fail(m.error());
  return LiveFromMap(*m);
}

namespace {

// One JSON object of scalars and arrays of scalars as a SettingsMap: arrays
// become comma-separated text.
base::Result<SettingsMap> ObjectToMap(simdjson::dom::element el, std::string_view what) {
  // `what` names the kind of entry in the error messages. Values are turned into the text a person
  // would write in key=value form, so the readers need not know where the map came from.
  simdjson::dom::object obj;
  if (el.get(obj)) return base::Failf("{}: each entry must be a JSON object", what);
  SettingsMap m;
  // Gives nothing for null, objects and arrays, which the callers below report as an error. Arrays
  // inside arrays are refused in this way.
  auto scalar = [](simdjson::dom::element v) -> std::optional<std::string> {
    switch (v.type()) {
      case simdjson::dom::element_type::STRING:
        return std::string(v.get_string().value());
      case simdjson::dom::element_type::INT64:
        return std::to_string(v.get_int64().value());
      // simdjson uses this type for whole numbers too large for int64_t, such as a seed from the
      // upper half of uint64_t.
      case simdjson::dom::element_type::UINT64:
        return std::to_string(v.get_uint64().value());
      case simdjson::dom::element_type::DOUBLE: {
        // The stream's default format drops a zero fraction, so 2.0 becomes "2" and also suits a
        // key that takes whole numbers.
        std::ostringstream os;
        os << v.get_double().value();
        return os.str();
      }
      case simdjson::dom::element_type::BOOL:
        return v.get_bool().value() ? "true" : "false";
      default:
        return std::nullopt;
    }
  };
  for (auto field : obj) {
    std::string key(field.key);
    // [60, 300] becomes "60,300", the form ParseIntList splits again. An empty array becomes an
    // empty text and so an empty list.
    if (field.value.type() == simdjson::dom::element_type::ARRAY) {
      std::string joined;
      simdjson::dom::array items;
      if (field.value.get(items)) return base::Failf("{}: \"{}\" must be an array", what, key);
      for (auto item : items) {
        auto s = scalar(item);
        if (!s) return base::Failf("{}: \"{}\" must hold scalars", what, key);
        if (!joined.empty()) joined += ',';
        joined += *s;
      }
      // A member that appears twice in the object takes its last value, whereas ParseSettingsPairs
      // refuses a repeated key.
      m[key] = joined;
    } else {
      auto s = scalar(field.value);
      if (!s) return base::Failf("{}: \"{}\" must be a scalar or an array", what, key);
      m[key] = *s;
    }
  }
  return m;
}

}  // namespace

// The map holds copies of all keys and values, so it stays valid after the parser and its document
// are gone.
base::Result<SettingsMap> SettingsMapFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return base::Failf("invalid JSON: {}", simdjson::error_message(err));
  }
  return ObjectToMap(root, "settings");
}

// Reads the members in document order and stops at the first error, so nothing is returned for a
// document that is only partly valid. Whether a seed, fault or live entry names a cluster that
// exists is not checked here.
base::Result<SimSettings> ParseSettingsJSON(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return base::Failf("settings: invalid JSON: {}", simdjson::error_message(err));
  }
  simdjson::dom::object obj;
  if (root.get(obj)) return base::Failf("settings: the document must be a JSON object");
  SimSettings s;
  for (auto field : obj) {
    std::string_view key = field.key;
    if (key == "clusters" || key == "seeds" || key == "faults" || key == "live") {
      simdjson::dom::array arr;
      if (field.value.get(arr)) return base::Failf("settings: \"{}\" must be an array", key);
      for (auto item : arr) {
        // The member's name is passed along, so an error about an entry's shape says which list it
        // came from.
        auto m = ObjectToMap(item, key);
        if (!m) return base::Fail(m.error());
        if (key == "clusters") {
          auto c = ClusterFromMap(*m);
          if (!c) return base::Fail(c.error());
          s.clusters.push_back(std::move(*c));
        } else if (key == "seeds") {
          auto c = SeedFromMap(*m);
          if (!c) return base::Fail(c.error());
          s.seeds.push_back(std::move(*c));
        } else if (key == "faults") {
          auto c = FaultFromMap(*m);
          if (!c) return base::Fail(c.error());
          s.faults.push_back(std::move(*c));
        } else {
          auto c = LiveFromMap(*m);
          if (!c) return base::Fail(c.error());
          s.live.push_back(std::move(*c));
        }
      }
    } else if (key == "duration") {
      // Has to be JSON text, so a bare number is refused: it would carry no unit.
      std::string_view d;
      if (field.value.get(d)) return base::Failf("settings: \"duration\" must be a text such as \"30s\"");
      auto ms = ParseDurationMs(d);
      if (!ms) return base::Fail(ms.error());
      s.duration = *ms;
    } else if (key == "nodes_file") {
      std::string_view p;
      if (field.value.get(p)) return base::Failf("settings: \"nodes_file\" must be a text");
      s.nodes_file = std::string(p);
    } else {
      // Unknown members are errors at the top level just as unknown keys are inside an entry.
      return base::Failf("settings: unknown member \"{}\"", key);
    }
  }
  return s;
}

// A file that cannot be opened is reported apart from one that cannot be parsed. Errors from
// parsing are wrapped, which puts the path in front of the original message.
base::Result<SimSettings> LoadSettingsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("cannot read settings file {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto s = ParseSettingsJSON(ss.str());
  if (!s) return base::Fail(base::Error::Wrap(fmt::format("settings file {}: ", path), s.error()));
  return s;
}

}  // namespace sim
