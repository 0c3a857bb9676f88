/*
 * Counts a run's work and its HTTP attempts as Prometheus series, and exports them through a page
 * that is scraped, through pushes to a gateway, or both. RunMetrics writes into one registry,
 * which the endpoint and the pusher share and read whenever they export. Listen addresses, push
 * URLs and grouping paths are checked or built by the free functions at the top. Work events take
 * a mutex, while the per-request path finds its series through atomic pointers. The share's size
 * has to be set before metrics finish, or the time estimate has no basis, and the last values
 * reach a gateway only when finish is called before destruction.
 */
#include "engine/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <sstream>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/base64.h"
#include "base/output.h"

namespace engine {

namespace {

bool validPort(std::string_view p) {
  // Five digits at most keep the number far from overflow: 99999 still parses and is then refused
  // by the range check. Port 0 passes.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end pointer must reach the end of the text, or "80x" would pass as 80.
  return ec == std::errc() && end == p.data() + p.size() && v <= 65535;
}

// Tells whether a value can stand in a URL path as it is. A slash would split it into two
// segments, and an empty value would leave no segment at all.
bool plainLabelValue(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string groupingPair(std::string_view name, std::string_view value) {
  if (plainLabelValue(value)) return fmt::format("/{}/{}", name, value);
  // The gateway's form for any other value: URL-safe base64 after "@base64".
  std::string b = base::Base64Encode(value);
  // '+' and '/' are the two base64 characters that differ in the URL-safe alphabet. The value
  // "a/b" becomes "YS9i", so a job of that name gives "/job@base64/YS9i".
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // An empty value encodes to nothing, so a lone "=" keeps the path segment from being empty.
  return fmt::format("/{}@base64/{}", name, b.empty() ? "=" : b);
}

// Why HOST:PORT cannot be listened on, as the system says it ("Address
// already in use"); empty when a socket binds there. The HTTP server the
// exposer runs reports only that it could not start.
std::string bindFailure(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = address.substr(0, colon);
  // getaddrinfo takes an IPv6 address without the brackets that set it apart from the port:
  // "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return ::gai_strerror(rc);
  std::string reason;
  // A name can resolve to several addresses; the first one that fails to bind or listen gives the
  // reason.
  for (addrinfo* a = found; a != nullptr && reason.empty(); a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    // A family this system has no sockets for says nothing about the address, so it is passed
    // over.
    if (fd < 0) continue;
    // Without SO_REUSEADDR, old connections still in TIME_WAIT could make a free port look taken.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The listen matters too: with SO_REUSEADDR some systems let two sockets bind one port and
    // refuse only the second listen. The errno text is taken before close, which may overwrite
    // errno.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) reason = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace

base::Result<std::string> metricsListenAddress(std::string_view text) {
  const auto bad = [&] {
    return base::Failf("invalid --metrics-listen address \"{}\": expected PORT, :PORT, HOST:PORT or [IPV6]:PORT",
                       std::string(text));
  };
  if (validPort(text)) return fmt::format("127.0.0.1:{}", text);
  // The last colon splits off the port, as an IPv6 host has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !validPort(text.substr(colon + 1))) return bad();
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return fmt::format("127.0.0.1:{}", text.substr(colon + 1));
  if (host.front() == '[') {
    // Fewer than three characters means "[]" or a lone bracket. What stands between the brackets
    // is left for the listener to judge.
    if (host.size() < 3 || host.back() != ']') return bad();
  } else if (host.find_first_of(":/[] ") != std::string_view::npos) {
    // A bare IPv6 address ends here: "::1:9100" splits into the host "::1", whose colons make it
    // ambiguous.
    return bad();
  }
  return std::string(text);
}

// Lets curl parse the URL, then adds stricter rules, because the result is a prefix to which the
// grouping path is appended as plain text.
base::Result<std::string> metricsPushURL(std::string_view text) {
  std::string url(text);
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  if (ok) ok = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
  // The scheme must be written out: curl would guess one for "host:9091".
  if (ok) ok = url.starts_with(std::string(scheme) + "://");
  // Freed only now, as the checks above read the scheme. Either pointer may still be null after a
  // failed step, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  // A query or fragment would swallow the path appended later.
  if (!ok || url.find_first_of("?# ") != std::string::npos) {
    return base::Failf("invalid --metrics-push URL \"{}\": expected http://HOST[:PORT][/PATH] or https://...", url);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The grouping path starts with a slash, which is why the push URL loses its trailing ones. Job
// "copy" and share "1/4" give "/metrics/job/copy/share@base64/MS80". The gateway wants the job
// first.
std::string pushGroupingPath(std::string_view job, std::string_view share) {
  return "/metrics" + groupingPair("job", job) + groupingPair("share", share);
}

// Complete before the constructor and destructor, which destroy the unique_ptrs.
struct RunMetrics::ClusterSeries {
  std::string cluster;
  prometheus::Counter* read = nullptr;
  prometheus::Counter* written = nullptr;
  // A slot stays null until the first attempt of its kind, so combinations that never occur are
  // not exported.
  std::array<std::atomic<prometheus::Counter*>, drovelkit::kEndpointCount * drovelkit::kAttemptOutcomeCount> requests{};
  std::array<std::atomic<prometheus::Histogram*>, drovelkit::kEndpointCount> durations{};
};

RunMetrics::RunMetrics(std::string_view program)
    : prefix_(program), registry_(std::make_shared<prometheus::Registry>()) {
  using prometheus::BuildCounter;
  using prometheus::BuildGauge;
  using prometheus::BuildHistogram;
  // Registers a family without any series; the registry owns it, so the raw pointers kept here are
  // good as long as the registry lives.
  auto counterFamily = [&](std::string_view name, std::string help) {
    return &BuildCounter().Name(fmt::format("{}_{}", prefix_, name)).Help(std::move(help)).Register(*registry_);
  };
  // Adding the empty label set creates the single series at once, so the gauge is exported as 0
  // before anything sets it.
  auto gauge = [&](std::string_view name, std::string help) {
    return &BuildGauge().Name(fmt::format("{}_{}", prefix_, name)).Help(std::move(help)).Register(*registry_).Add({});
  };
  done_ = counterFamily("metrics_done_total", "Metrics of the share completed, by the kinds of data they carry.");
  failed_ = counterFamily("metrics_failed_total", "Metrics that failed, by the kinds of data they carry.");
  skipped_ = counterFamily("metrics_skipped_total", "Metrics skipped (no numeric or text data), by kind.");
  readBytes_ = counterFamily("read_bytes_total", "Reply body bytes read from each cluster.");
  writtenBytes_ = counterFamily("written_bytes_total", "Request body bytes sent to each cluster.");
  requests_ = counterFamily("requests_total", "Requests to each cluster, by endpoint and outcome.");
  retries_ = counterFamily("retries_total", "Failed tries that were tried again, by kind (read or write).");
  requestSeconds_ = &BuildHistogram()
                         .Name(prefix_ + "_request_duration_seconds")
                         .Help("Duration of requests to each cluster, by endpoint.")
                         .Register(*registry_);
  inFlight_ = gauge("metrics_in_flight", "Metrics being worked on now.");
  share_ = gauge("share_metrics", "Metrics in this process's share of the list.");
  eta_ = gauge("eta_seconds", "Estimated seconds until the share is done (0 until a metric is done).");
  rateLimitWait_ =
      &counterFamily("rate_limit_wait_seconds_total", "Time spent waiting for the write rate limit.")->Add({});
  missingReplicas_ =
      &counterFamily("missing_replicas_total", "Copies that did not reach one of a metric's owners.")->Add({});
}

RunMetrics::~RunMetrics() = default;

prometheus::Counter& RunMetrics::counter(prometheus::Family<prometheus::Counter>* family, std::string_view kind) {
  // One map serves several families, so the key starts with the family's address; otherwise a kind
  // counted as both done and failed would share one counter. The returned reference outlives the
  // lock, since the family owns the counter.
  std::string key = fmt::format("{}\x1f{}", static_cast<const void*>(family), kind);
  std::lock_guard lock(mu_);
  if (auto it = counters_.find(key); it != counters_.end()) return *it->second;
  prometheus::Counter* made = &family->Add({{"kind", std::string(kind)}});
  counters_.emplace(std::move(key), made);
  return *made;
}

void RunMetrics::concurrencyLimit(std::string_view cluster, int limit, std::string_view reason, bool cut) {
  std::lock_guard lock(mu_);
  // These families are registered on the first call, so a run that never reports a limit does not
  // export them.
  if (concurrencyLimit_ == nullptr) {
    concurrencyLimit_ = &prometheus::BuildGauge()
                             .Name(prefix_ + "_concurrency_limit")
                             .Help("Metrics in flight each cluster takes now (--concurrency auto).")
                             .Register(*registry_);
    concurrencyReason_ = &prometheus::BuildGauge()
                              .Name(prefix_ + "_concurrency_limit_reason")
                              .Help("1 for the reason of the last change of each cluster's limit, 0 for the others.")
                              .Register(*registry_);
    concurrencyCuts_ = &prometheus::BuildCounter()
                            .Name(prefix_ + "_concurrency_cuts_total")
                            .Help("Cuts of each cluster's limit, by reason.")
                            .Register(*registry_);
  }
  const std::string c(cluster);
  concurrencyLimit_->Add({{"cluster", c}}).Set(limit);
  std::string& last = concurrencyLastReason_[c];
  // Clears the previous reason before the new one is set, so one reason per cluster is left at 1.
  // Going from "grew" to "503" sets "grew" to 0 and "503" to 1. On a cluster's first call the
  // stored reason is empty and there is nothing to clear.
  if (!last.empty() && last != reason) concurrencyReason_->Add({{"cluster", c}, {"reason", last}}).Set(0);
  last = std::string(reason);
  concurrencyReason_->Add({{"cluster", c}, {"reason", last}}).Set(1);
  if (cut) concurrencyCuts_->Add({{"cluster", c}, {"reason", last}}).Increment();
}

// Restarts the count and the clock from which metricFinished estimates the time left.
void RunMetrics::shareStarted(int64_t metrics) {
  std::lock_guard lock(mu_);
  shareSize_ = metrics;
  finished_ = 0;
  started_ = std::chrono::steady_clock::now();
  share_->Set(static_cast<double>(metrics));
}

// Each call needs one metricFinished to follow, or the gauge stays too high.
void RunMetrics::metricStarted() { inFlight_->Increment(); }

void RunMetrics::metricFinished(std::string_view kind, std::string_view outcome) {
  // An outcome other than "failed" or "skipped" counts as done.
  auto* family = outcome == "failed" ? failed_ : outcome == "skipped" ? skipped_ : done_;
  // counter() locks mu_ itself, so it has to be called before the lock below is taken.
  counter(family, kind).Increment();
  inFlight_->Decrement();
  std::lock_guard lock(mu_);
  ++finished_;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Held at zero in case more metrics finish than the share announced.
  const int64_t left = std::max<int64_t>(shareSize_ - finished_, 0);
  // Average time per finished metric, failed and skipped ones included, times those left: 10 of 40
  // after 30 s gives 30 / 10 * 30 = 90 s. The increment above keeps the divisor at 1 or more.
  eta_->Set(elapsed / static_cast<double>(finished_) * static_cast<double>(left));
}

drovelkit::RequestObserver RunMetrics::requestObserver(std::string_view cluster) {
  auto series = std::make_unique<ClusterSeries>();
  series->cluster = std::string(cluster);
  series->read = &readBytes_->Add({{"cluster", series->cluster}});
  series->written = &writtenBytes_->Add({{"cluster", series->cluster}});
  // The observer keeps this raw pointer. It stays good when clusters_ grows, because the vector
  // moves the unique_ptrs and not the series, but the observer must not be called once this
  // RunMetrics is gone.
  ClusterSeries* c = series.get();
  {
    std::lock_guard lock(mu_);
    clusters_.push_back(std::move(series));
  }
  return [this, c](const drovelkit::Attempt& a) { observe(*c, a); };
}

void RunMetrics::observe(ClusterSeries& c, const drovelkit::Attempt& a) {
  const auto e = static_cast<size_t>(a.endpoint);
  // The table is flat, one row of outcomes per endpoint: with 4 outcomes, outcome 1 of endpoint 2
  // would be slot 2 * 4 + 1 = 9. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished counter.
  std::atomic<prometheus::Counter*>& requestSlot =
      c.requests[e * drovelkit::kAttemptOutcomeCount + static_cast<size_t>(a.outcome)];
  prometheus::Counter* requests = requestSlot.load(std::memory_order_acquire);
  if (requests == nullptr) {
    // The family hands back the same series for the same labels, so two
    // threads that both get here store the same pointer.
    requests = &requests_->Add({{"cluster", c.cluster},
                                {"endpoint", std::string(drovelkit::EndpointTemplate(a.endpoint))},
                                {"outcome", std::string(drovelkit::AttemptOutcomeLabel(a.outcome))}});
    requestSlot.store(requests, std::memory_order_release);
  }
  prometheus::Histogram* duration = c.durations[e].load(std::memory_order_acquire);
  if (duration == nullptr) {
    // 1 ms to about 65 s, doubling.
    static const prometheus::Histogram::BucketBoundaries buckets = [] {
      prometheus::Histogram::BucketBoundaries b;
      // Gives 17 bounds, the last 0.001 * 2^16 = 65.536; slower requests fall in the histogram's
      // own +Inf bucket.
      for (double v = 0.001; v < 70; v *= 2) b.push_back(v);
      return b;
    }();
    duration = &requestSeconds_->Add(
        {{"cluster", c.cluster}, {"endpoint", std::string(drovelkit::EndpointTemplate(a.endpoint))}}, buckets);
    c.durations[e].store(duration, std::memory_order_release);
  }
  requests->Increment();
  duration->Observe(std::chrono::duration<double>(a.duration).count());
  if (a.bytesSent > 0) c.written->Increment(static_cast<double>(a.bytesSent));
  if (a.bytesReceived > 0) c.read->Increment(static_cast<double>(a.bytesReceived));
  if (a.rateLimitWait.count() > 0) rateLimitWait_->Increment(std::chrono::duration<double>(a.rateLimitWait).count());
}

void RunMetrics::retried(std::string_view kind) { counter(retries_, kind).Increment(); }

void RunMetrics::missingReplicas(int64_t copies) { missingReplicas_->Increment(static_cast<double>(copies)); }

// Starts the server first and looks for a reason only if that throws, so the probing socket never
// competes with the exposer for the port.
base::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::listen(const std::string& address,
                                                                       std::shared_ptr<prometheus::Registry> registry) {
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint());
  try {
    e->exposer_ = std::make_unique<prometheus::Exposer>(address, 1);
    e->exposer_->RegisterCollectable(registry);
    // Read back from the server, since an address with port 0 lets the system choose one.
    const std::vector<int> ports = e->exposer_->GetListeningPorts();
    if (!ports.empty()) e->port_ = ports.front();
  } catch (const std::exception& ex) {
    const std::string reason = bindFailure(address);
    return base::Failf("cannot serve metrics on {}: {}", address, reason.empty() ? ex.what() : reason);
  }
  // The exposer holds the registry only weakly, so this reference keeps it alive for scrapes.
  e->registry_ = std::move(registry);
  return e;
}

MetricsEndpoint::~MetricsEndpoint() = default;

MetricsPusher::MetricsPusher(std::string url, std::string groupingPath, std::shared_ptr<prometheus::Registry> registry,
                             std::chrono::nanoseconds interval)
    : target_(std::move(url) + groupingPath), registry_(std::move(registry)), interval_(interval) {
  // Started in the body, when the members that the loop uses are set up. With an interval of zero
  // or less there is no thread, and finish makes the only push.
  if (interval_ > std::chrono::nanoseconds::zero()) thread_ = std::thread([this] { loop(); });
}

MetricsPusher::~MetricsPusher() { stopLoop(); }

void MetricsPusher::stopLoop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the loop cannot check the flag, miss the notification and then
    // sleep a whole interval.
    stopping_ = true;
  }
  wake_.notify_all();
  // The lock is released by now, as the loop needs it to see the flag. A push under way is waited
  // for. After a first stop the thread is no longer joinable, so finish and then the destructor
  // can both call this.
  if (thread_.joinable()) thread_.join();
}

// Pushes at once and then again an interval after each push ends. The mutex is dropped during a
// push so that stopLoop can set the flag meanwhile. Only the first failure is reported.
void MetricsPusher::loop() {
  bool warned = false;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    // A gateway that is away for a while costs the run nothing but a warning.
    if (auto r = push(); !r && !warned) {
      base::WriteStderr(fmt::format("WARNING: {}\n", r.error().message()));
      warned = true;
    }
    lock.lock();
    // The predicate keeps a spurious wake-up from causing an early push, and ends the wait at once
    // on a stop.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

namespace {
// Without a callback curl prints the reply to standard output. Returning the full size tells it
// that all was taken; a smaller number would abort the transfer.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

base::Result<> MetricsPusher::push() {
  // One push at a time, with the registry collected inside the lock, so an older snapshot cannot
  // overtake a newer one.
  std::lock_guard one(pushMu_);
  std::ostringstream body;
  prometheus::TextSerializer().Serialize(body, registry_->Collect());
  const std::string text = body.str();

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Failf("cannot push metrics to {}: no HTTP handle", target_);
  // Replaces the form content type curl sends by default with POSTFIELDS.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; version=0.0.4");
  curl_easy_setopt(curl, CURLOPT_URL, target_.c_str());
  // PUT makes the gateway replace the whole group, where POST would leave metrics of other names
  // in place. The body still comes from POSTFIELDS.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  // curl keeps only the pointer, so text must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  // Keeps curl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A gateway that hangs must not hold the run's end.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Covers the whole request, connecting included, so it also bounds how long stopLoop waits for a
  // push.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Failf("cannot push metrics to {}: {}", target_, curl_easy_strerror(rc));
  // curl counts an HTTP error reply as a finished transfer, so the status needs its own check.
  if (status < 200 || status > 299) return base::Failf("cannot push metrics to {}: status {}", target_, status);
  return {};
}

// The loop is stopped first, so this push is the last one and carries the final values.
base::Result<> MetricsPusher::finish() {
  stopLoop();
  return push();
}

base::Result<MetricsExport> MetricsExport::start(std::string_view program, const MetricsSettings& settings) {
  MetricsExport e;
  // With neither export asked for, the result holds no metrics, endpoint or pusher.
  if (settings.listen.empty() && settings.pushURL.empty()) return e;
  e.metrics_ = std::make_shared<RunMetrics>(program);
  if (!settings.listen.empty()) {
    auto endpoint = MetricsEndpoint::listen(settings.listen, e.metrics_->registry());
    // An address that cannot be served fails the start, whereas a gateway that cannot be reached
    // only causes warnings later.
    if (!endpoint) return base::Fail(endpoint.error());
    e.endpoint_ = std::move(*endpoint);
  }
  if (!settings.pushURL.empty()) {
    e.pusher_ = std::make_unique<MetricsPusher>(settings.pushURL, pushGroupingPath(settings.job, settings.share),
                                                e.metrics_->registry(), settings.pushInterval);
  }
  return e;
}

MetricsExport::~MetricsExport() = default;

void MetricsExport::finish() {
  if (!pusher_) return;
  if (auto r = pusher_->finish(); !r) base::WriteStderr(fmt::format("WARNING: {}\n", r.error().message()));
  // Dropping the pusher makes a second call do nothing. The endpoint, if there is one, goes on
  // serving until this object is destroyed.
  pusher_.reset();
}

}  // namespace engine
