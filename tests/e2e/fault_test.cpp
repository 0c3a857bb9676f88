// The tool against clusters that fail while it runs: nodes going down or
// silent, bursts of errors, writes reported short, the tool itself killed.
// Every run that must succeed is followed by quarnelverify. Retry pauses are
// shortened in the tool's process (FastSleep), never left out. Every case
// runs twice: with a new connection per request, and with connections kept
// and reused (--reuse-connections), which must change nothing here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A couple of dozen metrics of every kind, two hours of data.
const std::string kFaultSeed =
    "cluster=src account=7 seed=11 span=2h interval=1m text_interval=20m numeric=8 text=2 histogram=1 "
    "numeric_histogram=0 numeric_text=2 rollup_only=1 checks=2 special=true";

// A run long enough for faults to arrive during it: every read from the
// source takes a little while.
const std::string kSlowSource = "kind=latency cluster=src method=GET path=/raw/ latency=40ms";

std::vector<std::string> Clusters(const char* srcStore, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--cluster", std::string("name=src nodes=3 store=") + srcStore,
                                "--cluster", "name=dst nodes=3 store=nntbs",
                                "--seed",    kFaultSeed};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

uint64_t HangCount(const e2e::SimProcess& sim, const std::string& cluster) {
  uint64_t n = 0;
  for (int i = 0; i < 3; ++i) n += e2e::NodeCounter(sim, cluster, i, "faults", "hang");
  return n;
}

bool Listed(const std::string& out) { return out.find("  found ") != std::string::npos; }

size_t CountMatching(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class FaultRuns : public ::testing::TestWithParam<bool> {
 protected:
  // The programs' arguments for the cluster, with the connection policy of
  // the case.
  std::vector<std::string> Args(const e2e::SimProcess& sim, std::vector<std::string> extra = {}) const {
    if (GetParam()) extra.push_back("--reuse-connections");
    return e2e::MigrateArgs(sim, extra);
  }
};

INSTANTIATE_TEST_SUITE_P(Connections, FaultRuns, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "reused" : "fresh"; });

TEST_P(FaultRuns, DestinationOwnerDownForAWindowIsWaitedFor) {
  e2e::SimProcess sim(Clusters("nnt", {"--fault", kSlowSource}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  e2e::Child run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.1));
  ASSERT_TRUE(run.WaitForOutput(Listed, 60s)) << run.out();
  // Up when the tool connected; down for two seconds from here on.
  ASSERT_TRUE(e2e::AddFault(sim, R"({"kind":"down","cluster":"dst","node":"1","end":"2s"})"));
  auto r = run.Wait();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  // Rollup writes for the node were refused and retried until it was back;
  // no other node took them in its place.
  EXPECT_GT(CountMatching(e2e::RetryLines(r.out), "POST \"" + sim.url("dst", 1) + "/nntbs\""), 0u) << r.out;
  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_P(FaultRuns, SourceOwnerDownDuringTheRunIsReadAround) {
  // Node 2 comes last in every walk over the nodes, so its connection error
  // is what a walk ends on.
  e2e::SimProcess sim(Clusters("nnt", {"--fault", kSlowSource}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  e2e::Child run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.1));
  ASSERT_TRUE(run.WaitForOutput(Listed, 60s)) << run.out();
  ASSERT_TRUE(e2e::AddFault(sim, R"({"kind":"down","cluster":"src","node":"2"})"));
  auto r = run.Wait();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Each read moved on to another node within its attempt, and "no data"
  // replies from the others still counted as such.
  EXPECT_THAT(e2e::RetryLines(r.out), IsEmpty()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("rollups_only.00000\n  no raw data present\n"));
  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_P(FaultRuns, SilentNodesTimeOutAndTheNextNodeAnswers) {
  // The first requests of each kind reach nodes that accept them and never
  // answer: source reads, a raw write and a rollup write.
  e2e::SimProcess sim(Clusters("nntbs", {"--fault", "kind=hang cluster=src method=GET path=/raw/ count=1", "--fault",
                                         "kind=hang cluster=src method=GET path=/nntbs/ count=1", "--fault",
                                         "kind=hang cluster=dst method=POST path=/raw count=1", "--fault",
                                         "kind=hang cluster=dst method=POST path=/nntbs count=1"}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--timeout", "1s"}), e2e::FastSleep(0.1));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(HangCount(sim, "src"), 2u);
  EXPECT_EQ(HangCount(sim, "dst"), 2u);
  // Reads and the raw write went on to the next node within their attempt;
  // the rollup write, which belongs to its node, timed out and was sent again.
  auto retries = e2e::RetryLines(r.out);
  EXPECT_EQ(CountMatching(retries, "/nntbs\": Operation timed out"), 1u) << r.out;
  EXPECT_EQ(CountMatching(retries, "timed out"), retries.size()) << r.out;  // nothing else failed
  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_P(FaultRuns, BurstsOfServerErrorsAreRetried) {
  // Bursts on every node: the first requests of a kind fail everywhere, so
  // whole attempts fail. On top of that a steady share of the replies of one
  // source node and of every destination node fail.
  e2e::SimProcess sim(Clusters(
      "nnt", {"--fault", "kind=status cluster=src method=GET path=/raw/ count=10 status=500 body=busy", "--fault",
              "kind=status cluster=dst method=POST path=/raw count=6 status=503 body=later", "--fault",
              "kind=status cluster=dst method=POST path=/nntbs count=3 status=502 body=gateway", "--fault",
              "kind=random cluster=src node=1 method=GET path=/raw/ rate=0.3 seed=3 status=500 body=flaky", "--fault",
              "kind=random cluster=dst method=POST path=/ rate=0.05 seed=4 status=503 body=flaky"}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.02));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto retries = e2e::RetryLines(r.out);
  EXPECT_GE(CountMatching(retries, "[500] busy"), 2u) << r.out;
  EXPECT_GE(CountMatching(retries, "[503] later"), 1u) << r.out;
  EXPECT_GE(CountMatching(retries, "[502] gateway"), 1u) << r.out;
  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_P(FaultRuns, UndercountedWritesAreRetriedThenFail) {
  {
    // Once: the write is sent again and the run succeeds.
    e2e::SimProcess sim(Clusters("nnt", {"--fault", "kind=undercount cluster=dst method=POST path=/raw count=1",
                                         "--fault", "kind=undercount cluster=dst method=POST path=/nntbs count=1"}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.05));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto retries = e2e::RetryLines(r.out);
    ASSERT_EQ(retries.size(), 2u) << r.out;
    EXPECT_EQ(CountMatching(retries, "failed to write raw data: the node confirmed "), 1u) << r.out;
    EXPECT_EQ(CountMatching(
                  retries,
                  "failed to write nntbs data: the node confirmed 0 of 1 records (updated 0, errors 0, misdirected 0)"),
              1u)
        << r.out;
    auto v = e2e::VerifyAfter(sim, Args(sim));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
  {
    // Always: after its 25 attempts the write fails the run, naming the
    // metric, with status 1 and no summary.
    e2e::SimProcess sim(Clusters("nnt", {"--fault", "kind=undercount cluster=dst method=POST path=/raw"}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.01));
    EXPECT_EQ(r.status, 1) << r.out;
    auto names = e2e::MetricNames(r.out);
    ASSERT_FALSE(names.empty()) << r.out;
    EXPECT_EQ(names.size(), 1u) << r.out;
    EXPECT_THAT(r.err, ::testing::StartsWith("ERROR: failed to migrate raw data for metric " + names[0] +
                                             "\nfailed to write raw data: the node confirmed "));
    // It says how often it tried, and where to go on from.
    EXPECT_THAT(r.err, ::testing::EndsWith(")\nafter 25 attempts of the write; run again with --start-metric '" +
                                           names[0] + "'\n"));
    EXPECT_EQ(e2e::RetryLines(r.out).size(), 25u);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\nmigrated ")));
  }
}

TEST_P(FaultRuns, KilledHalfWayThenResumedFromTheLastMetricShown) {
  e2e::SimProcess sim(Clusters("nnt", {"--fault", kSlowSource}));
  ASSERT_TRUE(sim.ok()) << sim.error();
  e2e::Child run(QUARNELMIGRATE_BIN, Args(sim));
  // Killed while the sixth metric is being copied.
  ASSERT_TRUE(run.WaitForOutput([](const std::string& out) { return e2e::MetricNames(out).size() >= 6; }, 60s))
      << run.out();
  run.Kill(SIGKILL);
  auto killed = run.Wait();
  EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
  auto names = e2e::MetricNames(killed.out);
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(e2e::VerifyAfter(sim, Args(sim)).status, 1);

  // The metric shown last may be incomplete: the resumed run starts with it.
  ASSERT_TRUE(e2e::ClearFaults(sim));
  auto resumed = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--start-metric", names.back()}));
  ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
  EXPECT_THAT(resumed.out, HasSubstr("  skipping first " + std::to_string(names.size() - 1) + " metrics\n"));
  auto again = e2e::MetricNames(resumed.out);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), names.back());
  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// A reply that cannot be used ends the run at its metric: a clear error naming
// it, status 1, the metrics before it complete, and nothing wrong written. A
// failure inside a rollup task ends the process with the error's own text; the
// metric is the last name on standard output.
struct Malformed {
  const char* name;
  const char* srcStore;
  const char* target;  // the metric whose replies go wrong; none: the first one written
  // The fault (as on quarnelsim's command line), given the target.
  std::function<std::string(const e2e::SourceMetric&)> fault;
  const char* error;  // the start of the message, after "ERROR: "
};

// Seven metrics: numeric.00000 to 00003, numtext.00000, text.00000, text.00001.
const std::string kSmallSeed =
    "cluster=src account=7 seed=5 span=2h interval=1m text_interval=20m numeric=4 text=2 histogram=0 "
    "numeric_histogram=0 numeric_text=1 rollup_only=0 checks=2 special=false";

void ExpectRunEndsAtItsMetric(const Malformed& c, bool reuse) {
  auto Args = [&](const e2e::SimProcess& sim) {
    return e2e::MigrateArgs(sim, reuse ? std::vector<std::string>{"--reuse-connections"} : std::vector<std::string>{});
  };
  SCOPED_TRACE(c.name);
  e2e::SimProcess sim({"--cluster", std::string("name=src nodes=3 store=") + c.srcStore, "--cluster",
                       "name=dst nodes=3 store=nntbs", "--seed", kSmallSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  e2e::SourceMetric target;
  for (const auto& m : e2e::SourceMetrics(sim)) {
    if (c.target != nullptr && m.name == c.target) target = m;
  }
  ASSERT_TRUE(c.target == nullptr || !target.uuid.empty());
  const std::string fault = e2e::FaultJSON(c.fault(target));
  ASSERT_TRUE(e2e::AddFault(sim, fault)) << fault;

  auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim), e2e::FastSleep(0.01));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, ::testing::StartsWith(std::string("ERROR: ") + c.error)) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\nmigrated ")));
  auto names = e2e::MetricNames(r.out);
  ASSERT_FALSE(names.empty()) << r.out;
  if (c.target != nullptr) {
    EXPECT_EQ(names.back(), c.target);
    EXPECT_GT(names.size(), 1u);
  }

  auto v = e2e::VerifyAfter(sim, Args(sim));
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_TRUE(e2e::OnlyMissing(v.out)) << v.out;
  // Everything before the failing metric arrived whole.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    EXPECT_THAT(v.out, ::testing::Not(HasSubstr("DIFF " + names[i] + "\n"))) << v.out;
  }
}

TEST_P(FaultRuns, MalformedRepliesEndTheRunAtTheirMetric) {
  const Malformed cases[] = {
      {"raw reply that is not JSON", "nnt", "numeric.00002",
       [](const e2e::SourceMetric& m) { return "kind=corrupt cluster=src path=" + e2e::RawPath(m) + " offset=25"; },
       "failed to migrate raw data for metric numeric.00002\n"
       "unable to decode Quarnel response: failed to decode JSON: "},
      {"write reply that is not JSON", "nnt", nullptr,
       [](const e2e::SourceMetric&) { return std::string("kind=corrupt cluster=dst method=POST path=/raw offset=3"); },
       "failed to migrate raw data for metric numeric.00000\nunable to decode Quarnel response: "},
      {"rollup buffer cut in transfer", "nntbs", "numeric.00002",
       [](const e2e::SourceMetric& m) {
         return "kind=truncate cluster=src path=" + e2e::RollupPath(m, "nntbs", 300) + " keep=40";
       },
       "failed to perform request: GET "},
      {"rollup buffer cut short", "nntbs", "numeric.00002",
       [](const e2e::SourceMetric& m) {
         return "kind=corrupt cluster=src path=" + e2e::RollupPath(m, "nntbs", 60) + " offset=100";
       },
       "invalid nntbs data for metric numeric.00002 at 60s "},
      {"text reply cut inside a record", "nntbs", "text.00001",
       [](const e2e::SourceMetric& m) { return "kind=corrupt cluster=src path=" + e2e::TextPath(m) + " offset=30"; },
       "failed to migrate text data for metric text.00001\n"},
  };
  for (const Malformed& c : cases) ExpectRunEndsAtItsMetric(c, GetParam());
}

TEST_P(FaultRuns, BadNNTFilesEndTheRunAtTheirMetric) {
  const Malformed cases[] = {
      {"NNT file of the wrong content type", "nnt", "numeric.00002",
       [](const e2e::SourceMetric& m) {
         return "kind=content_type cluster=src path=" + e2e::RollupPath(m, "raw", 1800) + " content_type=text/plain";
       },
       "Invalid header: map["},
      {"NNT file cut short", "nnt", "numeric.00002",
       [](const e2e::SourceMetric& m) {
         return "kind=corrupt cluster=src path=" + e2e::RollupPath(m, "raw", 60) + " offset=96";
       },
       "nnt_acquire_transient() failed"},
      {"NNT file with a slot of an unknown type", "nnt", "numeric.00002",
       [](const e2e::SourceMetric& m) {
         return "kind=corrupt cluster=src path=" + e2e::RollupPath(m, "raw", 300) + " offset=32 bytes=63000000";
       },
       "invalid NNT type: 99 ["},
  };
  for (const Malformed& c : cases) ExpectRunEndsAtItsMetric(c, GetParam());
}

}  // namespace
