// Several metrics in flight in one process (--concurrency): the output is the
// one a run of one metric at a time prints, a failure prints exactly the
// completed metrics before it, and a resumed run, which repeats what was in
// flight, leaves the destination as a single run does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>

#include <unistd.h>

#include <fmt/format.h>

#include "sim/testing.h"
#include "tests/e2e/checkpoint_file.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;

const std::string kConcurrencySeed =
    "cluster=src account=7 seed=5 span=3h interval=1m text_interval=30m numeric=10 text=3 histogram=2 "
    "numeric_histogram=2 numeric_text=2 rollup_only=2 checks=3 special=true";

// The metric blocks of a run's output, each as its name line followed by its
// other lines sorted (rollup periods finish in any order) with elapsed times
// blanked; retry lines are left out. `rest` gets the lines before the first
// block and after the last.
struct Blocks {
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> head, tail;
};

Blocks Split(const std::string& out) {
  static const std::regex elapsed(" in [0-9hms.]+ ");
  Blocks b;
  bool listing = false, inBlocks = false, done = false;
  for (std::string l : e2e::Lines(out)) {
    if (l.ends_with(", retrying..")) continue;
    l = std::regex_replace(l, elapsed, " in T ");
    if (done || (inBlocks && l.empty())) {
      done = true;
      b.tail.push_back(l);
      continue;
    }
    if (!inBlocks) {
      b.head.push_back(l);
      if (l.starts_with("  found ")) listing = true;
      if (listing && l.empty()) inBlocks = true;
      continue;
    }
    if (l[0] != ' ' && !l.starts_with("writeRawMetric() ")) {
      b.blocks.push_back({l});
    } else if (!b.blocks.empty()) {
      b.blocks.back().push_back(l);
    }
  }
  for (auto& block : b.blocks) std::sort(block.begin() + 1, block.end());
  return b;
}

std::vector<std::string> Args(const e2e::SimProcess& sim, const char* dest, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--src",       sim.url("src"), "--src-id", "7",        "--dest",
                                sim.url(dest), "--dest-id",    "7",        "--end-ts", "1900000000"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Migration, ConcurrencyPrintsWhatOneAtATimePrints) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--cluster", "name=dst2 store=nntbs nodes=3", "--cluster", "name=dst3 store=nntbs nodes=3",
                       "--seed", kConcurrencySeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto one = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst"));
  ASSERT_EQ(one.status, 0) << one.err << one.out;
  auto many = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst2", {"--concurrency", "8"}));
  ASSERT_EQ(many.status, 0) << many.err << many.out;
  EXPECT_EQ(many.err, "");
  // Kept connections with more requests in flight per node than quarnelsim
  // has threads for them: none may wait for a thread that idle connections
  // hold (such a run used to stall until its requests timed out).
  auto kept = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst3", {"--concurrency", "16", "--reuse-connections"}), {},
                       std::chrono::seconds(90));
  ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
  EXPECT_EQ(kept.err, "");

  Blocks a = Split(one.out), b = Split(many.out), c = Split(kept.out);
  ASSERT_GT(a.blocks.size(), 20u);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.blocks, c.blocks);
  EXPECT_EQ(a.tail, b.tail);  // the summary: metrics and bytes
  for (const char* dest : {"dst", "dst2", "dst3"}) {
    auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, dest, {"--concurrency", "3", "--reuse-connections"}));
    EXPECT_EQ(v.status, 0) << dest << "\n" << v.out << v.err;
  }
}

// Far more workers asked for than threads to be had (a container's process
// limit): the run says so and completes with the threads it got, on the
// driver's own thread when it got none.
TEST(Migration, ConcurrencyBeyondTheThreadLimitCompletes) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--cluster", "name=dst2 store=nntbs nodes=3", "--seed", kConcurrencySeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const struct {
    const char* dest;
    int limit;
    std::string warning;
  } cases[] = {{"dst", 0, "WARNING: 0 of "}, {"dst2", 6, "WARNING: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto env = e2e::FastSleep(1);
    env.push_back(fmt::format("E2E_THREAD_LIMIT={}", c.limit));
    auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, c.dest, {"--concurrency", "100000"}), env);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_THAT(run.err, HasSubstr(c.warning));
    EXPECT_THAT(run.err, HasSubstr("workers started, no further thread could be; continuing with "));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("terminate")));
    auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, c.dest));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

// A metric whose name is used as it is in request paths.
bool PlainName(const e2e::SourceMetric& m) {
  return std::all_of(m.name.begin(), m.name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_'; });
}

// The display name of `m` in `names` (plain, or with its check UUID).
bool Shows(const std::string& display, const e2e::SourceMetric& m) {
  return display == m.name || display == "[" + m.uuid + "] " + m.name;
}

TEST(Migration, ConcurrencyFailurePrintsTheCompletedPrefixThenResumes) {
  struct Case {
    const char* what;
    const char* store;  // the source's
    // The fault paths for the failing metric (each always answered 500).
    std::function<std::vector<std::string>(const e2e::SourceMetric&)> paths;
    const char* error;  // how the message starts
    bool waitsForEarlier;
  };
  const Case cases[] = {
      {"raw read, returned to the driver", "nnt",
       [](const e2e::SourceMetric& m) { return std::vector<std::string>{e2e::RawPath(m)}; },
       "ERROR: failed to migrate raw data for metric ", true},
      // Every rollup task of the metric fails at about the same time: one
      // message only.
      {"rollup reads, fatal inside their tasks", "nntbs",
       [](const e2e::SourceMetric& m) {
         return std::vector<std::string>{e2e::RollupPath(m, "nntbs", 60), e2e::RollupPath(m, "nntbs", 300),
                                         e2e::RollupPath(m, "nntbs", 1800)};
       },
       "ERROR: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SimProcess sim({"--cluster", std::string("name=src nodes=3 numeric=60,300,1800 store=") + c.store, "--cluster",
                         "name=dst store=nntbs nodes=3 numeric=60,300,1800", "--seed", kConcurrencySeed});
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto dry = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst", {"--dry-run"}));
    ASSERT_EQ(dry.status, 0) << dry.err;
    const Blocks all = Split(dry.out);
    const std::vector<e2e::SourceMetric> metrics = e2e::SourceMetrics(sim);

    // The failing metric: a numeric one with data, past the middle of the list.
    size_t failing = all.blocks.size();
    const e2e::SourceMetric* target = nullptr;
    for (size_t i = all.blocks.size() / 2; i < all.blocks.size() && target == nullptr; ++i) {
      bool withData = false;
      for (const auto& l : all.blocks[i]) withData |= l.starts_with("  raw ");
      if (!withData) continue;
      for (const auto& m : metrics) {
        if (Shows(all.blocks[i][0], m) && PlainName(m) && m.type.find("numeric") != std::string::npos) {
          target = &m;
          failing = i;
          break;
        }
      }
    }
    ASSERT_NE(target, nullptr) << dry.out;
    for (const std::string& path : c.paths(*target)) {
      ASSERT_TRUE(
          e2e::AddFault(sim, e2e::FaultJSON("kind=status cluster=src method=GET status=500 body=broken path=" + path)));
    }

    const std::string dir = e2e::TempDir("concurrency-failure");
    const std::string checkpoint = dir + "/checkpoint";
    auto r = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst", {"--concurrency", "6", "--checkpoint", checkpoint}),
                      e2e::FastSleep(0.01));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Count(r.err, "ERROR: "), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("broken"));
    // The blocks printed are those of the metrics completed before the first
    // one that did not complete. An error returned to the driver waits for
    // the metrics before it; one inside a task ends the process at once.
    const Blocks got = Split(r.out);
    if (c.waitsForEarlier) {
      EXPECT_EQ(got.blocks.size(), failing) << r.out;
    } else {
      EXPECT_LE(got.blocks.size(), failing) << r.out;
    }
    ASSERT_LE(got.blocks.size(), failing);
    EXPECT_TRUE(std::equal(got.blocks.begin(), got.blocks.end(), all.blocks.begin())) << r.out;
    EXPECT_TRUE(got.tail.empty()) << r.out;  // no summary

    // The checkpoint holds every metric completed in order before the run
    // ended: all the printed ones when the error came back to the driver.
    size_t next = 0;
    if (auto name = e2e::CheckpointValue(checkpoint, "next_start_metric")) {
      while (next < all.blocks.size() && all.blocks[next][0] != *name) ++next;
    }
    if (c.waitsForEarlier) {
      EXPECT_EQ(next, failing) << e2e::ReadFile(checkpoint);
    } else {
      EXPECT_LE(next, got.blocks.size()) << e2e::ReadFile(checkpoint);
    }

    // Resumed from the checkpoint, the account is complete.
    ASSERT_TRUE(e2e::ClearFaults(sim));
    auto resumed = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst", {"--concurrency", "6", "--checkpoint", checkpoint}));
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    const Blocks rest = Split(resumed.out);
    EXPECT_TRUE(std::equal(rest.blocks.begin(), rest.blocks.end(), all.blocks.begin() + static_cast<long>(next),
                           all.blocks.end()));
    auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "dst"));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    std::filesystem::remove_all(dir);
  }
}

// What the destination's nodes answer for every metric: raw and text reads on
// each node, and the account's search (activity included). Rollup blocks
// carry the time they were converted, so they are compared slot by slot on
// every owner by quarnelverify instead.
std::string Snapshot(const e2e::SimProcess& sim, const std::vector<e2e::SourceMetric>& metrics) {
  std::string out;
  auto get = [&](const std::string& url, const std::string& path) {
    auto r = sim::testing::Send(url, "GET", path);
    out += fmt::format("{} {} {} {}\n{}\n", url, path, r.ok, r.status, r.body);
  };
  get(sim.url("dst"), "/find/7/tags?query=and(__name%3A*)");
  for (int node = 0; node < 3; ++node) {
    const std::string url = sim.url("dst", node);
    for (const auto& m : metrics) {
      if (!PlainName(m)) continue;
      get(url, e2e::RawPath(m));
      get(url, e2e::TextPath(m));
    }
  }
  return out;
}

TEST(Migration, ConcurrencyWritingTwiceLeavesTheDestinationAsOnce) {
  // Raw batches, text batches, rollup merges (converted from NNT) and the
  // activity rebuild, every one sent twice.
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3 numeric=60,300,1800", "--cluster",
                       "name=dst store=nntbs nodes=3 numeric=60,300,1800", "--seed", kConcurrencySeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto metrics = e2e::SourceMetrics(sim);
  auto once = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst", {"--concurrency", "4"}));
  ASSERT_EQ(once.status, 0) << once.err << once.out;
  const std::string afterOnce = Snapshot(sim, metrics);
  ASSERT_THAT(afterOnce, HasSubstr(" 200\n"));
  auto twice = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst", {"--concurrency", "4"}));
  ASSERT_EQ(twice.status, 0) << twice.err << twice.out;
  EXPECT_TRUE(Snapshot(sim, metrics) == afterOnce) << "the second run changed what the destination holds";
  auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "dst"));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// --concurrency auto against nodes that serve two requests at a time each
// (a few more queued, the rest refused with 503 and Retry-After) and a
// destination that refuses its first rollup writes: the limits are cut,
// each cut says so on standard error, and what is printed and copied is
// what one metric at a time prints and copies; the report's summary holds
// the limits as they ended. quarnelverify takes the same options.
TEST(Migration, ConcurrencyAutoAdaptsToRefusingNodes) {
  const std::string busy = " capacity=2 queue=8 retry_after=1 service_time=5ms";
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3" + busy, "--cluster", "name=dst store=nntbs nodes=3",
                       "--cluster", "name=dst2 store=nntbs nodes=3" + busy, "--fault",
                       "kind=status cluster=dst2 status=503 count=2 method=POST path=/nntbs", "--seed",
                       kConcurrencySeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto one = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "dst"));
  ASSERT_EQ(one.status, 0) << one.err << one.out;
  const std::string report = std::filesystem::temp_directory_path() / fmt::format("auto-{}.jsonl", getpid());
  std::filesystem::remove(report);
  auto adaptive = e2e::Run(QUARNELMIGRATE_BIN,
                           Args(sim, "dst2", {"--concurrency", "auto", "--max-concurrency", "16", "--report", report}),
                           e2e::FastSleep(0.1));
  ASSERT_EQ(adaptive.status, 0) << adaptive.err << adaptive.out;
  EXPECT_THAT(adaptive.err, ::testing::MatchesRegex("(WARNING: (source|dest) limit cut from [0-9]+ to [0-9]+ metrics "
                                                    "in flight: [^\n]+\n)+"));
  Blocks a = Split(one.out), b = Split(adaptive.out);
  ASSERT_GT(a.blocks.size(), 20u);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.tail, b.tail);
  const std::string summary = e2e::Lines(e2e::ReadFile(report)).back();
  std::filesystem::remove(report);
  EXPECT_THAT(summary,
              ::testing::ContainsRegex(R"("concurrency":\{"limit":[0-9]+,"clusters":\[\{"cluster":"source",)"));
  auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "dst2", {"--concurrency", "auto", "--max-concurrency", "4"}),
                    e2e::FastSleep(0.1));
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

}  // namespace
