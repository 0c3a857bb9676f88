// The run's Prometheus metrics: one registry per run, served on /metrics
// while the run lasts (--metrics-listen) and pushed to a Pushgateway at an
// interval and once at the end (--metrics-push). The exposition is the
// client library's; this unit only names the families and feeds them.
//
// Every name starts with the program's name ("quarnelmigrate_...",
// "quarnelverify_..."); counters end in _total, units are seconds and bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "drovelkit/observer.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Exposer;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace engine {

// The address --metrics-listen serves on: "PORT" and ":PORT" mean loopback
// (127.0.0.1:PORT); "HOST:PORT" and "[V6]:PORT" are taken as given. Port 0
// picks a free port.
base::Result<std::string> metricsListenAddress(std::string_view text);

// The Pushgateway's base URL (--metrics-push): http or https, with a host; a
// path is kept (a gateway behind a prefix), a trailing slash dropped.
base::Result<std::string> metricsPushURL(std::string_view text);

// A grouping path for a Pushgateway: "/metrics/job/<job>/share/<share>",
// each value in the gateway's base64 form when it holds anything but
// letters, digits, "_", "-" and ".".
std::string pushGroupingPath(std::string_view job, std::string_view share);

class RunMetrics {
 public:
  explicit RunMetrics(std::string_view program);
  ~RunMetrics();
  RunMetrics(const RunMetrics&) = delete;
  RunMetrics& operator=(const RunMetrics&) = delete;

  std::shared_ptr<prometheus::Registry> registry() const { return registry_; }

  // The share's size; the ETA counts from here.
  void shareStarted(int64_t metrics);
  void metricStarted();
  // outcome: "done", "failed" or "skipped"; kind as metricKindLabel
  // (kinds.h) gives it.
  // A metric that started is done, failed or skipped once.
  void metricFinished(std::string_view kind, std::string_view outcome);

  // The observer for a cluster's client ("source" or "dest"): each attempt
  // counts its request, its duration, its bytes and its wait for the rate
  // limit. Each series is looked up once, on the first attempt that needs
  // it. The observer holds on to this object; it must not outlive it.
  drovelkit::RequestObserver requestObserver(std::string_view cluster);
  // A try that failed and is tried again: "read" or "write".
  void retried(std::string_view kind);
  // Copies that did not reach the metric's owners.
  void missingReplicas(int64_t copies);
  // A limit of --concurrency auto ("source" or "dest") is now `limit`, for
  // `reason` (LimitReasonLabel); `cut` when it went down. The series exist
  // only in runs that adapt.
  void concurrencyLimit(std::string_view cluster, int limit, std::string_view reason, bool cut);

 private:
  // The series of a family labelled by kind.
  prometheus::Counter& counter(prometheus::Family<prometheus::Counter>* family, std::string_view kind);

  // The series of one cluster's requests, each set on first use.
  struct ClusterSeries;
  void observe(ClusterSeries& c, const drovelkit::Attempt& a);

  std::string prefix_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* done_;
  prometheus::Family<prometheus::Counter>* failed_;
  prometheus::Family<prometheus::Counter>* skipped_;
  prometheus::Family<prometheus::Counter>* readBytes_;
  prometheus::Family<prometheus::Counter>* writtenBytes_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* requestSeconds_;
  prometheus::Family<prometheus::Counter>* retries_;
  prometheus::Gauge* inFlight_;
  prometheus::Gauge* share_;
  prometheus::Gauge* eta_;
  prometheus::Counter* rateLimitWait_;
  prometheus::Counter* missingReplicas_;
  // Registered with the first limit; none in a run with a fixed concurrency.
  prometheus::Family<prometheus::Gauge>* concurrencyLimit_ = nullptr;
  prometheus::Family<prometheus::Gauge>* concurrencyReason_ = nullptr;
  prometheus::Family<prometheus::Counter>* concurrencyCuts_ = nullptr;
  std::map<std::string, std::string, std::less<>> concurrencyLastReason_;  // by cluster

  // Kind series seen before, and each cluster's request series.
  std::mutex mu_;
  std::map<std::string, prometheus::Counter*, std::less<>> counters_;
  std::vector<std::unique_ptr<ClusterSeries>> clusters_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int64_t shareSize_ = 0;
  int64_t finished_ = 0;
};

// /metrics served from a registry until destroyed.
class MetricsEndpoint {
 public:
  // Binds at once: an address that cannot be bound is an error here.
  static base::Result<std::unique_ptr<MetricsEndpoint>> listen(const std::string& address,
                                                               std::shared_ptr<prometheus::Registry> registry);
  ~MetricsEndpoint();
  int port() const { return port_; }

 private:
  MetricsEndpoint() = default;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<prometheus::Registry> registry_;
  int port_ = 0;
};

// Pushes a registry to a Pushgateway (PUT: the group holds what the run
// holds) every `interval` on a thread of its own, and once more on finish().
class MetricsPusher {
 public:
  MetricsPusher(std::string url, std::string groupingPath, std::shared_ptr<prometheus::Registry> registry,
                std::chrono::nanoseconds interval);
  ~MetricsPusher();
  MetricsPusher(const MetricsPusher&) = delete;
  MetricsPusher& operator=(const MetricsPusher&) = delete;

  // One push now; the error names the gateway and what went wrong.
  base::Result<> push();
  // Stops the interval pushes and pushes the final figures.
  base::Result<> finish();

 private:
  void loop();
  // Ends the interval pushes and waits for the thread that makes them.
  void stopLoop();

  std::string target_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex pushMu_;
  std::thread thread_;
};

// Where a run's metrics go, as its command line asks.
struct MetricsSettings {
  std::string listen;   // HOST:PORT to serve /metrics on; empty: not served
  std::string pushURL;  // the Pushgateway; empty: no pushes
  std::string job;      // the pushes' grouping labels
  std::string share;
  std::chrono::nanoseconds pushInterval{0};  // 0: only the push at the end
};

// A run's metrics with their endpoint and pusher; off (metrics() none) when
// neither serving nor pushing is asked for.
class MetricsExport {
 public:
  MetricsExport() = default;
  MetricsExport(MetricsExport&&) = default;
  MetricsExport& operator=(MetricsExport&&) = default;
  ~MetricsExport();

  // Binds the address and starts the interval pushes. An address that
  // cannot be bound is an error here, before the run reaches any cluster.
  static base::Result<MetricsExport> start(std::string_view program, const MetricsSettings& settings);

  const std::shared_ptr<RunMetrics>& metrics() const { return metrics_; }
  // Pushes the final figures once (later calls do nothing); a gateway that
  // refuses them costs a warning on standard error, not the run.
  void finish();

 private:
  std::shared_ptr<RunMetrics> metrics_;
  std::unique_ptr<MetricsEndpoint> endpoint_;
  std::unique_ptr<MetricsPusher> pusher_;
};

}  // namespace engine
