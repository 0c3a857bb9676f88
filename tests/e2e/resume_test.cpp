// Interrupted runs continue from their checkpoint: killed at random points,
// by SIGINT, SIGTERM or SIGKILL, and started again until one finishes, the
// destination then holds everything. A stopped run's checkpoint is where it
// stopped, not a moment before. A checkpoint of another run is refused,
// a finished one makes a new run do nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <regex>

#include "tests/e2e/checkpoint_file.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kResumeSeed =
    "cluster=src account=7 seed=5 span=6h interval=1m text_interval=30m numeric=12 text=4 histogram=2 "
    "numeric_histogram=2 numeric_text=2 rollup_only=2 checks=3 special=true";
// Every raw read takes a while, so that kills land in the middle of the list.
const std::string kSlowResumeReads = "kind=latency cluster=src method=GET path=/raw/ latency=60ms";

TEST(Resume, KilledAtRandomPointsThenResumedUntilDone) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kResumeSeed, "--fault", kSlowResumeReads});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-e2e");
  const std::string checkpoint = dir + "/checkpoint";
  const std::vector<std::string> args = e2e::MigrateArgs(sim, {"--checkpoint", checkpoint});

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int signals[] = {SIGINT, SIGKILL, SIGTERM};
  int resumed = 0;
  bool done = false;
  for (int round = 0; round < 12 && !done; ++round) {
    e2e::Child run(QUARNELMIGRATE_BIN, args);
    ASSERT_TRUE(run.ok()) << run.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 900));
    const int sig = signals[round % 3];
    run.Kill(sig);
    e2e::RunResult r = run.Wait();
    if (r.status == 0) {
      done = true;  // finished before the signal
      break;
    }
    if (r.out.find("resuming after metric ") != std::string::npos) ++resumed;
    if (sig == SIGKILL || r.signal == sig) {
      // Killed outright (or before the run took its first metric).
      EXPECT_EQ(r.signal, sig) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(sig == SIGINT ? "stopped by SIGINT before " : "stopped by SIGTERM before "));
    EXPECT_THAT(r.err, HasSubstr("run again with --checkpoint " + checkpoint));
    EXPECT_THAT(r.err, HasSubstr("--start-metric '"));
    EXPECT_THAT(r.out, Not(HasSubstr("\nmigrated ")));
    // A stop puts the last completed metric on disk before the process
    // ends: the file continues exactly where the message says.
    if (auto next = e2e::CheckpointValue(checkpoint, "next_start_metric")) {
      EXPECT_THAT(r.err, HasSubstr(" before metric " + *next + ": ")) << e2e::ReadFile(checkpoint);
    }
  }
  if (!done) {
    // The last run goes to the end, with the progress figures in a log.
    auto last = e2e::Run(QUARNELMIGRATE_BIN, [&] {
      auto a = args;
      a.push_back("--progress");
      return a;
    }());
    ASSERT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_THAT(last.out, HasSubstr("\nmigrated "));
    EXPECT_THAT(last.err, HasSubstr("done: "));
    EXPECT_THAT(last.out, Not(HasSubstr("done: ")));
    if (last.out.find("resuming after metric ") != std::string::npos) ++resumed;
  }
  EXPECT_GE(resumed, 1) << "no run resumed from a checkpoint";
  EXPECT_THAT(e2e::ReadFile(checkpoint), HasSubstr("\nfinished yes\n"));

  // Finished: a new run only says so.
  auto again = e2e::Run(QUARNELMIGRATE_BIN, args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::StartsWith("checkpoint " + checkpoint + ": the run is finished"));
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 1) << again.out;

  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, Not(HasSubstr("DIFF")));
  std::filesystem::remove_all(dir);
}

// A write rate far below what a metric needs stalls the run: it says so, and
// one SIGINT stops it within seconds, the metric being written left for the
// next run, which copies everything.
TEST(Resume, OneSignalStopsAWriteWaitingForTheRateLimit) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=2", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed", kResumeSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-rate");
  const std::string checkpoint = dir + "/checkpoint";
  e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint, "--max-write-rate", "10"}));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.WaitForOutput([](const std::string& out) { return !e2e::MetricNames(out).empty(); }, 60s))
      << run.out();
  std::this_thread::sleep_for(1s);  // into the wait for the first write
  run.Kill(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  auto r = run.Wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  // Metrics without data to write may pass before the first that has some.
  const auto names = e2e::MetricNames(r.out);
  ASSERT_FALSE(names.empty()) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("WARNING: a write of [0-9.]+ kB takes about [0-9hms]+ at "
                                                  "--max-write-rate 10 B/s; the run shows no progress meanwhile\n")))
      << r.err;
  EXPECT_THAT(r.err, HasSubstr("stopped by SIGINT before metric " + names.back() + ": run again with --checkpoint " +
                               checkpoint + " (or --start-metric '" + names.back() + "')\n"));
  if (const std::string kept = e2e::ReadFile(checkpoint); !kept.empty()) {
    EXPECT_THAT(kept, HasSubstr("\nnext_start_metric " + names.back() + "\n"));
  }

  auto next = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("\n" + names.back() + "\n"));
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  std::filesystem::remove_all(dir);
}

TEST(Resume, CheckpointOfAnotherRunIsRefused) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=2", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed", kResumeSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-refuse");
  const std::string checkpoint = dir + "/checkpoint";

  auto first = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint, "--num-metrics", "2"}));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string before = e2e::ReadFile(checkpoint);
  EXPECT_THAT(before, HasSubstr("\nlast_position 1\n"));
  EXPECT_THAT(before, HasSubstr("\nfinished no\n"));

  const struct {
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {{"--dest-id", "8"}, "destination account 7 (checkpoint) vs 8 (this run)"},
      {{"--proc-count", "2", "--proc-num", "1"},
       "process count 1 (checkpoint) vs 2 (this run), process number 0 "
       "(checkpoint) vs 1 (this run)"},
      {{"--start-ts", "100"}, "start timestamp 1 (checkpoint) vs 100 (this run)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst")};
    if (c.extra[0] != "--dest-id") a.insert(a.end(), {"--dest-id", "7"});
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    a.insert(a.end(), {"--checkpoint", checkpoint});
    auto r = e2e::Run(QUARNELMIGRATE_BIN, a);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("ERROR: checkpoint " + checkpoint + " belongs to another run: " + c.want));
    EXPECT_EQ(e2e::ReadFile(checkpoint), before) << "a refused run must leave the checkpoint alone";
  }

  // The same run continues after the second metric.
  auto next = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("  resuming after metric "));
  EXPECT_THAT(e2e::ReadFile(checkpoint), HasSubstr("\nfinished yes\n"));
  std::filesystem::remove_all(dir);
}

// A run that ends with copies missing keeps its checkpoint before them: the
// same command, once the node is back, copies them and verifies clean.
TEST(Resume, MissingReplicasAreCopiedByTheNextRun) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kResumeSeed, "--fault", "kind=down cluster=dst node=1 start=0s end=4s"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-replicas");
  const std::string checkpoint = dir + "/checkpoint";
  const std::vector<std::string> args = e2e::MigrateArgs(sim, {"--checkpoint", checkpoint});

  auto first = e2e::Run(QUARNELMIGRATE_BIN, args, e2e::FastSleep(0.1));
  ASSERT_EQ(first.status, 2) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("checkpoint " + checkpoint + " is kept before the first metric a node missed"));
  EXPECT_THAT(e2e::ReadFile(checkpoint), Not(HasSubstr("\nfinished yes\n")));

  std::this_thread::sleep_until(started + std::chrono::milliseconds(4500));
  auto second = e2e::Run(QUARNELMIGRATE_BIN, args, e2e::FastSleep(0.1));
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr("the run is finished")));
  EXPECT_THAT(e2e::ReadFile(checkpoint), HasSubstr("\nfinished yes\n"));
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out;
  std::filesystem::remove_all(dir);
}

// Runs that copy less than the whole share, or nothing, never leave a
// checkpoint the full run would take as its own finished one.
TEST(Resume, PartialSelectionsAndDryRunsDoNotFinishTheFullRun) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=2", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed", kResumeSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-selection");
  const std::string checkpoint = dir + "/checkpoint";

  // A dry run records nothing.
  auto dry = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--dry-run", "--checkpoint", checkpoint}));
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_FALSE(std::filesystem::exists(checkpoint)) << e2e::ReadFile(checkpoint);

  std::string plainName;
  std::istringstream lines(dry.out);
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_match(l, std::regex("[a-z][a-z0-9_.]*\\.[0-9]+"))) plainName = l;
  }
  ASSERT_FALSE(plainName.empty()) << dry.out;
  const std::string locators = dir + "/locators.json";
  std::ofstream(locators) << R"([{"uuid":"00000000-0000-0000-0000-000000000001","metric_name":"a","type":"numeric"},
    {"uuid":"00000000-0000-0000-0000-000000000002","metric_name":"b","type":"numeric"}])";

  const struct {
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {{"--start-metric", plainName}, "start metric '" + plainName + "' (checkpoint) vs none (this run)"},
      {{"--metric-locators", locators}, "metric locators 'fnv1a64:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[0]);
    std::filesystem::remove(checkpoint);
    auto a = e2e::MigrateArgs(sim, c.extra);
    a.insert(a.end(), {"--checkpoint", checkpoint});
    auto part = e2e::Run(QUARNELMIGRATE_BIN, a);
    ASSERT_EQ(part.status, 0) << part.out << part.err;
    auto full = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_THAT(full.err, HasSubstr("ERROR: checkpoint " + checkpoint + " belongs to another run: " + c.want));
  }

  // The full run with a checkpoint of its own copies everything.
  std::filesystem::remove(checkpoint);
  auto full = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out;
  std::filesystem::remove_all(dir);
}

// Where the checkpoint cannot be written, or what it holds cannot be read,
// is said before any metric is copied, naming the path as given.
TEST(Resume, UnusableCheckpointIsRefusedBeforeCopying) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=2", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed", kResumeSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("resume-unusable");
  const std::string cut = dir + "/cut";
  std::ofstream(cut) << "quarnelmigrate checkpoint 2\nsource_node a\nsource_acc";
  const std::string old = dir + "/old";
  std::ofstream(old) << "quarnelmigrate checkpoint 1\nsource_node a\n";

  const struct {
    std::string path, want;
  } cases[] = {
      {dir + "/missing/checkpoint", "ERROR: cannot write checkpoint " + dir + "/missing/checkpoint: No such file"},
      {dir, "ERROR: cannot write checkpoint " + dir + ": it is a directory"},
      {cut, "ERROR: checkpoint " + cut + ": the file is cut short"},
      {old, "ERROR: checkpoint " + old + ": written by an earlier version"},
  };
  for (const auto& c : cases) {
    auto r = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", c.path}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.want));
    EXPECT_THAT(r.err, Not(HasSubstr(".tmp")));
    EXPECT_THAT(r.out, Not(HasSubstr("using source")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/checkpoint.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
