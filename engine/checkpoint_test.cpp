#include "engine/checkpoint.h"
#include "engine/checkpoint_writer.h"

#include "engine/plan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace engine {
namespace {

CheckpointRecord sample() {
  CheckpointRecord r;
  r.id = {"node-a", "node-b", 7, 8, 4, 2, 1, 1'700'000'000, "fnv1a64:00ff", "mem\nfree", false};
  r.position = 41;
  r.lastMetric = "[6a1e-uuid] cpu\\load\nsecond line\t\x7f end";
  r.nextMetric = "disk free";
  r.passes = {{0, 0, 1'700'000'000}, {1'700'000'000, 1'699'999'700, 1'700'000'600}};
  return r;
}

TEST(Checkpoint, FormatParsesBackWhateverTheName) {
  for (bool finished : {false, true}) {
    CheckpointRecord r = sample();
    r.finished = finished;
    const std::string text = formatCheckpoint(r);
    // One record per line whatever bytes the names hold.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
    auto back = parseCheckpoint(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(formatCheckpoint(*back), text);
    EXPECT_EQ(back->lastMetric, r.lastMetric);
    EXPECT_EQ(back->finished, finished);
    ASSERT_EQ(back->passes.size(), 2u);
    EXPECT_EQ(back->passes[1].from, 1'699'999'700);
    EXPECT_TRUE(identityDifferences(back->id, r.id, true).empty());
  }
}

TEST(Checkpoint, DamagedFilesAreRefused) {
  const std::string good = formatCheckpoint(sample());
  const std::string cases[] = {
      "",
      "something else\n",
      good.substr(0, good.find("finished")),  // cut short
      good + "extra 1\n",                     // unknown key
      std::string(good).replace(good.find("proc_num 2"), 10, "proc_num x"),
      std::string(good).replace(good.find("finished no"), 11, "finished maybe"),
      std::string(good).replace(good.find("last_position 41"), 16, "last_position -5"),
      std::string(good).replace(good.find("\\x0a"), 4, "\\q"),
      // Passes chain from the bulk pass, each starting where the last ended.
      std::string(good).replace(good.find("pass 1700000000 "), 16, "pass 1700000001 "),
      std::string(good).replace(good.find("pass 0 0"), 8, "pass 5 0"),
      std::string(good).replace(good.find("pass 1700000000 1699999700"), 26, "pass 1700000000 1700000700"),
      good + "pass 1700000600 1700000300\n",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parseCheckpoint(text)) << text;

  // What an operator reads for a file cut inside a key, and for the first format.
  const struct {
    std::string text, want;
  } told[] = {
      {good.substr(0, good.find("source_account") + 10), "the file is cut short (its last line is not whole)"},
      {"quarnelmigrate checkpoint 1\nsource_node a\n", "written by an earlier version"},
  };
  for (const auto& t : told) {
    auto r = parseCheckpoint(t.text);
    ASSERT_FALSE(r) << t.text;
    EXPECT_EQ(r.error().message().substr(0, t.want.size()), t.want);
  }
}

TEST(Checkpoint, DifferencesNameEachField) {
  const RunIdentity a = sample().id;
  RunIdentity b = a;
  b.destNode = "node ID node-c";
  b.procNum = 3;
  b.endTimestamp = 5;
  b.metricLocators = "";
  b.startMetric = "disk";
  b.dryRun = true;
  auto d = identityDifferences(a, b, true);
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0], "destination node ID node-b (checkpoint) vs node-c (this run)");
  EXPECT_EQ(d[1], "process number 2 (checkpoint) vs 3 (this run)");
  EXPECT_EQ(d[2], "end timestamp 1700000000 (checkpoint) vs 5 (this run)");
  EXPECT_EQ(d[3], "metric locators 'fnv1a64:00ff' (checkpoint) vs none (this run)");
  EXPECT_EQ(d[4], "start metric 'mem\nfree' (checkpoint) vs 'disk' (this run)");
  EXPECT_EQ(d[5], "dry run no (checkpoint) vs yes (this run)");
  // A run that did not give its end timestamp takes the checkpoint's.
  EXPECT_EQ(identityDifferences(a, b, false).size(), 5u);
}

TEST(Checkpoint, WriteReplacesTheFileWholeAndLeavesNoTemporary) {
  const auto dir = std::filesystem::temp_directory_path() / ("ckpt-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "share-0").string();

  auto none = readCheckpoint(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  CheckpointRecord r = sample();
  ASSERT_TRUE(writeCheckpoint(path, r));
  r.position = 42;
  r.finished = true;
  ASSERT_TRUE(writeCheckpoint(path, r));
  auto back = readCheckpoint(path);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->position, 42);
  EXPECT_TRUE((*back)->finished);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A file that is not a checkpoint is an error, not an empty start.
  { std::ofstream(dir / "junk") << "hello\n"; }
  EXPECT_FALSE(readCheckpoint((dir / "junk").string()));
  // A directory that cannot be written to is reported.
  EXPECT_FALSE(writeCheckpoint((dir / "missing" / "c").string(), r));
  std::filesystem::remove_all(dir);
}

// A burst of completed metrics costs a write or two, not one each; what is
// on disk is a record handed over, and the last one is there after flush or
// when the writer goes away.
TEST(CheckpointWriter, CoalescesBurstsAndWritesTheLastRecordAtTheEnd) {
  const auto dir = std::filesystem::temp_directory_path() / ("ckpt-writer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "c").string();
  CheckpointRecord r = sample();
  {
    CheckpointWriter w(path, std::chrono::milliseconds(200));
    for (int i = 0; i < 2000; ++i) {
      r.position = i;
      ASSERT_TRUE(w.submit(r));
    }
    ASSERT_TRUE(w.flush());
    EXPECT_LE(w.writes(), 3);
    auto back = readCheckpoint(path);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->position, 1999);

    // Later records appear within about an interval, without a flush.
    r.position = 2000;
    ASSERT_TRUE(w.submit(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ((*readCheckpoint(path))->position, 2000);

    // One handed over just before the end is written by the destructor.
    r.position = 2001;
    r.finished = true;
    ASSERT_TRUE(w.submit(r));
  }
  auto last = readCheckpoint(path);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->position, 2001);
  EXPECT_TRUE((*last)->finished);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}

// A write that fails is not lost in the writer's thread: flush and every
// later submit return it, so the run ends with it.
TEST(CheckpointWriter, FailedWriteIsReported) {
  const auto dir = std::filesystem::temp_directory_path() / ("ckpt-writer-fail-" + std::to_string(getpid()));
  const std::string path = (dir / "gone" / "c").string();
  CheckpointWriter w(path, std::chrono::milliseconds(1));
  ASSERT_TRUE(w.submit(sample()));
  auto flushed = w.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message().rfind("cannot write checkpoint " + path, 0), 0u) << flushed.error().message();
  EXPECT_FALSE(w.submit(sample()));
  EXPECT_EQ(w.writes(), 0);
}

// The passes of a run as a checkpoint carries them from one invocation to
// the next: a catch-up pass needs a finished run, starts where the last pass
// ended, and one that was cut short goes on with its own window.
TEST(Checkpoint, CatchUpPassesFollowTheLastFinishedOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("ckpt-pass-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "share-0").string();
  auto plan = [](int64_t now, int64_t account = 7) {
    Plan p;
    p.sourceAccount = p.destAccount = account;
    p.run.startTimestamp = 1;
    p.run.endTimestamp = now;
    return p;
  };
  struct Opened {
    std::unique_ptr<ResumeSession> session;
    base::Result<> result;
  };
  auto open = [&](Plan& p, bool catchUp) {
    Opened o{std::make_unique<ResumeSession>(path, RunSelection{}, PassRequest{catchUp, 300}), {}};
    o.result = o.session->open(p, false);
    return o;
  };
  ::testing::internal::CaptureStdout();

  Plan p = plan(1000);
  const base::Result<> noFile = open(p, true).result;
  ASSERT_FALSE(noFile);
  EXPECT_NE(noFile.error().message().find("does not exist"), std::string::npos) << noFile.error().message();

  // A bulk run has its window on file before its first metric: stopped
  // then and run again later, it keeps it.
  p = plan(1000);
  {
    Opened o = open(p, false);
    ASSERT_TRUE(o.result) << o.result.error().message();
    ASSERT_TRUE(o.session->applyStart(p, std::nullopt));
  }
  p = plan(3000);
  {
    Opened o = open(p, false);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_FALSE(o.session->finished());
    EXPECT_EQ(p.run.endTimestamp, 1000);
  }

  // A bulk pass cut short is finished first.
  CheckpointRecord bulk;
  bulk.id = identityOf(plan(1000));
  bulk.position = 3;
  bulk.lastMetric = "cpu";
  ASSERT_TRUE(writeCheckpoint(path, bulk));
  p = plan(5000);
  const base::Result<> refused = open(p, true).result;
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().message().find("the bulk pass of checkpoint " + path + " is not finished (last metric cpu)"),
      std::string::npos)
      << refused.error().message();

  // Finished: the pass starts at the bulk pass's end less the overlap and
  // ends now; it is on file before anything is copied.
  bulk.finished = true;
  ASSERT_TRUE(writeCheckpoint(path, bulk));
  p = plan(5000);
  {
    Opened o = open(p, true);
    ASSERT_TRUE(o.result) << o.result.error().message();
    ResumeSession& s = *o.session;
    EXPECT_FALSE(s.finished());
    EXPECT_EQ(s.passNumber(), 2u);
    EXPECT_EQ(p.run.copyFrom, 700);
    EXPECT_EQ(p.run.endTimestamp, 5000);
  }
  auto onFile = readCheckpoint(path);
  ASSERT_TRUE(onFile && *onFile);
  ASSERT_EQ((*onFile)->passes.size(), 2u);
  EXPECT_EQ((*onFile)->passes[1].since, 1000);
  EXPECT_FALSE((*onFile)->finished);

  // Killed before its end: run again later, it keeps its window.
  p = plan(9000);
  {
    Opened o = open(p, true);
    ASSERT_TRUE(o.result) << o.result.error().message();
    ResumeSession& s = *o.session;
    EXPECT_EQ(s.passNumber(), 2u);
    EXPECT_EQ(p.run.copyFrom, 700);
    EXPECT_EQ(p.run.endTimestamp, 5000);
    // An empty share completes at once; the next pass follows on.
    ASSERT_TRUE(s.applyStart(p, std::nullopt));
    ASSERT_TRUE(s.ended(p));
    EXPECT_TRUE(s.finished());
    // That pass ended before this run started: this run owes a pass of its own.
    EXPECT_TRUE(s.finishedAnEarlierPass());
    EXPECT_EQ(s.runStart(), 9000);
    ASSERT_TRUE(s.beginPass(p, 9000));
    EXPECT_EQ(s.passNumber(), 3u);
    EXPECT_EQ(p.run.copyFrom, 4700);
    EXPECT_EQ(p.run.endTimestamp, 9000);
    ASSERT_TRUE(s.applyStart(p, std::nullopt));
    ASSERT_TRUE(s.ended(p));
    EXPECT_FALSE(s.finishedAnEarlierPass());
  }

  // Another run's checkpoint is not continued.
  p = plan(9000, 8);
  const base::Result<> otherRun = open(p, true).result;
  ASSERT_FALSE(otherRun);
  EXPECT_NE(otherRun.error().message().find("belongs to another run: source account 7 (checkpoint) vs 8"),
            std::string::npos)
      << otherRun.error().message();
  (void)::testing::internal::GetCapturedStdout();
  std::filesystem::remove_all(dir);
}

// A live account's window can list more or fewer metrics when a run is
// resumed than when it was cut short: the run goes on after the metric it had
// done, wherever that is now, and refuses only when that metric is gone.
TEST(Checkpoint, ResumesAfterItsMetricWhereverTheListingHasMovedIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("ckpt-moved-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "share-0").string();
  auto plan = [](std::initializer_list<const char*> names) {
    Plan p;
    p.sourceAccount = p.destAccount = 7;
    p.run.startTimestamp = 1;
    p.run.endTimestamp = 1000;
    for (const char* n : names) {
      drovelkit::FindTagsItem m;
      m.UUID = "u";
      m.MetricName = n;
      p.metrics.push_back(m);
    }
    p.share = {0, static_cast<int64_t>(p.metrics.size())};
    return p;
  };
  CheckpointRecord done;
  done.id = identityOf(plan({}));
  done.position = 1;
  done.lastMetric = "b";
  done.nextMetric = "c";
  ASSERT_TRUE(writeCheckpoint(path, done));
  struct Case {
    const char* name;
    Plan p;
    int64_t start;  // -1: refused
  };
  Case cases[] = {
      {"as it was", plan({"a", "b", "c"}), 2},
      {"a metric more before it", plan({"a", "a2", "b", "c"}), 3},
      {"a metric fewer before it", plan({"b", "c"}), 1},
      {"its metric gone", plan({"a", "c", "d"}), -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSession s(path);
    ::testing::internal::CaptureStdout();
    const base::Result<> opened = s.open(c.p, false);
    const base::Result<> r = opened ? s.applyStart(c.p, std::nullopt) : opened;
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << opened.error().message();
    if (c.start < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "checkpoint " + path + ": metric b is no longer at position 1 of the metric list");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.p.startMetric, c.start);
    EXPECT_EQ(c.p.endMetric, static_cast<int64_t>(c.p.metrics.size()));
    if (c.start == 3) {
      EXPECT_NE(said.find("the metric list has changed since checkpoint " + path +
                          " was written: metric b is now at position 2 (was 1)\n"),
                std::string::npos)
          << said;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine
