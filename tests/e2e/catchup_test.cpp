// The cutover of a live account: a bulk pass with a checkpoint, catch-up
// passes while the account's writers keep writing, the writers stopped, a
// final pass, and quarnelverify over the migrated window.
#include <signal.h>

#include <chrono>
#include <sstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/testing.h"
#include "tests/e2e/checkpoint_file.h"
#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;

// Metric batches the destination has taken so far.
uint64_t BatchesWritten(const e2e::SimProcess& sim) {
  uint64_t n = 0;
  for (int i = 0; i < 3; ++i) n += e2e::NodeCounter(sim, "dst", i, "requests", "POST /raw");
  return n;
}

// The window a catch-up pass reports after its summary: since, from and end.
struct Window {
  int64_t since = 0, from = 0, end = 0;
};
std::optional<Window> PassWindow(const std::string& out) {
  static const std::regex line("covered ([0-9]+) -> ([0-9]+) \\(since ([0-9]+), overlap [0-9]+s\\)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return Window{std::stoll(m[3]), std::stoll(m[1]), std::stoll(m[2])};
}

void ExpectNoDifference(const e2e::SimProcess& sim, int64_t end) {
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim, {"--end-ts", std::to_string(end)}));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr(" 0 different, 0 missing, 0 unreadable"));
}

class Cutover : public ::testing::TestWithParam<std::string> {};

TEST_P(Cutover, CatchUpPassesLeaveNothingBehind) {
  e2e::SimProcess sim(e2e::LiveClusters(GetParam()));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("cutover-" + GetParam());
  const std::string checkpoint = dir + "/share-0";
  const std::vector<std::string> catchUp = {"--checkpoint", checkpoint, "--catch-up", "--overlap", "2s"};

  // Before any bulk pass there is nothing to catch up with, and nothing is written.
  auto early = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, catchUp));
  EXPECT_EQ(early.status, 1);
  EXPECT_THAT(early.err,
              HasSubstr("--catch-up continues a finished run: checkpoint " + checkpoint + " does not exist"));
  EXPECT_EQ(BatchesWritten(sim), 0u);

  auto bulk = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(bulk.status, 0) << bulk.err << bulk.out;
  // Two catch-up passes while the writer writes, each where the last ended.
  int64_t lastEnd = 0;
  for (int pass : {2, 3}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second asks for passes until one is short: the first one is.
    std::vector<std::string> args = catchUp;
    if (pass == 3) args.insert(args.end(), {"--repeat-until", "1h"});
    auto r = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, args));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_THAT(r.out, HasSubstr("pass " + std::to_string(pass) + " (catch-up) covered "));
    if (pass == 3) {
      EXPECT_THAT(r.out,
                  ::testing::ContainsRegex("\ncaught up: pass 3 ended [0-9.m]+s ago, less than --repeat-until 1h"));
    }
    auto w = PassWindow(r.out);
    ASSERT_TRUE(w) << r.out;
    if (lastEnd != 0) {
      EXPECT_EQ(w->since, lastEnd);
    }
    EXPECT_EQ(w->from, w->since - 2);
    lastEnd = w->end;
  }

  ASSERT_EQ(sim::testing::Send(sim.url("src"), "DELETE", "/_sim/live?cluster=src").status, 200);
  // The final pass starts after the last sample's second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto last = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, catchUp));
  ASSERT_EQ(last.status, 0) << last.err << last.out;
  auto final = PassWindow(last.out);
  ASSERT_TRUE(final) << last.out;
  EXPECT_EQ(final->since, lastEnd);
  ExpectNoDifference(sim, final->end);

  // The same pass once more leaves the destination as it was.
  auto again = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--since", std::to_string(final->since), "--overlap",
                                                                   "2s", "--end-ts", std::to_string(final->end)}));
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  auto repeated = PassWindow(again.out);
  ASSERT_TRUE(repeated) << again.out;
  EXPECT_EQ(repeated->from, final->from);
  ExpectNoDifference(sim, final->end);

  // With nothing new since the final pass, no batch is written.
  const uint64_t batches = BatchesWritten(sim);
  auto idle = e2e::Run(QUARNELMIGRATE_BIN,
                       e2e::MigrateArgs(sim, {"--checkpoint", checkpoint, "--catch-up", "--overlap", "0s"}));
  ASSERT_EQ(idle.status, 0) << idle.err << idle.out;
  EXPECT_THAT(idle.out, HasSubstr("pass 5 (catch-up) covered "));
  EXPECT_EQ(BatchesWritten(sim), batches) << idle.out;
}

INSTANTIATE_TEST_SUITE_P(Sources, Cutover, ::testing::Values("nnt", "nntbs"));

// --repeat-until runs passes back to back in one invocation, each from where
// the last ended, as long as they end further behind the clock than asked:
// here reads are slow until the second pass has ended, and the third is short.
TEST(CatchUp, RepeatUntilRunsPassesUntilOneEndsCloseToTheClock) {
  e2e::SimProcess sim(e2e::LiveClusters("nntbs"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("catchup-repeat");
  const std::string checkpoint = dir + "/share-0";
  auto bulk = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(bulk.status, 0) << bulk.err << bulk.out;
  ASSERT_TRUE(e2e::AddFault(sim, e2e::FaultJSON("kind=latency cluster=src method=GET path=/raw/ latency=200ms")));
  e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint, "--catch-up", "--overlap", "2s",
                                                            "--repeat-until", "2s"}));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.WaitForOutput(
      [](const std::string& out) { return out.find("pass 2 (catch-up) covered ") != std::string::npos; },
      std::chrono::seconds(120)))
      << run.out();
  ASSERT_TRUE(e2e::ClearFaults(sim));
  auto r = run.Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\ncaught up: pass [3-9] ended [0-9.m]+s ago, less than --repeat-until 2s\n"));
  // Every pass is in the checkpoint, each starting where the one before ended.
  std::vector<Window> passes;
  std::istringstream in(e2e::ReadFile(checkpoint));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    Window w;
    if (fields >> key >> w.since >> w.from >> w.end && key == "pass") passes.push_back(w);
  }
  ASSERT_GE(passes.size(), 3u) << e2e::ReadFile(checkpoint);
  for (size_t i = 2; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i].since, passes[i - 1].end) << i;
    EXPECT_EQ(passes[i].from, passes[i].since - 2) << i;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("pass {} (catch-up) covered {} -> {} (since {}, overlap 2s)", i + 1,
                                             passes[i].from, passes[i].end, passes[i].since)));
  }
  EXPECT_THAT(e2e::ReadFile(checkpoint), HasSubstr("\nfinished yes\n"));
  ExpectNoDifference(sim, passes.back().end - 1);
}

// A catch-up run that finishes a pass an earlier one began goes on into a
// pass of its own, up to its start: the final pass of the cutover covers
// everything written before it, however the passes before it ended.
TEST(CatchUp, FinalPassAfterAnInterruptedOneCoversItsOwnStart) {
  e2e::SimProcess sim(e2e::LiveClusters("nntbs"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("catchup-interrupted");
  const std::string checkpoint = dir + "/share-0";
  const std::vector<std::string> catchUp = {"--checkpoint", checkpoint, "--catch-up", "--overlap", "2s"};
  auto bulk = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(bulk.status, 0) << bulk.err << bulk.out;

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(e2e::AddFault(sim, e2e::FaultJSON("kind=latency cluster=src method=GET path=/raw/ latency=300ms")));
  std::vector<std::string> repeated = catchUp;
  repeated.insert(repeated.end(), {"--repeat-until", "300ms"});
  e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, repeated));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.WaitForOutput([](const std::string& out) { return !e2e::MetricNames(out).empty(); },
                                std::chrono::seconds(60)))
      << run.out();
  run.Kill(SIGINT);
  auto stopped = run.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(e2e::ClearFaults(sim));
  ASSERT_EQ(stopped.status, 130) << stopped.out << stopped.err;

  // The writer goes on a while after the interrupted pass's end, then stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_EQ(sim::testing::Send(sim.url("src"), "DELETE", "/_sim/live?cluster=src").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto last = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, catchUp));
  ASSERT_EQ(last.status, 0) << last.err << last.out;
  EXPECT_THAT(last.out, ::testing::ContainsRegex("\npass 2 was begun by an earlier run and ends before this run "
                                                 "started: pass 3 goes on to [0-9]+\n"));
  EXPECT_THAT(last.out, HasSubstr("pass 3 (catch-up) covered "));
  auto verify = e2e::Run(QUARNELVERIFY_BIN, e2e::MigrateArgs(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr(" 0 different, 0 missing, 0 unreadable"));
}

// A run stopped before its first metric has its window on file already: run
// again later, it keeps it.
TEST(CatchUp, RunStoppedBeforeItsFirstMetricKeepsItsWindow) {
  e2e::SimProcess sim(e2e::LiveClusters("nntbs"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("catchup-window");
  const std::string checkpoint = dir + "/share-0";
  const std::vector<std::string> args = e2e::MigrateArgs(sim, {"--checkpoint", checkpoint});
  // The listing is slow, so that the signal comes before any metric.
  ASSERT_TRUE(e2e::AddFault(sim, e2e::FaultJSON("kind=latency cluster=src method=GET path=/find/ latency=1500ms")));
  e2e::Child run(QUARNELMIGRATE_BIN, args);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(
      run.WaitForOutput([](const std::string& out) { return out.find("found matching rollups") != std::string::npos; },
                        std::chrono::seconds(60)))
      << run.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.Kill(SIGINT);
  auto stopped = run.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(e2e::ClearFaults(sim));
  ASSERT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  EXPECT_TRUE(e2e::MetricNames(stopped.out).empty()) << stopped.out;
  const std::optional<std::string> end = e2e::CheckpointValue(checkpoint, "end_ts");
  ASSERT_TRUE(end) << e2e::ReadFile(checkpoint);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto again = e2e::Run(QUARNELMIGRATE_BIN, args);
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  EXPECT_EQ(e2e::CheckpointValue(checkpoint, "end_ts"), end);
  EXPECT_THAT(e2e::ReadFile(checkpoint), HasSubstr("\nfinished yes\n"));
}

// Shares of a live account run their catch-up passes each on its own
// clock, so their windows differ, and so do the lists of metrics active in
// them: every metric still stays with one share from pass to pass, and the
// shares together leave nothing behind.
TEST(CatchUp, SharesWithWindowsOfTheirOwnLeaveNothingBehind) {
  e2e::SimProcess sim(e2e::LiveClusters("nntbs"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("catchup-shares");
  auto share = [&](int i, std::vector<std::string> more) {
    std::vector<std::string> args = {
        "--proc-count", "2", "--proc-num", std::to_string(i), "--checkpoint", dir + "/share-" + std::to_string(i)};
    args.insert(args.end(), more.begin(), more.end());
    return e2e::MigrateArgs(sim, args);
  };
  // The bulk passes start together, as the parallel launcher starts them.
  {
    e2e::Child first(QUARNELMIGRATE_BIN, share(0, {})), second(QUARNELMIGRATE_BIN, share(1, {}));
    for (e2e::Child* c : {&first, &second}) {
      auto bulk = c->Wait(std::chrono::seconds(120));
      ASSERT_EQ(bulk.status, 0) << bulk.err << bulk.out;
    }
  }
  const std::vector<std::string> catchUp = {"--catch-up", "--overlap", "2s"};
  // Passes of the two shares one after the other, more of them for share 0.
  for (int i : {0, 1, 0, 0, 1, 0}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto r = e2e::Run(QUARNELMIGRATE_BIN, share(i, catchUp));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  ASSERT_EQ(sim::testing::Send(sim.url("src"), "DELETE", "/_sim/live?cluster=src").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int64_t end = 0;
  for (int i : {0, 1}) {
    auto last = e2e::Run(QUARNELMIGRATE_BIN, share(i, catchUp));
    ASSERT_EQ(last.status, 0) << last.err << last.out;
    auto w = PassWindow(last.out);
    ASSERT_TRUE(w) << last.out;
    end = std::max(end, w->end);
  }
  ExpectNoDifference(sim, end);
}

// A catch-up pass stopped half-way says how to finish that same pass: from
// its checkpoint, or without one from the metric it stopped before, with the
// end it had. Done so, the window holds everything.
TEST(CatchUp, StoppedPassSaysHowToFinishIt) {
  e2e::SimProcess sim(e2e::LiveClusters("nntbs"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("catchup-stopped");
  const std::string checkpoint = dir + "/share-0";
  auto bulk = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--checkpoint", checkpoint}));
  ASSERT_EQ(bulk.status, 0) << bulk.err << bulk.out;
  const std::string since = e2e::CheckpointValue(checkpoint, "end_ts").value_or("");
  ASSERT_FALSE(since.empty()) << e2e::ReadFile(checkpoint);

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"from the checkpoint", {"--checkpoint", checkpoint, "--catch-up", "--overlap", "2s"}},
      {"from --since", {"--since", since, "--overlap", "2s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Every raw read takes a while, so that the signal lands inside the pass.
    ASSERT_TRUE(e2e::AddFault(sim, e2e::FaultJSON("kind=latency cluster=src method=GET path=/raw/ latency=300ms")));
    e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, c.args));
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run.WaitForOutput([](const std::string& out) { return !e2e::MetricNames(out).empty(); },
                                  std::chrono::seconds(60)))
        << run.out();
    run.Kill(SIGINT);
    auto r = run.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(e2e::ClearFaults(sim));
    ASSERT_EQ(r.status, 130) << r.out << r.err;
    std::vector<std::string> again = c.args;
    if (c.args[0] == "--checkpoint") {
      EXPECT_THAT(r.err, ::testing::EndsWith(": run again with --checkpoint " + checkpoint + "\n"));
    } else {
      static const std::regex advice("before metric (.+): run again with --start-metric '(.+)' --end-ts ([0-9]+)\n$");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.err, m, advice)) << r.err;
      EXPECT_EQ(m[1], m[2]);
      again.insert(again.end(), {"--start-metric", m[2], "--end-ts", m[3]});
    }
    auto finished = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, again));
    ASSERT_EQ(finished.status, 0) << finished.err << finished.out;
    auto w = PassWindow(finished.out);
    ASSERT_TRUE(w) << finished.out;
    EXPECT_EQ(std::to_string(w->since), since);
    // The writer still writes: what it wrote in the pass's last second after
    // the pass listed its metrics is the next pass's.
    ExpectNoDifference(sim, w->end - 1);
  }
}

}  // namespace
