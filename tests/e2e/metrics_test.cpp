// The Prometheus metrics of a migration between quarnelsim clusters: /metrics
// scraped while the run goes and read by Prometheus' own parser; the run's
// pushes to a real Pushgateway, read back and held against the run's own
// summary, also when a rollup task ends the run with a fatal error; options
// that cannot work stop the run before it reaches a cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kMetricsSeed =
    "cluster=src account=7 seed=9 span=6h interval=1m text_interval=30m numeric=6 text=2 histogram=2 "
    "numeric_text=2 checks=2";

// The samples of an exposition text as Prometheus' parser reads them:
// "name{k=v,...}" (labels sorted) to value. The test fails when the parser
// refuses the text.
std::map<std::string, double> Parse(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/exposition.txt";
  { std::ofstream(path) << text; }
  e2e::RunResult r = e2e::Run("/usr/bin/python3", {READ_METRICS_PY, path});
  EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
  std::map<std::string, double> out;
  for (const std::string& line : e2e::Lines(r.out)) {
    std::istringstream in(line);
    std::string name, labels, value;
    std::getline(in, name, '\t');
    std::getline(in, labels, '\t');
    std::getline(in, value, '\t');
    out[name + "{" + labels + "}"] = std::stod(value);
  }
  return out;
}

// The sum of every series of `name` whose labels contain each of `with`.
double Sum(const std::map<std::string, double>& samples, const std::string& name,
           const std::vector<std::string>& with = {}) {
  double total = 0;
  for (const auto& [key, value] : samples) {
    if (!key.starts_with(name + "{")) continue;
    const std::string labels = "," + key.substr(name.size() + 1, key.size() - name.size() - 2) + ",";
    bool all = true;
    for (const std::string& w : with) all = all && labels.find("," + w + ",") != std::string::npos;
    if (all) total += value;
  }
  return total;
}

std::string Scrape(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1s);
  auto r = c.Get("/metrics");
  return r && r->status == 200 ? r->body : "";
}

// The summary object of a report (its last line).
struct Summary {
  int64_t migrated = -1;
  int64_t bytes = -1;
};
Summary ReportSummary(const std::string& path) {
  const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(path));
  Summary s;
  if (lines.empty()) return s;
  simdjson::dom::parser parser;
  simdjson::padded_string last(lines.back());
  simdjson::dom::element o;
  if (parser.parse(last).get(o) || std::string_view(o["type"]) != "summary") return s;
  s.migrated = int64_t(o["migrated"]);
  s.bytes = int64_t(o["bytes"]);
  return s;
}

int64_t Count(const std::string& text, const std::string& line) {
  int64_t n = 0;
  for (const std::string& l : e2e::Lines(text)) n += l == line;
  return n;
}

const char* const kGateway = "/usr/bin/prometheus-pushgateway";

// A real Pushgateway on a free loopback port, stopped (by its process id)
// when it goes.
struct Gateway {
  int port = e2e::FreePort();
  e2e::Child child{kGateway, {"--web.listen-address=127.0.0.1:" + std::to_string(port)}};
  httplib::Client client{"127.0.0.1", port};

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Whether it answers as ready within ten seconds.
  bool ready() {
    for (int i = 0; i < 200; ++i) {
      auto got = client.Get("/-/ready");
      if (got && got->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // What it holds, as Prometheus' parser reads it.
  std::map<std::string, double> held(const std::string& dir) {
    auto got = client.Get("/metrics");
    EXPECT_TRUE(got && got->status == 200);
    return got ? Parse(got->body, dir) : std::map<std::string, double>{};
  }
};

// Scraped while it runs (slow source reads keep it going for a while), the
// endpoint serves what Prometheus' parser reads, and what it counts never
// runs ahead of what the run reports at its end.
TEST(Metrics, ScrapedWhileTheMigrationRuns) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kMetricsSeed, "--fault", "kind=latency cluster=src method=GET path=/raw/ latency=60ms"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("metrics-scrape-e2e");
  const int port = e2e::FreePort();
  e2e::Child run(QUARNELMIGRATE_BIN,
                 e2e::MigrateArgs(sim, {"--metrics-listen", std::to_string(port), "--report", dir + "/report.jsonl"}));
  ASSERT_TRUE(run.ok()) << run.error();

  // A scrape every 300 ms or so until the run ends.
  std::vector<std::string> scrapes;
  auto next = std::chrono::steady_clock::now();
  run.WaitForOutput(
      [&](const std::string&) {
        if (std::chrono::steady_clock::now() < next) return false;
        next = std::chrono::steady_clock::now() + 300ms;
        if (std::string text = Scrape(port); !text.empty()) scrapes.push_back(std::move(text));
        return false;
      },
      120s);
  e2e::RunResult r = run.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(scrapes.empty()) << "no scrape while the run lasted";
  EXPECT_EQ(Scrape(port), "") << "the endpoint ends with the run";

  const Summary summary = ReportSummary(dir + "/report.jsonl");
  const int64_t skipped = Count(r.out, "  skipping");
  double done = 0;
  bool sawWork = false;
  for (const std::string& text : scrapes) {
    const auto s = Parse(text, dir);
    // 0 until the metrics are listed.
    const double share = Sum(s, "quarnelmigrate_share_metrics");
    if (share != 0) {
      EXPECT_EQ(share, summary.migrated + skipped);
    }
    EXPECT_LE(Sum(s, "quarnelmigrate_metrics_in_flight"), 1);
    // Counters only grow.
    const double now = Sum(s, "quarnelmigrate_metrics_done_total");
    EXPECT_GE(now, done);
    done = now;
    sawWork = sawWork || Sum(s, "quarnelmigrate_requests_total",
                             {"cluster=source", "endpoint=/raw/{uuid}/{metric}", "outcome=success"}) > 0;
  }
  EXPECT_LE(done, summary.migrated);
  EXPECT_TRUE(sawWork) << scrapes.back();
}

// The run's pushes land in a real Pushgateway under its job and share, and
// the last one holds the run's final figures.
TEST(Metrics, PushedToARealPushgatewayMatchTheSummary) {
  if (::access(kGateway, X_OK) != 0) GTEST_SKIP() << kGateway << " is not installed (scripts/install-deps)";
  e2e::SimProcess sim(
      {"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed", kMetricsSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("metrics-push-e2e");
  Gateway gw;
  ASSERT_TRUE(gw.child.ok()) << gw.child.error();
  ASSERT_TRUE(gw.ready()) << "the Pushgateway did not start on port " << gw.port;

  const std::vector<std::string> share = {"--proc-count", "2", "--proc-num", "1"};
  std::vector<std::string> args = share;
  args.insert(args.end(), {"--metrics-push", gw.url(), "--metrics-job", "migration-e2e", "--metrics-push-interval",
                           "100ms", "--report", dir + "/report.jsonl"});
  e2e::RunResult r = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, args));
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::RunResult plain = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, share));
  ASSERT_EQ(plain.status, 0) << plain.err;

  const auto s = gw.held(dir);
  const std::vector<std::string> group = {"job=migration-e2e", "share=1"};
  const Summary summary = ReportSummary(dir + "/report.jsonl");
  ASSERT_GT(summary.migrated, 0);
  const double skipped = static_cast<double>(Count(r.out, "  skipping"));
  EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_done_total", group), summary.migrated);
  EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_skipped_total", group), skipped);
  EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_skipped_total", {"kind=histogram"}), skipped);
  EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_failed_total", group), 0);
  EXPECT_EQ(Sum(s, "quarnelmigrate_share_metrics", group), summary.migrated + skipped);
  EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_in_flight", group), 0);
  EXPECT_EQ(Sum(s, "quarnelmigrate_eta_seconds", group), 0);
  EXPECT_EQ(Sum(s, "quarnelmigrate_retries_total", group), 0);
  EXPECT_EQ(Sum(s, "quarnelmigrate_missing_replicas_total", group), 0);
  // Every buffer built for the destination was sent (rollups to each owner).
  EXPECT_GE(Sum(s, "quarnelmigrate_written_bytes_total", {"cluster=dest"}), summary.bytes);
  EXPECT_GT(Sum(s, "quarnelmigrate_read_bytes_total", {"cluster=source"}), 0);
  const std::vector<std::string> writes = {"cluster=dest", "endpoint=/nntbs"};
  EXPECT_GT(Sum(s, "quarnelmigrate_requests_total", {"cluster=dest", "endpoint=/nntbs", "outcome=success"}), 0);
  EXPECT_EQ(Sum(s, "quarnelmigrate_request_duration_seconds_count", writes),
            Sum(s, "quarnelmigrate_requests_total", writes));

  // Nothing new on the standard streams (the lines carry timings, so they
  // are counted rather than compared).
  EXPECT_EQ(e2e::Lines(r.out).size(), e2e::Lines(plain.out).size());
  EXPECT_EQ(r.err, plain.err);
}

// A fatal error inside a rollup task (a source buffer that stays malformed)
// ends the run as a failed metric does, one metric at a time or 16 in
// flight: the final push holds the failure next to what was done, and the
// report holds every metric whose block was printed, then the failed one
// with the error the run ended with.
TEST(Metrics, FatalErrorInARollupTaskStillPushesAndReports) {
  if (::access(kGateway, X_OK) != 0) GTEST_SKIP() << kGateway << " is not installed (scripts/install-deps)";
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed", kMetricsSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  e2e::SourceMetric target;
  for (const auto& m : e2e::SourceMetrics(sim)) {
    if (m.name == "numeric.00003") target = m;
  }
  ASSERT_FALSE(target.uuid.empty());
  const std::string fault = "kind=corrupt cluster=src path=" + e2e::RollupPath(target, "nntbs", 60) + " offset=100";
  ASSERT_TRUE(e2e::AddFault(sim, e2e::FaultJSON(fault)));
  const std::string dir = e2e::TempDir("metrics-fatal-e2e");

  for (const char* concurrency : {"1", "16"}) {
    SCOPED_TRACE(std::string("--concurrency ") + concurrency);
    Gateway gw;
    ASSERT_TRUE(gw.child.ok()) << gw.child.error();
    ASSERT_TRUE(gw.ready()) << "the Pushgateway did not start on port " << gw.port;
    const std::string path = dir + "/report-" + concurrency + ".jsonl";
    // Pushed once, at the end, or not at all.
    e2e::RunResult r = e2e::Run(
        QUARNELMIGRATE_BIN,
        e2e::MigrateArgs(sim, {"--concurrency", concurrency, "--read-attempts", "1", "--metrics-push", gw.url(),
                               "--metrics-job", "fatal-e2e", "--metrics-push-interval", "0", "--report", path}));
    ASSERT_EQ(r.status, 1) << r.out;
    const std::string error = "invalid nntbs data for metric numeric.00003 at 60s from ";
    ASSERT_THAT(r.err, ::testing::StartsWith("ERROR: " + error)) << r.err;

    const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(path));
    ASSERT_GE(lines.size(), 2u);
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> keep(lines.begin(), lines.end());
    int64_t next = int64_t(parser.parse(keep.front())["share"]["start"]);
    std::vector<std::string> reported;
    int64_t done = 0, skipped = 0;
    for (size_t i = 1; i + 1 < keep.size(); ++i) {
      simdjson::dom::element o = parser.parse(keep[i]);
      ASSERT_EQ(std::string_view(o["type"]), "metric") << lines[i];
      EXPECT_EQ(int64_t(o["index"]), next++) << lines[i];
      const std::string_view outcome = o["outcome"];
      ASSERT_NE(outcome, "failed") << lines[i];
      skipped += outcome == "skipped";
      done += outcome != "skipped";
      reported.emplace_back(std::string_view(o["name"]));
    }
    simdjson::dom::element last = parser.parse(keep.back());
    ASSERT_EQ(std::string_view(last["outcome"]), "failed") << lines.back();
    EXPECT_EQ(std::string_view(last["name"]), "numeric.00003");
    EXPECT_GE(int64_t(last["index"]), next);
    const std::string_view failedWith = last["error"];
    EXPECT_THAT(failedWith, ::testing::StartsWith(error));
    EXPECT_EQ(r.err.substr(0, failedWith.size() + 8), "ERROR: " + std::string(failedWith) + "\n");
    // The blocks printed are those reported (one at a time, the failing
    // metric's name and lines were printed as it went).
    std::vector<std::string> printed = e2e::MetricNames(r.out);
    if (std::string(concurrency) == "1") {
      ASSERT_FALSE(printed.empty());
      EXPECT_EQ(printed.back(), "numeric.00003");
      printed.pop_back();
    }
    EXPECT_EQ(printed, reported);
    EXPECT_FALSE(reported.empty()) << "metrics before it were copied";

    const auto s = gw.held(dir);
    const std::vector<std::string> group = {"job=fatal-e2e", "share=0"};
    EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_failed_total", {"job=fatal-e2e", "kind=numeric"}), 1);
    EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_done_total", group), done);
    EXPECT_EQ(Sum(s, "quarnelmigrate_metrics_skipped_total", group), skipped);
  }
}

// Metrics that cannot go where they are asked to stop the run before it
// reaches either cluster.
TEST(Metrics, BadOptionsStopTheRunBeforeItStarts) {
  e2e::SimProcess sim(
      {"--cluster", "name=src store=nnt nodes=1", "--cluster", "name=dst store=nntbs nodes=1", "--seed", kMetricsSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // The source node's own port is taken.
  const std::string taken = sim.url("src").substr(std::string("http://").size());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--metrics-listen", taken}, "cannot serve metrics on " + taken},
      {{"--metrics-listen", "host:port"}, "invalid --metrics-listen address \"host:port\""},
      {{"--metrics-push", "ftp://127.0.0.1:9091"}, "invalid --metrics-push URL \"ftp://127.0.0.1:9091\""},
      {{"--metrics-job", "j"}, "--metrics-job requires --metrics-push"},
      {{"--metrics-push", "http://127.0.0.1:9", "--metrics-push-interval", "-1s"},
       "invalid argument for flag `--metrics-push-interval': negative duration -1s"},
  };
  const uint64_t before = e2e::TotalRequests(sim, "src") + e2e::TotalRequests(sim, "dst");
  for (const Case& c : cases) {
    e2e::RunResult r = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, c.args));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("ERROR: " + c.error)) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_EQ(e2e::TotalRequests(sim, "src") + e2e::TotalRequests(sim, "dst"), before);
}

}  // namespace
