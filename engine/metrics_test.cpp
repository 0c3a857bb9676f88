/*
 * Drives the metrics unit from the outside. The option parsers and label helpers are checked over
 * tables; the registry is checked by feeding a RunMetrics and reading the exposition back, either
 * scraped from a MetricsEndpoint or taken from what a MetricsPusher sent. Scrapes and pushes go
 * over loopback sockets, and the text is compared as raw substrings or after a Python parser has
 * split it into samples. The last test starts a Pushgateway process of its own and is skipped
 * where that program is not installed.
 */
#include "engine/metrics.h"

#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/registry.h>

#include "drovelkit/testing_server.h"
#include "engine/kinds.h"

namespace engine {
namespace {

// An option value's parser over a table: each input gives `want`, or, for a
// nullptr `want`, is refused with a message holding `refusal`.
struct ParseCase {
  const char* in;
  // A nullptr, not an empty string, marks a refusal.
  const char* want;
};

// A failed ASSERT returns from this helper only: it ends the table, while the calling test goes
// on. Both parsers share one signature, so a plain function pointer is enough.
void expectParses(base::Result<std::string> (*parse)(std::string_view), std::string_view refusal,
                  const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    auto got = parse(c.in);
    if (c.want == nullptr) {
      // Asserted, since error() below has a meaning only on a refused value.
      ASSERT_FALSE(got) << c.in;
      EXPECT_NE(got.error().message().find(refusal), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The refused inputs each miss one part of the form: "9100:" has no port, "65536" is one above the
// highest port, "host:port" has no number, "[]:9100" has no host, and "::1:9100" leaves open where
// the address ends and the port begins.
TEST(Metrics, ListenAddress) {
  expectParses(metricsListenAddress, "invalid --metrics-listen address",
               {
                   {"9100", "127.0.0.1:9100"},
                   {":0", "127.0.0.1:0"},
                   {"0.0.0.0:9100", "0.0.0.0:9100"},
                   {"[::1]:9100", "[::1]:9100"},
                   {"localhost:65535", "localhost:65535"},
                   {"", nullptr},
                   {"9100:", nullptr},
                   {"65536", nullptr},
                   {"host:port", nullptr},
                   {"::1:9100", nullptr},
                   {"[]:9100", nullptr},
                   {"http://h:9100", nullptr},
               });
}

TEST(Metrics, PushURL) {
  expectParses(metricsPushURL, "invalid --metrics-push URL",
               {
                   {"http://127.0.0.1:9091", "http://127.0.0.1:9091"},
                   {"https://gw.example/prefix/", "https://gw.example/prefix"},
                   {"ftp://gw:21", nullptr},
                   {"gw:9091", nullptr},
                   {"file:///tmp/x", nullptr},
                   {"http://", nullptr},
                   {"http://gw:9091/?x=1", nullptr},
                   {"", nullptr},
               });
}

TEST(Metrics, GroupingPathAndKindLabel) {
  EXPECT_EQ(pushGroupingPath("quarnelmigrate", "3"), "/metrics/job/quarnelmigrate/share/3");
  // "/" would split the path: the gateway's base64 form instead.
  EXPECT_EQ(pushGroupingPath("a/b", "0"), "/metrics/job@base64/YS9i/share/0");
  // An empty value would leave an empty path segment; the gateway's form for it is a lone "="
  // under the base64 label.
  EXPECT_EQ(pushGroupingPath("", "0"), "/metrics/job@base64/=/share/0");
  // The type is a comma-separated list matched by whole names: numeric wins over histogram, text
  // beside numeric gives a label of its own, and "numerics" or an empty list falls to "other".
  for (auto [type, want] : std::vector<std::pair<const char*, const char*>>{{"numeric", "numeric"},
                                                                            {"histogram,numeric", "numeric"},
                                                                            {"text,numeric", "numeric_text"},
                                                                            {"text", "text"},
                                                                            {"histogram", "histogram"},
                                                                            {"numerics", "other"},
                                                                            {"", "other"}}) {
    EXPECT_EQ(metricKindLabel(type), want) << type;
  }
}

// A failed connection and a status other than 200 both give an empty string, which then fails the
// callers' searches for the lines they want.
std::string scrape(int port) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/metrics");
  if (!r || r->status != 200) return "";
  return r->body;
}

TEST(Metrics, EndpointServesTheFamilies) {
  RunMetrics m("quarnelmigrate");
  // With port 0 the system picks a free port, so runs side by side do not collide; port() tells
  // which one to scrape.
  auto e = MetricsEndpoint::listen("127.0.0.1:0", m.registry());
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_GT((*e)->port(), 0);

  // Two metrics start and one finishes, which leaves 1 in flight and 1 done of a share of 4.
  m.shareStarted(4);
  m.metricStarted();
  m.metricStarted();
  m.metricFinished("numeric", "done");
  using drovelkit::AttemptOutcome;
  using drovelkit::Endpoint;
  auto source = m.requestObserver("source");
  auto dest = m.requestObserver("dest");
  // Two equal attempts show that the series add up: 2 requests, 2 durations and 2 * 500 = 1000
  // bytes read.
  for (int i = 0; i < 2; ++i) {
    source({.endpoint = Endpoint::ReadRaw,
            .duration = std::chrono::milliseconds(3),
            .bytesSent = 10,
            .bytesReceived = 500});
  }
  // The bytes sent count as written although the attempt ended in an error status: 300 under
  // "dest".
  dest({.endpoint = Endpoint::WriteRaw,
        .outcome = AttemptOutcome::ErrorStatus,
        .duration = std::chrono::seconds(2),
        .bytesSent = 300,
        .bytesReceived = 20});
  m.retried("write");
  m.missingReplicas(2);
  EXPECT_EQ(scrape((*e)->port()).find("concurrency"), std::string::npos);  // only in runs that adapt
  // The concurrency families are registered by this first call, which is why the scrape before it
  // must not mention them. The second call moves the reason: "initial" falls to 0 and "503" rises
  // to 1. Only that call has `cut` set, so the cuts counter stands at 1.
  m.concurrencyLimit("dest", 4, "initial", false);
  m.concurrencyLimit("dest", 2, "503", true);

  const std::string text = scrape((*e)->port());
  for (const char* want : {
           "quarnelmigrate_concurrency_limit{cluster=\"dest\"} 2",
           "quarnelmigrate_concurrency_limit_reason{cluster=\"dest\",reason=\"initial\"} 0",
           "quarnelmigrate_concurrency_limit_reason{cluster=\"dest\",reason=\"503\"} 1",
           "quarnelmigrate_concurrency_cuts_total{cluster=\"dest\",reason=\"503\"} 1",
           "quarnelmigrate_metrics_done_total{kind=\"numeric\"} 1",
           "quarnelmigrate_metrics_in_flight 1",
           "quarnelmigrate_share_metrics 4",
           "quarnelmigrate_read_bytes_total{cluster=\"source\"} 1000",
           "quarnelmigrate_written_bytes_total{cluster=\"dest\"} 300",
           "quarnelmigrate_requests_total{cluster=\"source\",endpoint=\"/raw/{uuid}/{metric}\",outcome=\"success\"} 2",
           "quarnelmigrate_requests_total{cluster=\"dest\",endpoint=\"/raw\",outcome=\"error_status\"} 1",
           "quarnelmigrate_request_duration_seconds_count{cluster=\"source\",endpoint=\"/raw/{uuid}/{metric}\"} 2",
           "quarnelmigrate_retries_total{kind=\"write\"} 1",
           "quarnelmigrate_missing_replicas_total 2",
           "# TYPE quarnelmigrate_eta_seconds gauge",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }

  // The same port again cannot be bound.
  auto again = MetricsEndpoint::listen(fmt::format("127.0.0.1:{}", (*e)->port()), m.registry());
  // The first endpoint is still alive here and holds the port. The message must carry both the
  // address and the system's reason.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("cannot serve metrics on 127.0.0.1:{}: Address already in use", (*e)->port()));
}

// A gateway on loopback that records what it was sent and answers `status`.
struct FakeGateway {
  drovelkit::testing::TestServer server;
  // Read by the handler on each request, so a test can set it after the server has started.
  int status = 200;

  // The handler captures `this`, so the object has to stay where it was built for as long as the
  // server runs.
  FakeGateway() {
    server.server().Put(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) { res.status = status; });
    server.Start();
  }
  // Returned by value: a caller can examine the list while further pushes arrive.
  std::vector<drovelkit::testing::Seen> puts() const { return server.Requests(); }
};

TEST(Metrics, PusherPutsAtIntervalAndAtTheEnd) {
  FakeGateway gw;
  RunMetrics m("quarnelverify");
  // Declared after the gateway, so it is destroyed before the server it pushes to.
  MetricsPusher p(gw.server.url(), pushGroupingPath("quarnelverify", "1"), m.registry(), std::chrono::milliseconds(20));
  // Waits at most about 500 * 5 ms = 2.5 s for two interval pushes, and stops early once they are
  // there, so a slow machine costs time and not a failure.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (gw.puts().size() >= 2) break;
  }
  // Set only after the interval pushes were seen, so the figure 9 in the last body shows that
  // finish() pushes the values current at that moment.
  m.shareStarted(9);
  ASSERT_TRUE(p.finish());
  const auto puts = gw.puts();
  // Two pushes from the interval thread and one from finish(). That one is the last in the list
  // because finish() ends the interval pushes before it makes its own.
  ASSERT_GE(puts.size(), 3u);
  EXPECT_EQ(puts.back().path, "/metrics/job/quarnelverify/share/1");
  EXPECT_NE(puts.back().body.find("quarnelverify_share_metrics 9"), std::string::npos) << puts.back().body;
}

TEST(Metrics, PushFailuresAreErrors) {
  FakeGateway gw;
  gw.status = 400;
  RunMetrics m("quarnelmigrate");
  // An interval of zero means no pushes along the way, so the error can only come from the push
  // that finish() makes.
  MetricsPusher p(gw.server.url(), "/metrics/job/x/share/0", m.registry(), std::chrono::nanoseconds::zero());
  auto r = p.finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("status 400"), std::string::npos) << r.error().message();

  // Nothing listens on a port the gateway just gave up.
  const int port = gw.server.port();
  // The port is noted before Stop() gives it up; the next pusher then meets a refused connection
  // instead of an HTTP status.
  gw.server.Stop();
  MetricsPusher gone(fmt::format("http://127.0.0.1:{}", port), "/metrics/job/x/share/0", m.registry(),
                     std::chrono::nanoseconds::zero());
  // Calls push() directly: a transport failure must name the gateway's URL just as a refused
  // status names its number.
  auto g = gone.push();
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message().find(fmt::format("cannot push metrics to http://127.0.0.1:{}", port)),
            std::string::npos);
}

// The samples of an exposition text as Prometheus' parser reads them, one
// "name<TAB>labels<TAB>value" a line; empty when it refuses the text.
std::string parseExposition(const std::string& text) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/exposition.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  std::string out;
  // popen gives a pipe in one direction only. The text therefore goes in through a redirected
  // file, and the pipe carries the samples back.
  if (FILE* p = ::popen(fmt::format("/usr/bin/python3 {} < {}", READ_METRICS_PY, path).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A nonzero exit means the parser refused the text; samples printed before that point are
    // thrown away, so no partial output can satisfy a search.
    if (::pclose(p) != 0) out.clear();
  }
  ::unlink(path);
  return out;
}

TEST(Metrics, PrometheusParserReadsTheExposition) {
  RunMetrics m("quarnelmigrate");
  auto e = MetricsEndpoint::listen("127.0.0.1:0", m.registry());
  ASSERT_TRUE(e) << e.error().message();
  m.shareStarted(2);
  m.metricStarted();
  m.metricFinished("numeric_text", "done");
  // 40 ms lies under the 0.064 s bound, and buckets are cumulative, so that bucket reads 1. The
  // wait of 250 ms becomes 0.25 in a series without labels, hence the two tabs in a row. The ETA
  // depends on the time elapsed, so only its name is looked for.
  m.requestObserver("dest")({.endpoint = drovelkit::Endpoint::WriteNNTBS,
                             .outcome = drovelkit::AttemptOutcome::TransportError,
                             .duration = std::chrono::milliseconds(40),
                             .rateLimitWait = std::chrono::milliseconds(250)});

  const std::string samples = parseExposition(scrape((*e)->port()));
  for (const char* want : {
           "quarnelmigrate_metrics_done_total\tkind=numeric_text\t1.0\n",
           "quarnelmigrate_requests_total\tcluster=dest,endpoint=/nntbs,outcome=transport_error\t1.0\n",
           "quarnelmigrate_request_duration_seconds_bucket\tcluster=dest,endpoint=/nntbs,le=0.064\t1.0\n",
           "quarnelmigrate_rate_limit_wait_seconds_total\t\t0.25\n",
           "quarnelmigrate_eta_seconds\t\t",
       }) {
    EXPECT_NE(samples.find(want), std::string::npos) << want << "\n" << samples;
  }
}

// A real Pushgateway on a loopback port holds what was pushed, under the job
// and share of the grouping path.
TEST(Metrics, RealPushgatewayHoldsThePush) {
  const char* gateway = "/usr/bin/prometheus-pushgateway";
  if (::access(gateway, X_OK) != 0) GTEST_SKIP() << gateway << " is not installed (scripts/install-deps)";
  const int port = drovelkit::testing::ClosedPort();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child silences its output and becomes the gateway. If exec fails it leaves through _exit,
  // which skips the exit handlers and buffered output inherited from the test process.
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string listen = fmt::format("--web.listen-address=127.0.0.1:{}", port);
    ::execl(gateway, gateway, listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stops the gateway on every return from the test, a failed ASSERT included, and waits for it so
  // that no zombie process stays behind.
  struct Stopper {
    pid_t pid;
    ~Stopper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  httplib::Client c("127.0.0.1", port);
  bool ready = false;
  // Up to 200 tries 50 ms apart, about 10 s; connections refused while the gateway is still
  // starting count as not ready.
  for (int i = 0; i < 200 && !ready; ++i) {
    auto r = c.Get("/-/ready");
    ready = r && r->status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << "the Pushgateway did not start on port " << port;

  RunMetrics m("quarnelmigrate");
  m.shareStarted(5);
  m.retried("read");
  // The "/" in the job forces the base64 form of the path, so the plain job label read back below
  // shows that the gateway understood it.
  MetricsPusher p(fmt::format("http://127.0.0.1:{}", port), pushGroupingPath("migration-a/b", "2"), m.registry(),
                  std::chrono::nanoseconds::zero());
  auto pushed = p.finish();
  ASSERT_TRUE(pushed) << pushed.error().message();

  auto held = c.Get("/metrics");
  ASSERT_TRUE(held && held->status == 200);
  const std::string samples = parseExposition(held->body);
  // The gateway adds the labels of the grouping path to each sample, and an empty instance label
  // where the push has none.
  for (const char* want : {
           "quarnelmigrate_share_metrics\tinstance=,job=migration-a/b,share=2\t5.0\n",
           "quarnelmigrate_retries_total\tinstance=,job=migration-a/b,kind=read,share=2\t1.0\n",
       }) {
    EXPECT_NE(samples.find(want), std::string::npos) << want << "\n" << samples;
  }
}

}  // namespace
}  // namespace engine
