// scripts/migrate-parallel as an operator meets it: Ctrl-C on its terminal,
// the same command again, a share that is killed, the help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kParallelSeed =
    "cluster=src account=7 seed=5 span=2h interval=1m text_interval=30m numeric=24 text=3 histogram=1 checks=3";
// Every raw read takes a while, so that a Ctrl-C lands while shares copy.
const std::string kSlowParallelReads = "kind=latency cluster=src method=GET path=/raw/ latency=150ms";

// The launcher in a session of its own, so that a signal to its process
// group is what a terminal's Ctrl-C is.
std::vector<std::string> Launch(std::vector<std::string> args) {
  args.insert(args.begin(), MIGRATE_PARALLEL);
  return args;
}

TEST(Parallel, CtrlCStopsEveryShareOnceAndTheSameCommandFinishes) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=2", "--cluster", "name=dst store=nntbs nodes=2",
                       "--seed", kParallelSeed, "--fault", kSlowParallelReads});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("parallel-e2e");
  const e2e::EnvChanges env = {std::string("QUARNELMIGRATE=") + QUARNELMIGRATE_BIN, "LOG_DIR=" + dir};
  const std::vector<std::string> args = Launch({"3", "--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst"),
                                                "--dest-id", "7", "--report", dir + "/report.jsonl"});

  e2e::Child run("/usr/bin/setsid", args, env);
  ASSERT_TRUE(run.ok()) << run.error();
  // Every share has copied a metric.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto copying = [&] {
    for (int i = 0; i < 3; ++i) {
      const std::string log = e2e::ReadFile(dir + "/migrate-" + std::to_string(i) + ".log");
      if (log.find("  raw ") == std::string::npos) return false;
    }
    return true;
  };
  while (!copying() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(copying()) << e2e::ReadFile(dir + "/migrate-0.log");
  ::kill(-run.pid(), SIGINT);
  e2e::RunResult r = run.Wait();

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  int64_t copied = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string log = e2e::ReadFile(dir + "/migrate-" + std::to_string(i) + ".log");
    // One signal each: the share finished its metric and said where it stopped.
    EXPECT_THAT(log, HasSubstr("stopped by SIGINT before metric ")) << "share " << i << ":\n" << log;
    EXPECT_THAT(r.out, HasSubstr("process " + std::to_string(i) + ": exit status 130, stopped by SIGINT"));
    for (size_t at = log.find("\n  raw "); at != std::string::npos; at = log.find("\n  raw ", at + 1)) ++copied;
  }
  ASSERT_GT(copied, 0);
  // What the shares completed is counted; the advice is what this launcher takes.
  EXPECT_THAT(r.out, HasSubstr("total: "));
  EXPECT_THAT(r.out, Not(HasSubstr("total: 0 metrics")));
  EXPECT_THAT(r.out, HasSubstr("migrated by 3 of 3 shares"));
  EXPECT_THAT(r.err, HasSubstr("share 0: stopped by SIGINT before metric "));
  EXPECT_THAT(r.err, HasSubstr("run the same command again"));
  EXPECT_THAT(r.err, Not(HasSubstr("--checkpoint")));
  EXPECT_THAT(r.err, Not(HasSubstr("--start-metric")));

  // Again: every share continues; the first run's logs are kept.
  auto again = e2e::Run("/usr/bin/setsid", args, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (int i = 0; i < 3; ++i) {
    const std::string base = dir + "/migrate-" + std::to_string(i) + ".log";
    EXPECT_THAT(e2e::ReadFile(base + ".1"), HasSubstr("stopped by SIGINT")) << "share " << i;
    EXPECT_THAT(e2e::ReadFile(base), HasSubstr("resuming after metric ")) << "share " << i;
  }
  auto verify = e2e::Run(QUARNELVERIFY_BIN,
                         {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst"), "--dest-id", "7"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // One report: both runs of every share, in share order, then the summary
  // of the whole, which counts each metric copied once.
  const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(dir + "/report.jsonl"));
  ASSERT_FALSE(lines.empty());
  int64_t runs = 0, copiedObjects = 0, share = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("\"type\":\"run\"") != std::string::npos) {
      ++runs;
      const size_t at = l.find("\"num\":");
      const int64_t num = std::stoll(l.substr(at + 6));
      EXPECT_GE(num, share) << "shares in order";
      share = num;
    }
    copiedObjects +=
        l.find("\"type\":\"metric\"") != std::string::npos && l.find("\"outcome\":\"skipped\"") == std::string::npos;
  }
  EXPECT_EQ(runs, 6);
  EXPECT_THAT(lines.back(), HasSubstr("\"type\":\"summary\",\"merged\":true,\"shares\":3,"));
  EXPECT_THAT(lines.back(), HasSubstr(",\"migrated\":" + std::to_string(copiedObjects) + ","));
  EXPECT_THAT(lines.back(), HasSubstr(",\"status\":0}"));
  EXPECT_THAT(lines.back(), HasSubstr("\"line\":\"" + e2e::Lines(again.out).back() + "\""));
  std::filesystem::remove_all(dir);
}

// A share's end as the launcher reports it, with a stand-in for the program.
TEST(Parallel, ExplainsHowEachShareEnded) {
  const std::string dir = e2e::TempDir("parallel-status");
  const struct {
    const char* name;
    const char* body;  // the stand-in's shell commands
    int status;        // the launcher's
    const char* out;
    const char* err;
  } cases[] = {
      {"killed", "kill -KILL $$", 1,
       "exit status 137, killed by SIGKILL (the kernel's out-of-memory killer, or kill -9)", "share 0 failed: see "},
      {"crashed", "kill -SEGV $$", 1, "exit status 139, killed by SIGSEGV", "share 0 failed: "},
      {"failed", "echo 'ERROR: failed to connect to source x' >&2; exit 1", 1, "exit status 1 (log ",
       "share 0 failed: ERROR: failed to connect to source x"},
      {"missing replicas",
       "echo 'migrated 4 metrics in 1s [1 kB]'; echo 'WARNING: rollups of 4 metrics not written to n (down at start)' "
       ">&2; exit 2",
       2, "total: 4 metrics migrated by 1 of 1 shares", "share 0: WARNING: rollups of 4 metrics"},
  };
  for (const auto& c : cases) {
    const std::string program = dir + "/stand-in";
    std::ofstream(program) << "#!/bin/sh\n" << c.body << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto r = e2e::Run(MIGRATE_PARALLEL, {"1", "--src", "x"}, {"QUARNELMIGRATE=" + program, "LOG_DIR=" + dir});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Parallel, HelpAndUsage) {
  auto help = e2e::Run(MIGRATE_PARALLEL, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  for (const char* want : {"usage: migrate-parallel N <quarnelmigrate options>", "LOG_DIR", "CHECKPOINT_DIR",
                           "QUARNELMIGRATE", "Exit statuses:", "130, 143", "Ctrl-C"}) {
    EXPECT_THAT(help.out, HasSubstr(want));
  }
  EXPECT_EQ(help.err, "");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"0"}, {"-3"}}) {
    auto r = e2e::Run(MIGRATE_PARALLEL, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("usage: migrate-parallel N"));
  }
}

}  // namespace
