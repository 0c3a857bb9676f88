// End-to-end figures of the migration, each against substitute clusters
// started for it on 127.0.0.1:
//
//   migration  2,000 numeric metrics (a day of one-minute samples, three
//              rollup periods) and 200 text metrics, on loopback and with
//              2 ms reply latency: metrics and megabytes per second, CPU per
//              metric of the tool and of quarnelsim, and the ratio to a
//              replay shaped like the tool of the requests it sent in a first
//              recorded run (a connection per request, a metric's rollup
//              reads then writes side by side, N metrics in flight).
//   latency    10 ms and 2 ms reply latency, an account of every kind:
//              --concurrency 16 against 1 and against --proc-count 4.
//   memory     one metric of 3,000,000 raw samples: the tool's peak resident
//              set against the size of the metric's raw reply.
//   load       an account of 20,000 metrics of every kind, split over four
//              processes: wall time and each process's peak memory, then
//              quarnelverify over the whole account; then one process with
//              --concurrency 16.
//   rate       --max-write-rate: a run limited to what makes it last about
//              30 s, and the bytes the destination received per second of
//              the run as a ratio to the limit.
//   transport  plain and TLS, a new connection per request and
//              --reuse-connections, loopback and 2 ms latency (each new
//              connection also waiting its connect and TLS handshake round
//              trips), 1 and 16 metrics in flight: the tool's CPU per 1,000
//              metrics beside the tool-shaped replay with the same
//              connection policy; TLS with reuse through HTTP/2 fronts
//              against kept HTTP/1.1 connections; and the sender's CPU per
//              TLS connection with the system's authorities against a CA
//              file.
//   checkpoint --concurrency 16 with and without --checkpoint: wall time.
//   catchup    the demo-sized and the load account: a catch-up pass after 1 %
//              new raw samples against the bulk pass (bytes written, wall
//              time), and which requests take the catch-up's time.
//   observed   1,000 numeric and 100 text metrics on loopback: the tool's CPU
//              per 1,000 metrics with --report and --metrics-listen against
//              the same run without them.
//
// Usage: bench_migrate [migration] [latency] [memory] [load] [rate]
// [transport] [checkpoint] [catchup] [observed] (default: all). Environment
// variables (bench/README.md): BENCH_ROUNDS (timed rounds,
// default 2; the best round of each side counts), BENCH_MIGRATION_NUMERIC,
// BENCH_CONCURRENCY, BENCH_LATENCIES, BENCH_LATENCY_METRICS,
// BENCH_LATENCY_MS, BENCH_LATENCY_CONCURRENCY, BENCH_LOAD_CONCURRENCY,
// BENCH_RATE_SECONDS (the length of the limited run, default 30),
// BENCH_TRANSPORT_NUMERIC, BENCH_TRANSPORT_TEXT, BENCH_TRANSPORT_ROUNDS,
// BENCH_TRANSPORT_CONCURRENCY, BENCH_TRANSPORT_LATENCIES, BENCH_TRANSPORT_TRUST_REQUESTS,
// BENCH_CHECKPOINT_NUMERIC, BENCH_CATCHUP_ACCOUNTS (catchup: "demo", "load"
// or both, the default), BENCH_OBSERVED_NUMERIC.
#include <fcntl.h>
#include <signal.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drovelkit/http.h"
#include "sim/request_log.h"
#include "sim/settings.h"
#include "tests/e2e/fronted.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/tls_certs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A child process whose output goes to files, waited for with its resource
// usage.
struct Child {
  pid_t pid = -1;
  std::string out_file, err_file;
  Clock::time_point started;
  // After Wait:
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
  double cpu = 0;  // user + system seconds
};

// A spawned child shares this process's memory until it runs its program,
// and the kernel then counts this process's peak resident set as the
// child's own: give back what was freed and forget that peak first, so that
// a child's peak is its own (the benchmark holds recorded requests of
// hundreds of megabytes at times).
void ForgetOwnPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

Child Start(const std::string& program, const std::vector<std::string>& args, const std::string& log_prefix) {
  Child c;
  c.out_file = log_prefix + ".out";
  c.err_file = log_prefix + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, c.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, c.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ForgetOwnPeak();
  c.started = Clock::now();
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// User and system CPU seconds of a resource usage record.
double CPUSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Wait(Child& c) {
  if (c.pid < 0) return;
  int status = 0;
  rusage usage{};
  while (wait4(c.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  c.seconds = Seconds(Clock::now() - c.started);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.max_rss_kb = usage.ru_maxrss;
  c.cpu = CPUSeconds(usage);
}

Child RunToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& log_prefix) {
  Child c = Start(program, args, log_prefix);
  Wait(c);
  return c;
}

// The quarnelsim processes running now, by process id, so that a benchmark
// that stops early stops them too (an exit runs no destructor of a local).
std::mutex running_sims_mu;
std::set<pid_t> running_sims;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_migrate: %s\n", what.c_str());
  {
    std::lock_guard lock(running_sims_mu);
    for (pid_t pid : running_sims) ::kill(pid, SIGTERM);
  }
  std::exit(1);
}

void Check(const Child& c, const std::string& what) {
  if (c.status != 0) {
    Die(fmt::format("{} exited with status {}:\n{}{}", what, c.status, LastLine(Slurp(c.out_file)), Slurp(c.err_file)));
  }
}

// --- the bare transport -----------------------------------------------------

size_t Discard(char*, size_t size, size_t n, void* total) {
  *static_cast<uint64_t*>(total) += size * n;
  return size * n;
}

struct ReplayResult {
  double seconds = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t largest_get_reply = 0;
  int failures = 0;
  // Targets that some node answered with data, and those a node answered 404.
  std::set<std::string> found, not_found;
  // The reads every node answered 404: the client pauses 200 ms after its
  // pass over the candidates for each of them.
  size_t NothingAnywhere() const {
    size_t n = 0;
    for (const auto& t : not_found) n += found.contains(t) ? 0 : 1;
    return n;
  }
};

// Sends every request in order on one reused handle (connections kept
// alive), reading and dropping each reply; used to size replies.
ReplayResult SerialReplay(const std::vector<sim::LoggedRequest>& log, const std::map<std::string, std::string>& urls) {
  ReplayResult r;
  CURL* h = curl_easy_init();
  const auto start = Clock::now();
  for (const sim::LoggedRequest& q : log) {
    auto url = urls.find(q.cluster + " " + std::to_string(q.index));
    if (url == urls.end()) Die("recorded request for an unknown node");
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, (url->second + q.target).c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    uint64_t got = 0;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& [k, v] : q.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (q.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, q.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, q.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
    }
    if (curl_easy_perform(h) != CURLE_OK) ++r.failures;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (q.method == "GET") (status == 404 ? r.not_found : r.found).insert(q.target);
    curl_slist_free_all(headers);
    r.sent += q.body.size();
    r.received += got;
    if (q.method == "GET") r.largest_get_reply = std::max(r.largest_get_reply, got);
  }
  r.seconds = Seconds(Clock::now() - start);
  curl_easy_cleanup(h);
  return r;
}

// --- the replay shaped like the tool -------------------------------------------

// One recorded request ready to send on a connection of its own.
struct Prepared {
  std::string url;
  const sim::LoggedRequest* q = nullptr;
};

bool IsRollupRead(const sim::LoggedRequest& q) {
  if (q.method != "GET") return false;
  if (q.target.starts_with("/nntbs/")) return true;
  if (!q.target.starts_with("/raw/")) return false;
  // "/raw/<period>/..." is an NNT read.
  size_t i = 5;
  while (i < q.target.size() && q.target[i] >= '0' && q.target[i] <= '9') ++i;
  return i > 5 && i < q.target.size() && q.target[i] == '/';
}
bool IsRollupWrite(const sim::LoggedRequest& q) { return q.method == "POST" && q.target == "/nntbs"; }
bool IsSampleRead(const sim::LoggedRequest& q) {
  return q.method == "GET" && q.target.starts_with("/raw/") && !IsRollupRead(q);
}

// A metric's requests by stage: its sample reads and writes in order, its
// rollup reads side by side, then its rollup writes side by side, then the
// rest (the activity rebuild) in order.
struct MetricRequests {
  std::vector<Prepared> before, reads, writes, after;
};

struct ShapedLog {
  std::vector<Prepared> setup;  // topology, state, search: one at a time
  std::vector<MetricRequests> metrics;
  size_t requests = 0;
  uint64_t sent = 0;
};

// Cuts a recorded run of the tool (one metric at a time) into metrics: a
// metric begins with a sample read that follows any other request.
ShapedLog Shape(const std::vector<sim::LoggedRequest>& log, const std::map<std::string, std::string>& urls) {
  ShapedLog out;
  bool in_metric = false, last_was_sample_read = false;
  for (const sim::LoggedRequest& q : log) {
    auto url = urls.find(q.cluster + " " + std::to_string(q.index));
    if (url == urls.end()) Die("recorded request for an unknown node");
    Prepared p{url->second + q.target, &q};
    ++out.requests;
    out.sent += q.body.size();
    const bool sample_read = IsSampleRead(q);
    if (sample_read && !last_was_sample_read) {
      out.metrics.emplace_back();
      in_metric = true;
    }
    last_was_sample_read = sample_read;
    if (!in_metric) {
      out.setup.push_back(std::move(p));
      continue;
    }
    MetricRequests& m = out.metrics.back();
    if (IsRollupRead(q)) {
      m.reads.push_back(std::move(p));
    } else if (IsRollupWrite(q)) {
      m.writes.push_back(std::move(p));
    } else if (m.reads.empty() && m.writes.empty()) {
      m.before.push_back(std::move(p));
    } else {
      m.after.push_back(std::move(p));
    }
  }
  return out;
}

struct Transfer {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  uint64_t got = 0;
  bool kept = false;  // the thread's kept handle: not cleaned up after use
};

// How the replay connects, as the tool run it stands beside: a new
// connection per request (the default) or kept connections, and the trusted
// authority for https:// nodes. TLS sessions and resolved names are shared
// by every handle, as in the tool.
struct ReplayPolicy {
  bool reuse = false;
  std::string ca_file;
};
ReplayPolicy replay_policy;

CURLSH* ReplayShare() {
  static CURLSH* share = [] {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* s = curl_share_init();
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void*) { locks[d].lock(); });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void*) { locks[d].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// With reuse, the thread's handle for requests in order, and its multi
// handle (with its connections) for requests side by side.
struct KeptReplayHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~KeptReplayHandles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};
thread_local KeptReplayHandles kept_replay;

// A handle for one request, on a fresh connection that is closed after it
// as the tool sends every request by default, or with reuse on a kept one.
void Setup(Transfer& t, const Prepared& p, bool in_order = true) {
  const sim::LoggedRequest& q = *p.q;
  if (replay_policy.reuse && in_order) {
    if (kept_replay.easy == nullptr) kept_replay.easy = curl_easy_init();
    t.h = kept_replay.easy;
    t.kept = true;
    curl_easy_reset(t.h);
  } else {
    t.h = curl_easy_init();
  }
  curl_easy_setopt(t.h, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(t.h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(t.h, CURLOPT_FRESH_CONNECT, replay_policy.reuse ? 0L : 1L);
  curl_easy_setopt(t.h, CURLOPT_FORBID_REUSE, replay_policy.reuse ? 0L : 1L);
  curl_easy_setopt(t.h, CURLOPT_SHARE, ReplayShare());
  if (!replay_policy.ca_file.empty()) {
    curl_easy_setopt(t.h, CURLOPT_CAINFO, replay_policy.ca_file.c_str());
    curl_easy_setopt(t.h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(t.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(t.h, CURLOPT_WRITEDATA, &t.got);
  t.headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : q.headers) t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, t.headers);
  if (q.method == "GET") {
    curl_easy_setopt(t.h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(t.h, CURLOPT_CUSTOMREQUEST, q.method.c_str());
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDS, q.body.data());
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
  }
}

void Cleanup(Transfer& t) {
  curl_slist_free_all(t.headers);
  if (!t.kept) curl_easy_cleanup(t.h);
}

// Requests a replay sent again after a transfer error.
std::atomic<int> replay_resent{0};

// The first transfer error of a replay, for the message that stops it.
std::mutex first_failure_mu;
std::string first_failure;

void CountFailure(std::atomic<int>& failures, CURLcode code, const Prepared& p) {
  if (failures++ == 0) {
    std::lock_guard lock(first_failure_mu);
    first_failure = fmt::format("{} {}: {}", p.q->method, p.url, curl_easy_strerror(code));
  }
}

// Sends the requests one after the other; returns the bytes received and
// counts failures. Each request is tried `attempts` times: a transfer that
// fails is sent once more by default, as the tool would; only a second
// failure counts.
uint64_t InOrder(const std::vector<Prepared>& ps, std::atomic<int>& failures, int attempts = 2) {
  uint64_t got = 0;
  for (const Prepared& p : ps) {
    for (int attempt = 1;; ++attempt) {
      Transfer t;
      Setup(t, p);
      const CURLcode code = curl_easy_perform(t.h);
      if (code == CURLE_OK) got += t.got;
      Cleanup(t);
      if (code == CURLE_OK) break;
      if (attempt >= attempts) {
        CountFailure(failures, code, p);
        break;
      }
      ++replay_resent;
    }
  }
  return got;
}

// Sends the requests side by side and waits for all.
uint64_t SideBySide(const std::vector<Prepared>& ps, std::atomic<int>& failures) {
  if (ps.size() <= 1) return InOrder(ps, failures);
  // With reuse the thread's multi handle stays, and so do its connections.
  CURLM* multi = nullptr;
  if (replay_policy.reuse) {
    if (kept_replay.multi == nullptr) kept_replay.multi = curl_multi_init();
    multi = kept_replay.multi;
  } else {
    multi = curl_multi_init();
  }
  std::vector<Transfer> ts(ps.size());
  for (size_t i = 0; i < ps.size(); ++i) {
    Setup(ts[i], ps[i], false);
    curl_multi_add_handle(multi, ts[i].h);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  } while (running > 0);
  int left = 0;
  std::vector<bool> failed(ts.size(), false);
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
    for (size_t i = 0; i < ts.size(); ++i) failed[i] = failed[i] || ts[i].h == msg->easy_handle;
  }
  uint64_t got = 0;
  std::vector<Prepared> again;
  for (size_t i = 0; i < ts.size(); ++i) {
    curl_multi_remove_handle(multi, ts[i].h);
    if (failed[i]) {
      again.push_back(ps[i]);
      ++replay_resent;
    } else {
      got += ts[i].got;
    }
    Cleanup(ts[i]);
  }
  if (!replay_policy.reuse) curl_multi_cleanup(multi);
  // Sent again one by one, once: two tries in all, as in order.
  for (const Prepared& p : again) got += InOrder({p}, failures, 1);
  return got;
}

// Replays a shaped log: the set-up in order, then the metrics, `in_flight`
// of them at a time taken from one queue in list order, each one's stages
// in order.
ReplayResult ShapedReplay(const ShapedLog& log, int in_flight) {
  ReplayResult r;
  std::atomic<int> failures{0};
  std::atomic<uint64_t> received{0};
  const auto start = Clock::now();
  received += InOrder(log.setup, failures);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < log.metrics.size(); i = next++) {
      const MetricRequests& m = log.metrics[i];
      uint64_t got = InOrder(m.before, failures);
      got += SideBySide(m.reads, failures);
      got += SideBySide(m.writes, failures);
      got += InOrder(m.after, failures);
      received += got;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < in_flight; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  r.seconds = Seconds(Clock::now() - start);
  r.sent = log.sent;
  r.received = received;
  r.failures = failures;
  return r;
}

void Control(const std::string& url, const std::string& body, const std::string& ca_file = "") {
  CURL* h = curl_easy_init();
  uint64_t ignored = 0;
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_URL, (url + "/_sim/record").c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  if (code != 200) Die("cannot switch request recording " + body);
}

// --- set-up -------------------------------------------------------------------

struct Workspace {
  std::string dir;
  Workspace() {
    char d[] = "/tmp/bench-migrate-XXXXXX";
    if (!mkdtemp(d)) Die("mkdtemp failed");
    dir = d;
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Names a running quarnelsim to Die for as long as it lives.
class RunningSim {
 public:
  explicit RunningSim(pid_t pid) : pid_(pid) {
    std::lock_guard lock(running_sims_mu);
    running_sims.insert(pid_);
  }
  RunningSim(RunningSim&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  RunningSim& operator=(RunningSim&& o) noexcept {
    if (this != &o) {
      LetGo();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~RunningSim() { LetGo(); }

 private:
  void LetGo() {
    if (pid_ < 0) return;
    std::lock_guard lock(running_sims_mu);
    running_sims.erase(std::exchange(pid_, -1));
  }

  pid_t pid_;
};

struct Clusters {
  std::unique_ptr<e2e::SimProcess> sim;
  std::optional<RunningSim> running;  // let go before the process is stopped
  std::string src, dest;
  std::map<std::string, std::string> urls;  // "<cluster> <index>" -> URL
};

// `latency`: a delay such as "2ms" added to every reply of every node of
// both clusters (clusters across a network), or empty. `cluster_extra` is
// added to both clusters' settings (" tls_cert=... tls_key=...").
Clusters StartClusters(const std::string& source_store, const std::string& seed, const std::string& record_file,
                       const std::string& latency = "", const std::string& cluster_extra = "") {
  std::vector<std::string> args = {"--duration", "60m",
                                   "--cluster",  "name=source store=" + source_store + " nodes=3" + cluster_extra,
                                   "--cluster",  "name=dest store=nntbs nodes=3" + cluster_extra,
                                   "--seed",     seed};
  for (const char* cluster : {"source", "dest"}) {
    if (latency.empty()) break;
    args.push_back("--fault");
    args.push_back(fmt::format("kind=latency cluster={} latency={}", cluster, latency));
  }
  if (!record_file.empty()) {
    args.push_back("--record");
    args.push_back(record_file);
  }
  Clusters c;
  c.sim = std::make_unique<e2e::SimProcess>(args);
  if (!c.sim->ok()) Die("quarnelsim: " + c.sim->error());
  c.running.emplace(c.sim->pid());
  c.src = c.sim->url("source");
  c.dest = c.sim->url("dest");
  for (const auto& n : c.sim->nodes()) c.urls[n.cluster + " " + std::to_string(n.index)] = n.url;
  return c;
}

std::vector<std::string> ToolArgs(const Clusters& c, int account) {
  return {"--src", c.src, "--src-id", std::to_string(account), "--dest", c.dest};
}

// CPU seconds (user + system) this process has used so far.
double OwnCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CPUSeconds(u);
}

// CPU seconds (user + system) a running process has used so far.
double ProcessCPU(pid_t pid) {
  std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string MB(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// --- the sections ---------------------------------------------------------------

// Numbers from a comma-separated environment variable, or the default.
std::vector<int> EnvList(const char* name, std::vector<int> fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::vector<int> out;
  std::istringstream in(v);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out.empty() ? fallback : out;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// True when the tool takes --concurrency.
bool ToolHasConcurrency(const Workspace& ws) {
  Child help = RunToEnd(QUARNELMIGRATE_BIN, {"--help"}, ws.path("help"));
  return Slurp(help.out_file).find("--concurrency") != std::string::npos;
}

// One run of the whole account against fresh clusters: one process with
// `concurrency` metrics in flight, or `procs` processes splitting it.
struct AccountRun {
  double wall = 0;
  long max_rss_kb = 0;  // the largest of the processes
  double cpu = 0;       // user + system seconds of the tool's processes
  double sim_cpu = 0;   // of quarnelsim meanwhile
  std::string summary;
};

AccountRun RunAccount(const Workspace& ws, const Clusters& c, int account, int concurrency, int procs,
                      const std::string& name) {
  AccountRun out;
  const double sim_before = ProcessCPU(c.sim->pid());
  const auto start = Clock::now();
  std::vector<Child> children;
  for (int i = 0; i < procs; ++i) {
    auto args = ToolArgs(c, account);
    if (procs > 1) args.insert(args.end(), {"--proc-count", std::to_string(procs), "--proc-num", std::to_string(i)});
    if (concurrency > 1) args.insert(args.end(), {"--concurrency", std::to_string(concurrency)});
    children.push_back(Start(QUARNELMIGRATE_BIN, args, ws.path(fmt::format("{}-{}", name, i))));
  }
  for (auto& ch : children) Wait(ch);
  out.wall = Seconds(Clock::now() - start);
  out.sim_cpu = ProcessCPU(c.sim->pid()) - sim_before;
  for (int i = 0; i < procs; ++i) {
    const Child& ch = children[static_cast<size_t>(i)];
    Check(ch, fmt::format("quarnelmigrate ({})", name));
    out.max_rss_kb = std::max(out.max_rss_kb, ch.max_rss_kb);
    out.cpu += ch.cpu;
    out.summary = LastLine(Slurp(ch.out_file));
  }
  return out;
}

// Clusters across a network: every reply of both clusters late by 10 ms
// (and 2 ms), an account of every kind of metric, rollup-only ones included;
// one process with --concurrency 16 against one metric at a time and against
// the four-process split.
void Latency(const Workspace& ws) {
  const int metrics = EnvInt("BENCH_LATENCY_METRICS", 400);
  const int rounds = EnvInt("BENCH_ROUNDS", 2);
  const std::vector<int> latencies = EnvList("BENCH_LATENCY_MS", {10, 2});
  const int wide = EnvInt("BENCH_LATENCY_CONCURRENCY", 16);
  // Of every 20 metrics: 14 numeric, 2 text, one each of histogram, numeric
  // with histogram, numeric with text, rollup-only.
  const int unit = std::max(1, metrics / 20);
  const std::string seed = fmt::format(
      "cluster=source account=5 seed=17 span=6h interval=1m numeric={} text={} histogram={} numeric_histogram={} "
      "numeric_text={} rollup_only={} checks={} special=false",
      14 * unit, 2 * unit, unit, unit, unit, unit, std::max(1, unit));
  int seeded = 20 * unit;
  const bool concurrent = ToolHasConcurrency(ws);
  if (!concurrent) std::printf("latency: this quarnelmigrate has no --concurrency; only the split is measured\n");
  for (int ms : latencies) {
    const std::string latency = fmt::format("{}ms", ms);
    struct Way {
      std::string name;
      int concurrency, procs;
      double best = 1e300;
      long rss = 0;
      double cpu = 0, sim_cpu = 0;  // of the best round
      std::string summary;
    };
    std::vector<Way> ways = {
        {"concurrency 1", 1, 1}, {fmt::format("concurrency {}", wide), wide, 1}, {"proc-count 4", 1, 4}};
    for (int i = 1; i <= rounds; ++i) {
      for (size_t k = 0; k < ways.size(); ++k) {
        // Rotate which way goes first from round to round.
        Way& w = ways[(k + static_cast<size_t>(i - 1)) % ways.size()];
        if (w.concurrency > 1 && !concurrent) continue;
        Clusters c = StartClusters("nntbs", seed, "", latency);
        for (const auto& l : c.sim->lines()) {
          // "seeded <cluster> <account> <metrics>"
          if (l.starts_with("seeded ")) seeded = std::atoi(l.substr(l.rfind(' ') + 1).c_str());
        }
        AccountRun r = RunAccount(ws, c, 5, w.concurrency, w.procs, "latency");
        if (r.wall < w.best) w.cpu = r.cpu, w.sim_cpu = r.sim_cpu;
        w.best = std::min(w.best, r.wall);
        w.rss = std::max(w.rss, r.max_rss_kb);
        w.summary = r.summary;
      }
    }
    for (const Way& w : ways) {
      if (w.best == 1e300) continue;
      std::printf(
          "latency %s: %s: %.2f s, %.1f metrics/s, peak resident set %s, CPU tool %.2f s + quarnelsim "
          "%.2f s (\"%s\")\n",
          latency.c_str(), w.name.c_str(), w.best, seeded / w.best, MB(static_cast<double>(w.rss) * 1024).c_str(),
          w.cpu, w.sim_cpu, w.summary.c_str());
    }
    // What the machine's cores allow at most: every core busy with the tool
    // or quarnelsim, at the CPU per metric that --concurrency run spent.
    if (const Way& w = ways[1]; concurrent && w.best < 1e300 && w.cpu + w.sim_cpu > 0) {
      const double cores = static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
      const double ceiling = cores * seeded / (w.cpu + w.sim_cpu);
      std::printf(
          "latency %s: %s reaches %.0f %% of what %.0f cores allow (%.1f metrics/s at %.2f ms of CPU per "
          "metric)\n",
          latency.c_str(), w.name.c_str(), 100.0 * (seeded / w.best) / ceiling, cores, ceiling,
          1000.0 * (w.cpu + w.sim_cpu) / seeded);
    }
    if (concurrent) {
      std::printf(
          "ratio latency %s: --concurrency %d vs --concurrency 1 metrics per second: %.2fx (target at least "
          "8x at 10 ms)\n",
          latency.c_str(), wide, ways[0].best / ways[1].best);
      std::printf("ratio latency %s: --concurrency %d vs --proc-count 4 metrics per second: %.2fx (target above 1x)\n",
                  latency.c_str(), wide, ways[2].best / ways[1].best);
    }
    std::fflush(stdout);
  }
}

void Migration(const Workspace& ws) {
  const int numeric = EnvInt("BENCH_MIGRATION_NUMERIC", 2000), text = numeric / 10;
  const std::string seed = fmt::format(
      "cluster=source account=1 seed=7 span=24h interval=1m numeric={} text={} histogram=0 "
      "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=50 special=false",
      numeric, text);
  const int metrics = numeric + text;

  // One run, one metric at a time, records what the tool sends.
  const std::string record = ws.path("requests");
  std::vector<sim::LoggedRequest> log;
  {
    Clusters c = StartClusters("nntbs", seed, record);
    Control(c.src, "start");
    Child first = RunToEnd(QUARNELMIGRATE_BIN, ToolArgs(c, 1), ws.path("migrate-0"));
    Control(c.src, "stop");
    Check(first, "quarnelmigrate");
    auto read = sim::ReadRequestLog(record);
    if (!read) Die(read.error().message());
    log = std::move(*read);
    std::filesystem::remove(record);
  }

  const int rounds = EnvInt("BENCH_ROUNDS", 2);
  // --concurrency above 1 needs a tool that has it.
  const std::vector<int> in_flight = EnvList("BENCH_CONCURRENCY", {1});
  std::vector<std::string> latencies = {"", "2ms"};
  if (const char* l = std::getenv("BENCH_LATENCIES")) {
    latencies.clear();
    std::istringstream in(l);
    for (std::string item; std::getline(in, item, ',');) latencies.push_back(item == "0" ? "" : item);
  }
  for (const std::string& latency : latencies) {
    const std::string where = latency.empty() ? "loopback" : latency + " latency";
    for (int n : in_flight) {
      double best_tool = 1e300, best_replay = 1e300, tool_cpu = 1e300, sim_cpu_tool = 1e300, sim_cpu_replay = 1e300;
      double replay_cpu = 1e300;  // this process's own, while it replays
      ReplayResult replay;
      size_t shaped_metrics = 0;
      std::string summary;
      for (int i = 1; i <= rounds; ++i) {
        // The tool first in odd rounds, the replay first in even ones; each
        // timed run writes into clusters of its own.
        for (int side = 0; side < 2; ++side) {
          const bool tool = (side == 0) == (i % 2 == 1);
          Clusters c = StartClusters("nntbs", seed, "", latency);
          const double sim_before = ProcessCPU(c.sim->pid());
          if (tool) {
            auto args = ToolArgs(c, 1);
            if (n > 1) args.insert(args.end(), {"--concurrency", std::to_string(n)});
            Child run = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path(fmt::format("migrate-{}", i)));
            Check(run, "quarnelmigrate");
            best_tool = std::min(best_tool, run.seconds);
            tool_cpu = std::min(tool_cpu, run.cpu);
            sim_cpu_tool = std::min(sim_cpu_tool, ProcessCPU(c.sim->pid()) - sim_before);
            summary = LastLine(Slurp(run.out_file));
          } else {
            ShapedLog shaped = Shape(log, c.urls);
            shaped_metrics = shaped.metrics.size();
            replay_resent = 0;
            const double own_before = OwnCPU();
            ReplayResult r = ShapedReplay(shaped, n);
            replay_cpu = std::min(replay_cpu, OwnCPU() - own_before);
            if (replay_resent > 0) {
              std::printf("migration (%s, %d in flight): the replay sent %d requests again after a transfer error\n",
                          where.c_str(), n, replay_resent.load());
            }
            if (r.failures > 0)
              Die(fmt::format("{} replayed requests failed, the first {}", r.failures, first_failure));
            best_replay = std::min(best_replay, r.seconds);
            sim_cpu_replay = std::min(sim_cpu_replay, ProcessCPU(c.sim->pid()) - sim_before);
            replay = r;
          }
        }
      }
      const double moved = static_cast<double>(replay.sent + replay.received);
      std::printf(
          "migration (%s, %d in flight): %d numeric + %d text metrics, %zu requests (%zu metrics replayed); "
          "tool \"%s\"\n",
          where.c_str(), n, numeric, text, log.size(), shaped_metrics, summary.c_str());
      std::printf(
          "migration (%s, %d in flight): tool %.2f s (%.0f metrics/s, %.1f MB/s moved), replay %.2f s; "
          "sent %s, received %s\n",
          where.c_str(), n, best_tool, metrics / best_tool, moved / 1e6 / best_tool, best_replay,
          MB(static_cast<double>(replay.sent)).c_str(), MB(static_cast<double>(replay.received)).c_str());
      std::printf(
          "migration (%s, %d in flight): CPU per 1,000 metrics: tool %.2f s (the replay %.2f s), quarnelsim "
          "%.2f s under the tool, %.2f s under the replay; quarnelsim / tool %.2fx\n",
          where.c_str(), n, tool_cpu * 1000 / metrics, replay_cpu * 1000 / metrics, sim_cpu_tool * 1000 / metrics,
          sim_cpu_replay * 1000 / metrics, sim_cpu_tool / tool_cpu);
      std::printf(
          "ratio migration vs tool-shaped replay (%s, %d in flight): %.2fx (tool %.2f s, reference %.2f s; "
          "target at least 0.95x)\n",
          where.c_str(), n, best_replay / best_tool, best_tool, best_replay);
      // When the two cores are full, wall time follows the CPU both
      // programs spend; and with quarnelsim's CPU no more than the tool's, the
      // ratio can be at most (replay + tool) / (2 x tool).
      std::printf(
          "migration (%s, %d in flight): CPU-bound, the ratio would be (replay + quarnelsim) / (tool + "
          "quarnelsim) = %.2fx; with quarnelsim's CPU equal to the tool's it could be at most %.2fx\n",
          where.c_str(), n, (replay_cpu + sim_cpu_replay) / (tool_cpu + sim_cpu_tool),
          (replay_cpu + tool_cpu) / (2 * tool_cpu));
      std::fflush(stdout);
    }
  }
}

// What trust costs per TLS connection: requests to a node whose certificate
// is refused after a full hand-shake (no session to resume), sent by the
// tool's own sender in this process, with the system's authorities and with
// a CA file (of another authority): CPU per request. Beside them the same
// requests sent by bare libcurl given the same trust, reading the files
// itself, as the tool's sender did before it read them once per process:
// curl keeps a store read from a CA file for its handle, but reads the
// system's bundle and directory again for every connection.
void TransportTrust(const std::string& seed, const testing_tls::CertSet& certs, const std::string& tls_extra) {
  const int requests = EnvInt("BENCH_TRANSPORT_TRUST_REQUESTS", 100);
  Clusters c = StartClusters("nntbs", seed, "", "", tls_extra);
  const std::string url = c.src + "/stats.json";
  // CPU seconds per request of `send`, after one request outside the count.
  auto perRequest = [&](const std::function<std::string()>& send) {
    const std::string first = send();
    if (first.find("certificate") == std::string::npos) Die("a request to an untrusted node: " + first);
    const double before = OwnCPU();
    for (int i = 0; i < requests; ++i) send();
    return (OwnCPU() - before) / requests;
  };
  auto tool = [&](const std::string& ca_file) {
    drovelkit::HTTPSettings s;
    s.tls.caFile = ca_file;
    auto client = drovelkit::newHTTPClient(s);
    return perRequest([&] {
      drovelkit::Request req;
      req.method = "GET";
      req.url = drovelkit::URL::Parse(url).value();
      auto r = client->Do(req);
      return r ? std::string("no error") : r.error().message();
    });
  };
  auto bare = [&](const std::string& ca_file) {
    CURL* h = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE];
    uint64_t ignored = 0;
    const double cpu = perRequest([&] {
      curl_easy_reset(h);
      errbuf[0] = '\0';
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
      if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
      curl_easy_perform(h);
      return std::string(errbuf);
    });
    curl_easy_cleanup(h);
    return cpu;
  };
  const double tool_system = tool(""), tool_file = tool(certs.otherCA());
  const double bare_system = bare(""), bare_file = bare(certs.otherCA());
  std::printf(
      "transport trust (TLS, refused after a full hand-shake, %d requests): tool's sender %.2f ms CPU per "
      "request with the system's authorities, %.2f ms with a CA file; bare libcurl reading the files itself "
      "%.2f ms and %.2f ms\n",
      requests, tool_system * 1e3, tool_file * 1e3, bare_system * 1e3, bare_file * 1e3);
  std::printf("ratio transport system trust / CA file CPU per request (tool's sender): %.2fx (target at most 1.2x)\n",
              tool_system / tool_file);
  std::printf(
      "ratio transport system trust / CA file CPU per request (bare libcurl, the files read by curl): %.2fx "
      "(reference: the sender before)\n",
      bare_system / bare_file);
  std::fflush(stdout);
}

struct TransportFigure {
  double tool_cpu = 1e300, replay_cpu = 1e300, sim_cpu = 1e300, wall = 1e300, replay_wall = 1e300;
};
// By TLS or not, latency, in flight, reused connections or not.
using TransportFigures = std::map<std::tuple<bool, std::string, int, bool>, TransportFigure>;

// The same account over TLS with --reuse-connections, the nodes behind
// fronts that speak HTTP/2 (nghttpx, one per node, the topology naming
// them): every task's requests to a node go as streams of one connection,
// or (DROVELKIT_HTTP2_STREAMS=off) one request at a time per connection.
// On loopback only; beside the TLS run with kept HTTP/1.1 connections
// straight to the nodes. The fronts' CPU is not the tool's and is not
// counted; no target.
void TransportHttp2(const Workspace& ws, const std::string& seed, const testing_tls::CertSet& certs,
                    const std::vector<int>& in_flight, int rounds, int metrics, const TransportFigures& direct) {
  for (int n : in_flight) {
    // Streams of shared connections, then one request at a time per
    // connection (as before the tool multiplexed).
    double cpu[2] = {1e300, 1e300}, wall[2] = {1e300, 1e300};
    for (int i = 1; i <= rounds; ++i) {
      for (int streams = 1; streams >= 0; --streams) {
        e2e::FrontedClusters clusters(
            certs, {"name=source store=nntbs nodes=3 threads=128", "name=dest store=nntbs nodes=3 threads=128"},
            {"--duration", "60m", "--seed", seed});
        if (!clusters.error().empty()) {
          std::printf("transport over HTTP/2 fronts: skipped (%s)\n", clusters.error().c_str());
          return;
        }
        RunningSim running(clusters.sim().pid());
        std::vector<std::string> tool = {"--src",
                                         clusters.url("source"),
                                         "--src-id",
                                         "6",
                                         "--dest",
                                         clusters.url("dest"),
                                         "--src-ca-file",
                                         certs.ca(),
                                         "--dest-ca-file",
                                         certs.ca(),
                                         "--reuse-connections"};
        if (n > 1) tool.insert(tool.end(), {"--concurrency", std::to_string(n)});
        if (streams == 0) setenv("DROVELKIT_HTTP2_STREAMS", "off", 1);
        Child run = RunToEnd(QUARNELMIGRATE_BIN, tool, ws.path("transport-h2"));
        unsetenv("DROVELKIT_HTTP2_STREAMS");
        Check(run, "quarnelmigrate");
        cpu[streams] = std::min(cpu[streams], run.cpu);
        wall[streams] = std::min(wall[streams], run.seconds);
      }
    }
    for (int streams = 1; streams >= 0; --streams) {
      std::printf(
          "transport (TLS through HTTP/2 fronts, loopback, %d in flight, reused connections, %s): tool CPU "
          "%.2f s per 1,000 metrics; %.1f metrics/s\n",
          n, streams ? "streams of a shared connection" : "a request per connection", cpu[streams] * 1000 / metrics,
          metrics / wall[streams]);
    }
    std::printf(
        "ratio transport HTTP/2 streams / HTTP/2 a request per connection tool CPU (loopback, %d in flight): "
        "%.2fx (no target)\n",
        n, cpu[1] / cpu[0]);
    auto it = direct.find({true, "", n, true});
    if (it != direct.end()) {
      std::printf(
          "ratio transport HTTP/2 streams / TLS kept HTTP/1.1 connections tool CPU (loopback, %d in flight): "
          "%.2fx (no target)\n",
          n, cpu[1] / it->second.tool_cpu);
    }
    std::fflush(stdout);
  }
}

// What each request and each connection costs: the tool's CPU per 1,000
// metrics over plain HTTP and TLS, with a new connection per request and
// with --reuse-connections, beside the tool-shaped replay of the same
// requests under the same connection policy. quarnelsim's CPU is printed
// for reference only. With a latency, a new connection also waits before it
// is served, as its round trips across a network would take: one (its TCP
// connect) over plain HTTP, two (connect, then a TLS 1.3 handshake) over
// TLS. The tool and the replay alike pay them on every fresh connection and
// once per kept one, which is what reusing connections saves.
void Transport(const Workspace& ws) {
  const int numeric = EnvInt("BENCH_TRANSPORT_NUMERIC", 430), text = EnvInt("BENCH_TRANSPORT_TEXT", 42);
  const int metrics = numeric + text;
  const int rounds = EnvInt("BENCH_TRANSPORT_ROUNDS", 1);
  const std::string seed = fmt::format(
      "cluster=source account=6 seed=19 span=12h interval=1m numeric={} text={} histogram=0 "
      "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=20 special=false",
      numeric, text);
  const std::vector<int> in_flight = EnvList("BENCH_TRANSPORT_CONCURRENCY", {1, 16});
  std::vector<std::string> latencies = {"", "2ms"};
  if (const char* l = std::getenv("BENCH_TRANSPORT_LATENCIES")) {
    latencies.clear();
    std::istringstream in(l);
    for (std::string item; std::getline(in, item, ',');) latencies.push_back(item == "0" ? "" : item);
  }
  testing_tls::CertSet certs;
  if (!certs.ok()) Die("certificates: " + certs.error());
  const bool reusable = [&] {
    Child help = RunToEnd(QUARNELMIGRATE_BIN, {"--help"}, ws.path("help-transport"));
    return Slurp(help.out_file).find("--reuse-connections") != std::string::npos;
  }();

  // By transport, latency, in flight, policy.
  TransportFigures got;
  for (const bool tls : {false, true}) {
    // quarnelsim serves each connection on a thread of its own, and an idle
    // kept connection holds its thread: enough threads that the replay's
    // kept connections (every worker keeps its own) never starve a new one.
    std::string extra = " threads=128";
    if (tls) extra += " tls_cert=" + certs.serverCert() + " tls_key=" + certs.serverKey();
    // One recorded run, one metric at a time, gives the replay its requests.
    const std::string record = ws.path("requests-transport");
    std::vector<sim::LoggedRequest> log;
    {
      Clusters c = StartClusters("nntbs", seed, record, "", extra);
      auto args = ToolArgs(c, 6);
      if (tls) args.insert(args.end(), {"--src-ca-file", certs.ca(), "--dest-ca-file", certs.ca()});
      Control(c.src, "start", tls ? certs.ca() : "");
      Child first = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("transport-0"));
      Control(c.src, "stop", tls ? certs.ca() : "");
      Check(first, "quarnelmigrate");
      auto read = sim::ReadRequestLog(record);
      if (!read) Die(read.error().message());
      log = std::move(*read);
      std::filesystem::remove(record);
    }
    for (const std::string& latency : latencies) {
      std::string far = extra;
      if (!latency.empty()) {
        auto trip = sim::ParseDurationMs(latency);
        if (!trip) Die("BENCH_TRANSPORT_LATENCIES: " + trip.error().message());
        far += fmt::format(" connect_latency={}ms", trip->count() * (tls ? 2 : 1));
      }
      for (int n : in_flight) {
        for (const bool reuse : {false, true}) {
          if (reuse && !reusable) continue;
          TransportFigure& f = got[{tls, latency, n, reuse}];
          for (int i = 1; i <= rounds; ++i) {
            for (int side = 0; side < 2; ++side) {
              const bool tool = (side == 0) == (i % 2 == 1);
              Clusters c = StartClusters("nntbs", seed, "", latency, far);
              const double sim_before = ProcessCPU(c.sim->pid());
              if (tool) {
                auto args = ToolArgs(c, 6);
                if (tls) args.insert(args.end(), {"--src-ca-file", certs.ca(), "--dest-ca-file", certs.ca()});
                if (n > 1) args.insert(args.end(), {"--concurrency", std::to_string(n)});
                if (reuse) args.push_back("--reuse-connections");
                Child run = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("transport"));
                Check(run, "quarnelmigrate");
                f.tool_cpu = std::min(f.tool_cpu, run.cpu);
                f.wall = std::min(f.wall, run.seconds);
                f.sim_cpu = std::min(f.sim_cpu, ProcessCPU(c.sim->pid()) - sim_before);
              } else {
                replay_policy = {reuse, tls ? certs.ca() : ""};
                ShapedLog shaped = Shape(log, c.urls);
                replay_resent = 0;
                const double own_before = OwnCPU();
                ReplayResult r = ShapedReplay(shaped, n);
                f.replay_cpu = std::min(f.replay_cpu, OwnCPU() - own_before);
                f.replay_wall = std::min(f.replay_wall, r.seconds);
                replay_policy = {};
                if (r.failures > 0)
                  Die(fmt::format("{} replayed requests failed, the first {}", r.failures, first_failure));
              }
            }
          }
          const std::string where = latency.empty() ? "loopback" : latency + " latency";
          std::printf(
              "transport (%s, %s, %d in flight, %s connections): tool CPU %.2f s per 1,000 metrics (replay "
              "%.2f s; quarnelsim %.2f s); %.1f metrics/s (replay %.1f)\n",
              tls ? "TLS" : "plain", where.c_str(), n, reuse ? "reused" : "fresh", f.tool_cpu * 1000 / metrics,
              f.replay_cpu * 1000 / metrics, f.sim_cpu * 1000 / metrics, metrics / f.wall, metrics / f.replay_wall);
          std::printf("ratio transport tool / replay CPU (%s, %s, %d in flight, %s): %.2fx (target at most 1.25x)\n",
                      tls ? "TLS" : "plain", where.c_str(), n, reuse ? "reused" : "fresh", f.tool_cpu / f.replay_cpu);
          std::fflush(stdout);
        }
      }
    }
  }
  TransportHttp2(ws, seed, certs, in_flight, rounds, metrics, got);
  TransportTrust(seed, certs, " tls_cert=" + certs.serverCert() + " tls_key=" + certs.serverKey());
  // The targets, each a ratio of two runs above.
  for (const std::string& latency : latencies) {
    const std::string where = latency.empty() ? "loopback" : latency + " latency";
    for (int n : in_flight) {
      auto cpu = [&](bool tls, bool reuse) {
        auto it = got.find({tls, latency, n, reuse});
        return it == got.end() ? 0.0 : it->second.tool_cpu;
      };
      std::printf("ratio transport TLS fresh / plain fresh tool CPU (%s, %d in flight): %.2fx (target at most 2x)\n",
                  where.c_str(), n, cpu(true, false) / cpu(false, false));
      if (!reusable) continue;
      std::printf("ratio transport TLS reused / plain fresh tool CPU (%s, %d in flight): %.2fx (target at most 1.2x)\n",
                  where.c_str(), n, cpu(true, true) / cpu(false, false));
      std::printf(
          "ratio transport TLS reused / TLS fresh tool CPU (%s, %d in flight): %.2fx (target at most 0.25x "
          "of the TLS run before sessions were shared)\n",
          where.c_str(), n, cpu(true, true) / cpu(true, false));
      std::printf(
          "ratio transport plain reused / plain fresh tool CPU (%s, %d in flight): %.2fx (target at most "
          "0.6x)\n",
          where.c_str(), n, cpu(false, true) / cpu(false, false));
      if (n == 1 && !latency.empty()) {
        for (const bool tls : {false, true}) {
          const double fresh = got[{tls, latency, n, false}].wall, reused = got[{tls, latency, n, true}].wall;
          std::printf(
              "ratio transport %s reused / fresh metrics per second (%s, 1 in flight): %.2fx (target at "
              "least %s)\n",
              tls ? "TLS" : "plain", where.c_str(), fresh / reused, tls ? "2x" : "1.3x");
        }
      }
    }
  }
  std::fflush(stdout);
}

// What --checkpoint costs a run with many metrics in flight: the same
// account into fresh clusters with and without it, wall time as a ratio.
void Checkpoint(const Workspace& ws) {
  const int numeric = EnvInt("BENCH_CHECKPOINT_NUMERIC", 2000);
  const int wide = EnvInt("BENCH_LOAD_CONCURRENCY", 16);
  const int rounds = EnvInt("BENCH_ROUNDS", 2);
  const std::string seed = fmt::format(
      "cluster=source account=8 seed=23 span=2h interval=1m numeric={} text={} histogram={} numeric_histogram=0 "
      "numeric_text=0 rollup_only={} checks=50 special=false",
      numeric, numeric / 10, numeric / 20, numeric / 20);
  double best[2] = {1e300, 1e300}, cpu[2] = {0, 0};
  std::string summary;
  for (int i = 1; i <= rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const int with = (side + i) % 2;  // alternate which goes first
      Clusters c = StartClusters("nntbs", seed, "");
      auto args = ToolArgs(c, 8);
      args.insert(args.end(), {"--concurrency", std::to_string(wide)});
      const std::string file = ws.path("checkpoint");
      std::filesystem::remove(file);
      if (with == 1) args.insert(args.end(), {"--checkpoint", file});
      Child run = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("checkpoint-run"));
      Check(run, "quarnelmigrate --checkpoint");
      if (run.seconds < best[with]) best[with] = run.seconds, cpu[with] = run.cpu;
      summary = LastLine(Slurp(run.out_file));
    }
  }
  std::printf(
      "checkpoint: --concurrency %d, \"%s\": %.2f s without --checkpoint (CPU %.2f s), %.2f s with it (CPU "
      "%.2f s)\n",
      wide, summary.c_str(), best[0], cpu[0], best[1], cpu[1]);
  std::printf(
      "ratio checkpoint wall time with / without --checkpoint (--concurrency %d): %.3fx (target at most "
      "1.05x)\n",
      wide, best[1] / best[0]);
  std::fflush(stdout);
}

// The cost of what a run tells the systems around it: the tool's CPU per
// 1,000 metrics with --report and --metrics-listen (every request observed,
// every metric reported) against the same run without them, each run into
// clusters of its own, in alternating order.
void Observed(const Workspace& ws) {
  const int numeric = EnvInt("BENCH_OBSERVED_NUMERIC", 1000), text = numeric / 10;
  const std::string seed = fmt::format(
      "cluster=source account=1 seed=7 span=24h interval=1m numeric={} text={} histogram=0 "
      "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=50 special=false",
      numeric, text);
  const int metrics = numeric + text;
  const int rounds = EnvInt("BENCH_ROUNDS", 2);
  double plain = 1e300, observed = 1e300;
  for (int i = 1; i <= rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool with = (side == 0) == (i % 2 == 1);
      Clusters c = StartClusters("nntbs", seed, "");
      auto args = ToolArgs(c, 1);
      if (with) {
        const std::string report = ws.path(fmt::format("observed-{}.jsonl", i));
        args.insert(args.end(), {"--report", report, "--metrics-listen", "127.0.0.1:0"});
      }
      Child run = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path(fmt::format("observed-{}-{}", i, side)));
      Check(run, "quarnelmigrate");
      double& best = with ? observed : plain;
      best = std::min(best, run.cpu);
    }
  }
  std::printf(
      "observed: CPU per 1,000 metrics (%d numeric + %d text): tool %.3f s, with --report and "
      "--metrics-listen %.3f s\n",
      numeric, text, plain * 1000 / metrics, observed * 1000 / metrics);
  std::printf("ratio report and metrics vs none: %.3fx (tool CPU with / without; target at most 1.03x)\n",
              observed / plain);
}

void Memory(const Workspace& ws) {
  const std::string record = ws.path("requests-memory");
  // 3,000,000 one-second samples per metric.
  const auto seed = [](int account, int metrics) {
    return fmt::format(
        "cluster=source account={} seed=3 span=3000000s interval=1s numeric={} text=0 histogram=0 "
        "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=1 special=false",
        account, metrics);
  };
  Clusters c = StartClusters("nntbs", seed(2, 1), record);
  Control(c.src, "start");
  Child run = RunToEnd(QUARNELMIGRATE_BIN, ToolArgs(c, 2), ws.path("memory"));
  Control(c.src, "stop");
  Check(run, "quarnelmigrate");
  ReplayResult r;
  {
    auto log = sim::ReadRequestLog(record);
    if (!log) Die(log.error().message());
    // The raw reply is the largest the tool read.
    std::vector<sim::LoggedRequest> gets;
    for (auto& q : *log) {
      if (q.method == "GET") gets.push_back(std::move(q));
    }
    r = SerialReplay(gets, c.urls);
  }  // the recorded bodies are let go before the next tool starts
  const double rss = static_cast<double>(run.max_rss_kb) * 1024;
  const double reply = static_cast<double>(r.largest_get_reply);
  std::printf("memory: one metric of 3,000,000 raw samples: raw reply %s, tool peak resident set %s, %.2f s (\"%s\")\n",
              MB(reply).c_str(), MB(rss).c_str(), run.seconds, LastLine(Slurp(run.out_file)).c_str());
  std::printf("ratio peak memory / raw reply size: %.2fx (target at most 3x)\n", rss / reply);
  std::fflush(stdout);
  if (!ToolHasConcurrency(ws)) return;
  // The same metric with many in flight: the workers that find nothing to
  // take must cost nothing.
  const int wide = EnvInt("BENCH_LOAD_CONCURRENCY", 16);
  auto args = ToolArgs(c, 2);
  args.insert(args.end(), {"--concurrency", std::to_string(wide)});
  Child one = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("memory-wide"));
  Check(one, "quarnelmigrate --concurrency");
  const double rss_one = static_cast<double>(one.max_rss_kb) * 1024;
  std::printf("memory: the same metric with --concurrency %d: peak resident set %s, %.2f s (\"%s\")\n", wide,
              MB(rss_one).c_str(), one.seconds, LastLine(Slurp(one.out_file)).c_str());
  std::printf("ratio peak memory / raw reply size (--concurrency %d): %.2fx (target at most 3x)\n", wide,
              rss_one / reply);
  std::fflush(stdout);
  // Several metrics that large in flight together: each holds its own reply
  // and batch, so the bound holds per large metric in flight.
  const int large = EnvInt("BENCH_MEMORY_LARGE", 4);
  c = Clusters();
  c = StartClusters("nntbs", seed(4, large), "");
  args = ToolArgs(c, 4);
  args.insert(args.end(), {"--concurrency", std::to_string(wide)});
  Child many = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("memory-many"));
  Check(many, "quarnelmigrate --concurrency (several large metrics)");
  const double rss_many = static_cast<double>(many.max_rss_kb) * 1024;
  std::printf("memory: %d such metrics with --concurrency %d: peak resident set %s, %.2f s (\"%s\")\n", large, wide,
              MB(rss_many).c_str(), many.seconds, LastLine(Slurp(many.out_file)).c_str());
  std::printf("ratio peak memory / (raw reply size x %d metrics in flight): %.2fx (target at most 3x)\n", large,
              rss_many / (reply * large));
}

void Load(const Workspace& ws) {
  const int procs = 4;
  const std::string seed =
      "cluster=source account=3 seed=11 span=6h interval=1m numeric=14000 text=2000 histogram=1000 "
      "numeric_histogram=1000 numeric_text=1000 rollup_only=1000 checks=400 special=true";
  Clusters c = StartClusters("nnt", seed, "");
  std::string seeded;
  for (const auto& l : c.sim->lines()) {
    if (l.starts_with("seeded ")) seeded = l;
  }
  const auto start = Clock::now();
  std::vector<Child> children;
  for (int i = 0; i < procs; ++i) {
    auto args = ToolArgs(c, 3);
    args.insert(args.end(), {"--proc-count", std::to_string(procs), "--proc-num", std::to_string(i)});
    children.push_back(Start(QUARNELMIGRATE_BIN, args, ws.path(fmt::format("load-{}", i))));
  }
  for (auto& ch : children) Wait(ch);
  const double wall = Seconds(Clock::now() - start);
  for (int i = 0; i < procs; ++i) {
    const Child& ch = children[static_cast<size_t>(i)];
    Check(ch, fmt::format("quarnelmigrate --proc-num {}", i));
    std::printf("load: process %d: %.2f s, peak resident set %s, \"%s\"\n", i, ch.seconds,
                MB(static_cast<double>(ch.max_rss_kb) * 1024).c_str(), LastLine(Slurp(ch.out_file)).c_str());
  }
  Child verify = RunToEnd(QUARNELVERIFY_BIN, ToolArgs(c, 3), ws.path("verify"));
  Check(verify, "quarnelverify");
  std::printf("load: %s; %d processes in %.2f s wall; quarnelverify: no difference (%.2f s, \"%s\")\n", seeded.c_str(),
              procs, wall, verify.seconds, LastLine(Slurp(verify.out_file)).c_str());
  std::fflush(stdout);
  if (!ToolHasConcurrency(ws)) return;
  // The same account in one process, metrics in flight side by side, into
  // fresh clusters.
  const int wide = EnvInt("BENCH_LOAD_CONCURRENCY", 16);
  c = Clusters();
  c = StartClusters("nnt", seed, "");
  AccountRun one = RunAccount(ws, c, 3, wide, 1, "load-concurrent");
  Child verify_one = RunToEnd(QUARNELVERIFY_BIN, ToolArgs(c, 3), ws.path("verify-concurrent"));
  Check(verify_one, "quarnelverify");
  std::printf(
      "load: one process, --concurrency %d: %.2f s wall, peak resident set %s, \"%s\"; quarnelverify: no "
      "difference\n",
      wide, one.wall, MB(static_cast<double>(one.max_rss_kb) * 1024).c_str(), one.summary.c_str());
  std::printf("ratio load wall time --concurrency %d / --proc-count %d: %.2fx (target below 0.5x)\n", wide, procs,
              one.wall / wall);
}

// Bytes of the request bodies the destination received, from the
// `from`-th recorded request on.
uint64_t DestBodyBytes(const std::vector<sim::LoggedRequest>& log, size_t from) {
  uint64_t n = 0;
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].cluster == "dest") n += log[i].body.size();
  }
  return n;
}

void Rate(const Workspace& ws) {
  double seconds = 30;
  if (const char* s = std::getenv("BENCH_RATE_SECONDS")) seconds = std::max(1.0, std::atof(s));
  const std::string record = ws.path("requests-rate");
  Clusters c = StartClusters("nntbs",
                             "cluster=source account=4 seed=13 span=24h interval=1m numeric=400 text=40 histogram=0 "
                             "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=20 special=false",
                             record);
  // What the account costs to write, without a limit.
  Control(c.src, "start");
  Child free = RunToEnd(QUARNELMIGRATE_BIN, ToolArgs(c, 4), ws.path("rate-free"));
  Control(c.src, "stop");
  Check(free, "quarnelmigrate");
  auto first = sim::ReadRequestLog(record);
  if (!first) Die(first.error().message());
  const uint64_t bytes = DestBodyBytes(*first, 0);
  const uint64_t limit = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(bytes) / seconds));

  // The same again, limited; the log keeps growing in the same file.
  auto args = ToolArgs(c, 4);
  args.insert(args.end(), {"--max-write-rate", std::to_string(limit)});
  Control(c.src, "start");
  Child limited = RunToEnd(QUARNELMIGRATE_BIN, args, ws.path("rate-limited"));
  Control(c.src, "stop");
  Check(limited, "quarnelmigrate --max-write-rate");
  auto both = sim::ReadRequestLog(record);
  if (!both) Die(both.error().message());
  const uint64_t sent = DestBodyBytes(*both, first->size());
  const double achieved = static_cast<double>(sent) / limited.seconds;
  std::printf(
      "rate: limit %llu B/s; the destination received %s in %.2f s (%s in %.2f s without a limit): "
      "%.0f B/s (\"%s\")\n",
      static_cast<unsigned long long>(limit), MB(static_cast<double>(sent)).c_str(), limited.seconds,
      MB(static_cast<double>(bytes)).c_str(), free.seconds, achieved, LastLine(Slurp(limited.out_file)).c_str());
  std::printf("ratio achieved write rate / --max-write-rate: %.3fx (target 0.95 to 1.05)\n",
              achieved / static_cast<double>(limit));
}

// The bytes figure of a run's --report summary.
uint64_t ReportedBytes(const std::string& report) {
  const std::string line = LastLine(Slurp(report));
  const size_t at = line.find("\"bytes\":");
  if (!line.starts_with("{\"schema\":1,\"type\":\"summary\"") || at == std::string::npos) {
    Die("no summary in the report " + report);
  }
  return std::strtoull(line.c_str() + at + 8, nullptr, 10);
}

// A live account caught up: a bulk pass that ends 1 % of the seeded span
// before the data's end, then a catch-up pass from there (with the default
// overlap of 5 minutes) over what came after, at 1 and at 16 metrics in
// flight (BENCH_CATCHUP_CONCURRENCY). Bytes written and wall time of the
// catch-up against the bulk pass. Then where the catch-up's time goes: its
// recorded requests replayed class by class, one at a time, beside the bulk
// pass's replayed the same way; and the reads that found no data on any node,
// each of which costs the tool's client a 200 ms pause after its pass over
// the candidates.
void CatchUp(const Workspace& ws) {
  struct Account {
    const char* name;
    int id;
    const char* seed;
    int64_t span;
  };
  const Account accounts[] = {
      {"demo", 1,
       "cluster=source account=1 seed=1 end=now span=24h interval=1m numeric=160 text=40 histogram=20 "
       "numeric_histogram=20 numeric_text=20 rollup_only=20 checks=12 special=true",
       86400},
      {"load", 3,
       "cluster=source account=3 seed=11 end=now span=6h interval=1m numeric=14000 text=2000 histogram=1000 "
       "numeric_histogram=1000 numeric_text=1000 rollup_only=1000 checks=400 special=true",
       21600},
  };
  const char* only = std::getenv("BENCH_CATCHUP_ACCOUNTS");
  const std::vector<int> in_flight = EnvList("BENCH_CATCHUP_CONCURRENCY", {1, 16});
  for (const Account& a : accounts) {
    if (only && *only && std::string(only).find(a.name) == std::string::npos) continue;
    for (const int n : in_flight) {
      const std::string record = ws.path(fmt::format("requests-catchup-{}-{}", a.name, n));
      Clusters c = StartClusters("nnt", a.seed, record);
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      const std::string cut = std::to_string(now - a.span / 100);
      auto toolArgs = [&](std::initializer_list<std::string> more) {
        auto args = ToolArgs(c, a.id);
        if (n > 1) args.insert(args.end(), {"--concurrency", std::to_string(n)});
        args.insert(args.end(), more);
        return args;
      };

      const std::string bulkReport = ws.path(fmt::format("catchup-{}-bulk.jsonl", a.name));
      Control(c.src, "start");  // the requests are recorded while asked to
      Child bulk = RunToEnd(QUARNELMIGRATE_BIN, toolArgs({"--end-ts", cut, "--report", bulkReport}),
                            ws.path(fmt::format("catchup-{}-bulk", a.name)));
      Control(c.src, "stop");
      Check(bulk, "quarnelmigrate (bulk pass)");
      // Where the catch-up's requests begin in the log, for the one setting
      // whose requests are looked into below (the log holds every body).
      const bool analysed = n == in_flight.front();
      size_t bulkRequests = 0;
      if (analysed) {
        auto bulkLog = sim::ReadRequestLog(record);
        if (!bulkLog) Die(bulkLog.error().message());
        bulkRequests = bulkLog->size();
      }

      const std::string passReport = ws.path(fmt::format("catchup-{}-pass.jsonl", a.name));
      Control(c.src, "start");
      Child pass = RunToEnd(QUARNELMIGRATE_BIN, toolArgs({"--since", cut, "--report", passReport}),
                            ws.path(fmt::format("catchup-{}-pass", a.name)));
      Control(c.src, "stop");
      Check(pass, "quarnelmigrate --since");
      const double bulkBytes = static_cast<double>(ReportedBytes(bulkReport));
      const double passBytes = static_cast<double>(ReportedBytes(passReport));
      const std::string out = Slurp(pass.out_file);
      const size_t covered = out.find("catch-up pass covered");
      std::printf(
          "catch-up (%s, %d in flight): bulk pass %.2f s, %s; catch-up pass after 1%% new raw samples %.2f s, "
          "%s (\"%s\")\n",
          a.name, n, bulk.seconds, MB(bulkBytes).c_str(), pass.seconds, MB(passBytes).c_str(),
          covered == std::string::npos ? "" : LastLine(out).c_str());
      std::printf(
          "ratio catch-up / bulk pass (%s, %d in flight): bytes written %.3fx (target at most 0.10x), wall "
          "time %.3fx (target at most 0.15x)\n",
          a.name, n, passBytes / bulkBytes, pass.seconds / bulk.seconds);
      std::fflush(stdout);
      if (!analysed) continue;

      // Where the time goes, from one set of recorded requests.
      auto log = sim::ReadRequestLog(record);
      if (!log) Die(log.error().message());
      const std::vector<sim::LoggedRequest> bulkPart(log->begin(), log->begin() + static_cast<ptrdiff_t>(bulkRequests));
      const std::vector<sim::LoggedRequest> passPart(log->begin() + static_cast<ptrdiff_t>(bulkRequests), log->end());
      const std::pair<const char*, std::function<bool(const sim::LoggedRequest&)>> classes[] = {
          {"listing", [](const sim::LoggedRequest& q) { return q.target.starts_with("/find/"); }},
          {"raw reads",
           [](const sim::LoggedRequest& q) { return IsSampleRead(q) && !q.target.starts_with("/raw/text/"); }},
          {"text reads",
           [](const sim::LoggedRequest& q) { return q.method == "GET" && q.target.starts_with("/raw/text/"); }},
          {"rollup reads", IsRollupRead},
          {"writes and rebuilds", [](const sim::LoggedRequest& q) { return q.method == "POST"; }},
      };
      double total = 0, reads = 0;
      size_t nothing = 0;
      std::string shares;
      std::vector<std::pair<std::string, ReplayResult>> replayed;
      for (const auto& [name, in] : classes) {
        std::vector<sim::LoggedRequest> part;
        for (const auto& q : passPart) {
          if (in(q)) part.push_back(q);
        }
        ReplayResult r = SerialReplay(part, c.urls);
        total += r.seconds;
        if (std::string_view(name) != "writes and rebuilds") reads += r.seconds;
        nothing += r.NothingAnywhere();
        replayed.emplace_back(
            fmt::format("{} ({} requests, {} received)", name, part.size(), MB(static_cast<double>(r.received))), r);
      }
      for (const auto& [name, r] : replayed) {
        shares +=
            fmt::format("{}{} {:.0f}%", shares.empty() ? "" : ", ", name, total > 0 ? 100 * r.seconds / total : 0);
      }
      const ReplayResult bulkReplay = SerialReplay(bulkPart, c.urls);
      std::printf("catch-up (%s): its requests replayed by class, share of the time: %s\n", a.name, shares.c_str());
      std::printf(
          "catch-up (%s): %zu reads found no data on any node: at 1 in flight %.1f s of client pauses (200 ms "
          "each after a pass over every candidate), in both passes alike\n",
          a.name, nothing, 0.2 * static_cast<double>(nothing));
      std::printf(
          "ratio catch-up / bulk pass (%s), requests replayed one at a time: all %.3fx; the reads alone "
          "(listing, raw from the cut, text and every rollup period whole, which the interface asks of each "
          "active metric) %.3fx\n",
          a.name, total / bulkReplay.seconds, reads / bulkReplay.seconds);
      std::fflush(stdout);
    }
  }
}

}  // namespace

// --- adaptive concurrency --------------------------------------------------------

// A GET's body, or "" when it fails.
std::string Fetch(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(h) != CURLE_OK) body.clear();
  curl_easy_cleanup(h);
  return body;
}

// The sum of a numeric member over a JSON text (quarnelsim's node stats).
int64_t SumMember(const std::string& json, const std::string& name) {
  int64_t sum = 0;
  const std::string key = "\"" + name + "\":";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    sum += std::atoll(json.c_str() + at + key.size());
  }
  return sum;
}

struct AdaptiveRun {
  double wall = 0;
  int64_t migrated = 0;
  int64_t retries = 0;
  int64_t refused = 0;  // 503s the nodes answered
  bool failed = false;  // not status 0, or stopped at the deadline
  int cuts = 0;         // WARNING lines of cut limits
  std::string limits;   // the limits as the last status line showed them
  double rate() const { return wall > 0 ? static_cast<double>(migrated) / wall : 0; }
};

// One run into fresh clusters with `cluster_extra` (the capacity model),
// `setting` metrics in flight ("auto" or a number); `drop`, when given, is a
// capacity fault put on both clusters as the run starts. A run that has not
// ended by `deadline` seconds is stopped and counts as failed.
AdaptiveRun RunAdaptive(const Workspace& ws, const std::string& seed, int account, const std::string& cluster_extra,
                        const std::string& latency, const std::string& setting, const std::string& drop,
                        double deadline) {
  Clusters c = StartClusters("nntbs", seed, "", latency, cluster_extra);
  if (!drop.empty()) {
    for (const std::string& url : {c.src, c.dest}) {
      CURL* h = curl_easy_init();
      uint64_t ignored = 0;
      curl_easy_setopt(h, CURLOPT_URL, (url + "/_sim/faults").c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, drop.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
      long code = 0;
      if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_cleanup(h);
      if (code != 200) Die("cannot add the capacity fault " + drop);
    }
  }
  auto args = ToolArgs(c, account);
  // Plain status lines on standard error, the last one with the run's retries.
  args.insert(args.end(), {"--progress", "--concurrency", setting});
  const std::string name = fmt::format("adaptive-{}", setting);
  Child ch = Start(QUARNELMIGRATE_BIN, args, ws.path(name));
  AdaptiveRun out;
  int status = 0;
  rusage usage{};
  bool ended = false;
  while (!ended) {
    const pid_t got = wait4(ch.pid, &status, WNOHANG, &usage);
    if (got == ch.pid) {
      ended = true;
    } else if (Seconds(Clock::now() - ch.started) > deadline) {
      ::kill(ch.pid, SIGKILL);
      while (wait4(ch.pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      out.failed = true;
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  out.wall = Seconds(Clock::now() - ch.started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.failed = true;
  for (const std::string& url : {c.src, c.dest}) out.refused += SumMember(Fetch(url + "/_sim/stats"), "refused");
  const std::string err = Slurp(ch.err_file);
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("WARNING: ") && l.find(" limit cut from ") != std::string::npos) ++out.cuts;
    if (const size_t at = l.find("| limit "); at != std::string::npos) {
      out.limits = l.substr(at + 2, l.find(" | ", at + 2) - at - 2);
    }
    // "done: 10 migrated, ..., 3 retries, ...", or a status line's
    // "| 3 retries |" (a run stopped at the deadline has no final line).
    if (l.starts_with("done: ")) out.migrated = std::atoll(l.c_str() + 6);
    if (const size_t r = l.find(" retries"); r != std::string::npos && r > 0) {
      out.retries = std::atoll(l.c_str() + l.rfind(' ', r - 1) + 1);
    }
  }
  return out;
}

std::string Describe(const AdaptiveRun& r) {
  return fmt::format("{:8.1f} metrics/s {:7.1f}s {:6} retries {:7} refused{}{}{}", r.rate(), r.wall, r.retries,
                     r.refused, r.failed ? "  FAILED" : "", r.cuts ? fmt::format("  {} cuts", r.cuts) : "",
                     r.limits.empty() ? "" : "  " + r.limits);
}

// --concurrency auto against nodes that serve a bounded number of requests
// at once (quarnelsim's capacity model): fixed settings from 1 to 64 and
// auto at a small and at a large capacity, then a capacity drop to a
// quarter half-way, then clusters 10 ms away with no bound.
void Adaptive(const Workspace& ws) {
  const int numeric = EnvInt("BENCH_ADAPTIVE_NUMERIC", 600), text = numeric / 10;
  const std::string seed = fmt::format(
      "cluster=source account=5 seed=29 span=6h interval=1m numeric={} text={} histogram=0 "
      "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=20 special=false",
      numeric, text);
  const double deadline = EnvInt("BENCH_ADAPTIVE_DEADLINE", 300);
  const std::vector<int> capacities = EnvList("BENCH_ADAPTIVE_CAPACITIES", {4, 32});
  const std::string service = std::getenv("BENCH_ADAPTIVE_SERVICE") ? std::getenv("BENCH_ADAPTIVE_SERVICE") : "5ms";
  const std::vector<int> fixed = EnvList("BENCH_ADAPTIVE_FIXED", {1, 2, 4, 8, 16, 32, 64});
  std::printf(
      "adaptive: %d metrics, 3 nodes a cluster, each serving `capacity` requests at once (%s each, slower "
      "past half the capacity), queue 4, then 503 with Retry-After 1\n",
      numeric + text, service.c_str());
  auto model = [&](int capacity) {
    return fmt::format(" capacity={} queue=4 retry_after=1 service_time={}", capacity, service);
  };
  double autoWallLarge = 0;
  for (int capacity : capacities) {
    double best = 0;
    int bestN = 0;
    int64_t retries64 = -1;
    for (int n : fixed) {
      AdaptiveRun r = RunAdaptive(ws, seed, 5, model(capacity), "", std::to_string(n), "", deadline);
      std::printf("  capacity %2d fixed %-4d %s\n", capacity, n, Describe(r).c_str());
      std::fflush(stdout);
      if (!r.failed && r.rate() > best) best = r.rate(), bestN = n;
      if (n == 64) retries64 = r.retries;
    }
    AdaptiveRun a = RunAdaptive(ws, seed, 5, model(capacity), "", "auto", "", deadline);
    std::printf("  capacity %2d auto       %s\n", capacity, Describe(a).c_str());
    std::printf("  capacity %2d: auto %.2fx the best fixed (%d; target >= 0.9x)", capacity,
                best > 0 ? a.rate() / best : 0, bestN);
    if (retries64 > 0) {
      std::printf(", %.1f%% of the retries of fixed 64 (target <= 10%% at the small capacity)",
                  100.0 * static_cast<double>(a.retries) / static_cast<double>(retries64));
    }
    std::printf("\n");
    std::fflush(stdout);
    autoWallLarge = a.wall;
  }
  // The drop: every node of both clusters down to a quarter of the largest
  // capacity from half-way through what auto took there, for as long again.
  const int capacity = capacities.back();
  const double half = std::max(1.0, autoWallLarge / 2);
  const std::string drop = fmt::format(R"({{"kind":"capacity","scale":0.25,"start":"{}ms","end":"{}ms"}})",
                                       static_cast<int64_t>(half * 1000), static_cast<int64_t>(half * 3000));
  for (const std::string setting : {"64", "16", "auto"}) {
    AdaptiveRun r = RunAdaptive(ws, seed, 5, model(capacity), "", setting, drop, deadline);
    std::printf("  capacity %2d dropping to a quarter from %.1fs to %.1fs, %-5s %s\n", capacity, half, 3 * half,
                setting.c_str(), Describe(r).c_str());
    std::fflush(stdout);
  }
  // Far away and unbounded: auto against the most in flight.
  AdaptiveRun wide = RunAdaptive(ws, seed, 5, "", "10ms", "64", "", deadline);
  AdaptiveRun a = RunAdaptive(ws, seed, 5, "", "10ms", "auto", "", deadline);
  std::printf("  10 ms latency, no capacity bound: fixed 64 %s\n", Describe(wide).c_str());
  std::printf("  10 ms latency, no capacity bound: auto     %s\n", Describe(a).c_str());
  std::printf("  10 ms latency: auto %.2fx fixed 64 (target >= 0.9x)\n", wide.rate() > 0 ? a.rate() / wide.rate() : 0);
}

int main(int argc, char** argv) {
  std::set<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') sections.insert(argv[i]);  // options meant for the other benchmarks are ignored
  }
  auto wanted = [&](const std::string& s) { return sections.empty() || sections.contains(s); };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Workspace ws;
  // Each section's lines appear as soon as it ends.
  if (wanted("migration")) Migration(ws), std::fflush(stdout);
  if (wanted("latency")) Latency(ws), std::fflush(stdout);
  if (wanted("memory")) Memory(ws), std::fflush(stdout);
  if (wanted("load")) Load(ws), std::fflush(stdout);
  if (wanted("rate")) Rate(ws), std::fflush(stdout);
  if (wanted("transport")) Transport(ws), std::fflush(stdout);
  if (wanted("checkpoint")) Checkpoint(ws), std::fflush(stdout);
  if (wanted("catchup")) CatchUp(ws), std::fflush(stdout);
  if (wanted("observed")) Observed(ws), std::fflush(stdout);
  if (wanted("adaptive")) Adaptive(ws), std::fflush(stdout);
  curl_global_cleanup();
  return 0;
}
