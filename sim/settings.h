// Settings of a substitute cluster process: the clusters it runs, the demo
// data it seeds into them and the faults it injects. Each kind can be written
// as one command-line argument of blank-separated key=value pairs
// ("name=source store=nnt nodes=3 numeric=60,300") or as one object of a JSON
// settings file with the same keys (lists as arrays or comma-separated text).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sim {

// How a cluster keeps its numeric rollups: as NNTBS blocks (its state has an
// "nntbs" section) or as NNT data served as NNT files (no "nntbs" section).
enum class StoreKind { kNNTBS, kNNT };

std::string_view StoreKindName(StoreKind kind);

// Bound of a node's capacity, queue and knee: every request in service or
// waiting holds one of the node's threads.
inline constexpr int kMaxCapacity = 1024;

struct ClusterSettings {
  std::string name = "cluster";
  int nodes = 3;
  // One weight per node, or one for all nodes.
  std::vector<uint16_t> weights = {32};
  // One side per node (0 none, 1 "a", 2 "b"); empty means no sides.
  std::vector<uint8_t> sides;
  int write_copies = 2;
  std::vector<uint64_t> numeric_rollups = {60, 300, 1800};
  std::vector<uint64_t> histogram_rollups = {60, 300, 1800};
  StoreKind store = StoreKind::kNNTBS;
  // One port per node; 0 (or a missing entry) takes an ephemeral port.
  std::vector<uint16_t> ports;
  // The port the topology names for each node, where clients reach it: that
  // of a front (a TLS terminator, a proxy) that passes its requests on to
  // the node's own port. 0 (or a missing entry) names the node's own port.
  std::vector<uint16_t> api_ports;
  // A raw write for a metric the node does not own is stored on the owners,
  // as a cluster forwards it; when false it is only counted as misdirected.
  bool forward_raw = true;
  // Worker threads per node.
  int threads = 16;
  // What a new connection costs before its first request is read: the
  // round trips of its connect (and TLS handshake) across a network. A kept
  // connection pays it once.
  std::chrono::milliseconds connect_latency{0};
  // Replies compressed with gzip for clients that accept it; otherwise (the
  // default) never compressed, which keeps large replies cheap to serve.
  bool gzip = false;
  // TLS: with a certificate and its key (PEM files) every node serves
  // https:// only. With a client CA as well, a client must show a
  // certificate signed by it.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  // Admission, per node: at most `capacity` requests in service at once (0:
  // no limit), up to `queue` more waiting in arrival order for a place, and
  // any further one refused at once with 503 and a Retry-After of
  // `retryAfter`. Past the capacity and the queue there are still `threads`
  // workers to refuse requests on, so the node has capacity + queue +
  // threads of them.
  int capacity = 0;
  int queue = 0;
  std::chrono::seconds retryAfter{1};
  // The time a request takes: admitted while n requests are in service (it
  // included), it is held serviceTime × max(1, n / knee) before it is
  // answered, as on a node whose work is shared by `knee` workers: up to the
  // knee requests do not slow each other, past it the node's throughput
  // stays at knee / serviceTime and each request takes longer. A knee of 0
  // is half the capacity in force (at least 1), or no slowing without a
  // capacity.
  std::chrono::milliseconds serviceTime{0};
  int knee = 0;
};

// Deterministic demo data for one account of one cluster. Counts are numbers
// of metrics of each kind; names with blanks, slashes, "..", non-ASCII text,
// stream tags and one name shared by two check UUIDs come on top when
// `special` is set. The key "metrics" sets the counts of the kinds in their
// proportions so that the account has that many metrics in all.
struct SeedSettings {
  std::string cluster;
  int64_t account = 1;
  uint64_t seed = 1;
  // End of the seeded data, whole seconds since the Unix epoch ("now" in
  // the settings: the time they are read); the data covers [end - span, end).
  int64_t end = 1704067200;  // 2024-01-01T00:00:00Z
  std::chrono::milliseconds span = std::chrono::hours(24);
  std::chrono::milliseconds interval = std::chrono::minutes(1);        // raw numeric samples
  std::chrono::milliseconds text_interval = std::chrono::minutes(30);  // text samples
  int numeric = 10;
  int text = 4;
  int histogram = 2;          // histogram only
  int numeric_histogram = 2;  // numeric and histogram
  int numeric_text = 2;       // numeric and text
  int rollup_only = 2;        // numeric rollups without raw samples
  int checks = 4;             // check UUIDs the metrics are spread over
  bool special = true;
  // Metrics "big.<n>" of raw numeric samples (and their rollups), each
  // `bigSamples` of them `bigInterval` apart up to `end`.
  int bigMetrics = 0;
  int64_t bigSamples = 100'000'000;
  std::chrono::milliseconds bigInterval = std::chrono::seconds(1);
  // Samples and rollups computed from the seed when read, or stored; none:
  // computed for an account of more than kStoredSeedMetrics metrics or with
  // big metrics, where storing them would take gigabytes.
  std::optional<bool> computed;
};

inline constexpr int64_t kStoredSeedMetrics = 20'000;

// The account's metric count: the counted kinds, the special names and the
// big metrics.
int64_t SeedMetricCount(const SeedSettings& s);
bool SeedComputed(const SeedSettings& s);

// What a fault does to the requests it matches.
enum class FaultKind {
  kDown,         // the node's port refuses connections (its data is kept)
  kStatus,       // reply with `status` and `body` instead of the real reply
  kLatency,      // wait `latency` before answering
  kRandom,       // with probability `rate`, reply with `status` and `body`
  kHang,         // accept the request and never answer
  kContentType,  // real reply with `content_type` as its media type
  kTruncate,     // real reply cut after `keep` bytes (the declared length kept)
  kUndercount,   // write replies report `by` records fewer than received
  kCorrupt,      // real reply's body cut at `offset` (no `bytes`) or `bytes`
                 // written over it from `offset`; the length sent matches
  kCapacity,     // the node's capacity is `capacity`, or its own times `scale`
};

std::string_view FaultKindName(FaultKind kind);

struct FaultRule {
  FaultKind kind = FaultKind::kStatus;
  std::string cluster;  // empty: every cluster
  std::string node;     // node index or node ID; empty or "*": every node
  std::string method;   // empty: every method
  std::string path;     // path prefix; empty: every path
  int64_t count = 0;    // answer only the first `count` matching requests; 0: all
  // Active from `start` to `end` after the rule is installed; no end: for ever.
  std::chrono::milliseconds start{0};
  std::optional<std::chrono::milliseconds> end;
  int status = 503;
  std::string body;
  std::chrono::milliseconds latency{0};
  double rate = 0;
  uint64_t seed = 1;
  std::string content_type = "text/plain";
  int64_t keep = 0;
  int64_t by = 1;
  int64_t offset = 0;
  std::string bytes;  // raw bytes (given as hex text)
  // Capacity rules: an absolute capacity, or a share (0 to 1) of the
  // cluster's, rounded up; a share of no limit is no limit. The lowest of
  // the rules in force holds.
  int capacity = 0;
  double scale = 0;
};

// A writer that keeps one account of a cluster live: every `interval` each
// metric holding raw numeric samples gets one more (its rollups extended as
// the cluster derives them), every `text_interval` each text metric one more
// text sample, and every `new_every` a new metric appears. Samples carry the
// wall clock's time, `late` behind it (samples that arrive late, or a writer
// whose clock lags).
struct LiveSettings {
  std::string cluster;
  int64_t account = 1;
  uint64_t seed = 1;
  std::chrono::milliseconds interval = std::chrono::seconds(1);
  std::chrono::milliseconds text_interval = std::chrono::seconds(10);
  std::chrono::milliseconds new_every{0};  // 0: no new metrics
  std::chrono::milliseconds late{0};
};

struct SimSettings {
  std::vector<ClusterSettings> clusters;
  std::vector<SeedSettings> seeds;
  std::vector<FaultRule> faults;
  std::vector<LiveSettings> live;
  std::optional<std::chrono::milliseconds> duration;
  std::string nodes_file;
  // Requests are recorded here while recording is on ("POST /_sim/record").
  std::string record_file;
};

// Key/value pairs of one settings object.
using SettingsMap = std::map<std::string, std::string>;

// Splits "k=v k2=\"v 2\"" into pairs; a value may be double-quoted.
base::Result<SettingsMap> ParseSettingsPairs(std::string_view text);

base::Result<ClusterSettings> ClusterFromMap(const SettingsMap& m);
base::Result<SeedSettings> SeedFromMap(const SettingsMap& m);
base::Result<FaultRule> FaultFromMap(const SettingsMap& m);
base::Result<LiveSettings> LiveFromMap(const SettingsMap& m);

// One JSON object of the same keys (lists as arrays or comma-separated).
base::Result<SettingsMap> SettingsMapFromJSON(std::string_view json);

base::Result<ClusterSettings> ParseClusterSpec(std::string_view text);
base::Result<SeedSettings> ParseSeedSpec(std::string_view text);
base::Result<FaultRule> ParseFaultSpec(std::string_view text);
base::Result<LiveSettings> ParseLiveSpec(std::string_view text);

// Reads a JSON settings file: {"clusters": [...], "seeds": [...],
// "faults": [...], "live": [...], "duration": "30s", "nodes_file": "..."},
// each entry an object with the keys of the command-line forms.
base::Result<SimSettings> LoadSettingsFile(const std::string& path);
// The same from JSON text.
base::Result<SimSettings> ParseSettingsJSON(std::string_view json);

// Checks a cluster's settings for consistency (node count, weights, sides,
// copies, periods, ports).
base::Result<> ValidateCluster(const ClusterSettings& c);

// "250ms", "1.5s", "2m", "1h30m", "0": a non-negative duration.
base::Result<std::chrono::milliseconds> ParseDurationMs(std::string_view text);

}  // namespace sim
