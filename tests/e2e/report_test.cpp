// The --report file of a migration between quarnelsim clusters: read back, it
// tells the same story as the printed output (one object per metric in list
// order, the summary equal to the printed line); a run killed part way leaves
// a valid prefix; a path that cannot be written stops the run before it copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kSeed =
    "cluster=src account=7 seed=5 span=6h interval=1m text_interval=30m numeric=8 text=3 histogram=2 "
    "numeric_histogram=2 numeric_text=2 rollup_only=2 checks=3 special=true";

// The whole lines of a report: a last line without its line end was cut by a
// kill and is not part of it.
std::vector<std::string> Lines(const std::string& path) {
  std::string text = e2e::ReadFile(path);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return e2e::Lines(text);
}

// Counts the lines of `text` equal to `line`.
int64_t CountLines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int64_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Every line parses as an object of the current schema; the first is the run,
// the metrics follow with consecutive positions from the run's start, a
// summary can only be last. `keep` gets the lines, padded for the parser.
void CheckPrefix(simdjson::dom::parser& parser, std::vector<simdjson::padded_string>& keep,
                 const std::vector<std::string>& lines) {
  for (const std::string& l : lines) keep.emplace_back(l);
  int64_t next = -1;
  for (size_t i = 0; i < keep.size(); ++i) {
    simdjson::dom::element o;
    if (parser.parse(keep[i]).get(o)) {
      ADD_FAILURE() << "line " << i + 1 << " is not JSON: " << lines[i];
      return;
    }
    EXPECT_EQ(int64_t(o["schema"]), 1) << lines[i];
    const std::string_view type = o["type"];
    if (i == 0) {
      EXPECT_EQ(type, "run") << lines[i];
      next = int64_t(o["share"]["start"]);
    } else if (type == "metric") {
      EXPECT_EQ(int64_t(o["index"]), next) << lines[i];
      ++next;
    } else {
      EXPECT_EQ(type, "summary") << lines[i];
      EXPECT_EQ(i + 1, keep.size()) << "the summary is the last line";
    }
  }
}

// The report read back against the printed output, one metric at a time and
// with several in flight (blocks and objects both in list order).
TEST(Report, ReadBackMatchesThePrintedOutput) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed", kSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string dir = e2e::TempDir("report-e2e");
  for (const char* concurrency : {"1", "4"}) {
    SCOPED_TRACE(std::string("--concurrency ") + concurrency);
    const std::string path = dir + "/report-" + concurrency + ".jsonl";
    e2e::RunResult plain = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--concurrency", concurrency}));
    e2e::RunResult run =
        e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--concurrency", concurrency, "--report", path}));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(plain.status, 0) << plain.err;

    const std::vector<std::string> lines = Lines(path);
    ASSERT_GE(lines.size(), 3u);
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> keep;
    CheckPrefix(parser, keep, lines);

    int64_t metrics = 0, skipped = 0, copied = 0, bytes = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      simdjson::dom::element o = parser.parse(keep[i]);
      ++metrics;
      const std::string_view outcome = o["outcome"];
      EXPECT_THAT((std::vector<std::string_view>{"copied", "no_data", "skipped"}), ::testing::Contains(outcome));
      skipped += outcome == "skipped";
      copied += outcome != "skipped";
      bytes += int64_t(o["bytes"]);
      EXPECT_FALSE(std::string_view(o["uuid"]).empty()) << lines[i];
      // Its block on standard output starts with the metric's name (after
      // its check UUID when checks share the name).
      EXPECT_NE(run.out.find(std::string(std::string_view(o["name"])) + "\n"), std::string::npos) << lines[i];
      EXPECT_GE(double(o["duration_seconds"]), 0.0);
      if (std::string(concurrency) == "1") {
        EXPECT_EQ(int64_t(o["retries"]), 0) << lines[i];
      }
    }
    EXPECT_EQ(skipped, CountLines(run.out, "  skipping"));

    simdjson::dom::element summary = parser.parse(keep.back());
    const size_t at = run.out.rfind("\nmigrated ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string printed = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    EXPECT_EQ(std::string_view(summary["line"]), printed);
    EXPECT_EQ(int64_t(summary["migrated"]), copied);
    EXPECT_EQ(int64_t(summary["bytes"]), bytes);
    EXPECT_EQ(int64_t(summary["status"]), run.status);

    simdjson::dom::element first = parser.parse(keep.front());
    EXPECT_EQ(std::string_view(first["program"]), "quarnelmigrate");
    EXPECT_EQ(int64_t(first["share"]["end"]) - int64_t(first["share"]["start"]), metrics);

    // The report adds nothing to what is printed (the lines carry timings,
    // so they are counted rather than compared).
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), std::count(plain.out.begin(), plain.out.end(), '\n'));
    EXPECT_EQ(run.err, plain.err);
  }
}

// Killed outright part way through, the report holds whole lines: the run
// object and the metrics completed so far, without a summary.
TEST(Report, KilledRunLeavesAValidPrefix) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed", kSeed, "--fault", "kind=latency cluster=src method=GET path=/raw/ latency=80ms"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string path = e2e::TempDir("report-kill-e2e") + "/report.jsonl";
  e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--report", path}));
  ASSERT_TRUE(run.ok()) << run.error();
  // Wait for a few metrics to be done, then kill it without warning.
  ASSERT_TRUE(run.WaitForOutput([&](const std::string&) { return Lines(path).size() >= 4; }, 60s)) << run.out();
  run.Kill(SIGKILL);
  e2e::RunResult r = run.Wait();
  EXPECT_EQ(r.signal, SIGKILL);

  const std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 2u);
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> keep;
  CheckPrefix(parser, keep, lines);
  EXPECT_NE(std::string_view(parser.parse(keep.back())["type"]), "summary");
}

// Stopped by SIGINT, the run finishes the metric in progress and still ends
// its report with a summary, marked with the signal and the exit status.
TEST(Report, StoppedRunEndsWithItsSummary) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed", kSeed, "--fault", "kind=latency cluster=src method=GET path=/raw/ latency=80ms"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string path = e2e::TempDir("report-stop-e2e") + "/report.jsonl";
  e2e::Child run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--report", path}));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.WaitForOutput([&](const std::string&) { return Lines(path).size() >= 3; }, 60s)) << run.out();
  run.Kill(SIGINT);
  e2e::RunResult r = run.Wait();
  ASSERT_EQ(r.status, 130) << r.err;

  const std::vector<std::string> lines = Lines(path);
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> keep;
  CheckPrefix(parser, keep, lines);
  ASSERT_GE(lines.size(), 3u);
  int64_t copied = 0;
  for (size_t i = 1; i + 1 < keep.size(); ++i) {
    copied += std::string_view(parser.parse(keep[i])["outcome"]) != "skipped";
  }
  // (Each parse replaces the parser's previous document.)
  simdjson::dom::element summary = parser.parse(keep.back());
  ASSERT_EQ(std::string_view(summary["type"]), "summary") << lines.back();
  EXPECT_EQ(std::string_view(summary["stopped_by"]), "SIGINT");
  EXPECT_EQ(int64_t(summary["status"]), 130);
  EXPECT_EQ(int64_t(summary["migrated"]), copied);
  EXPECT_THAT(std::string(std::string_view(summary["line"])), HasSubstr(fmt::format("migrated {} metrics in ", copied)));
  EXPECT_EQ(r.out.find("\nmigrated "), std::string::npos) << "the line is not printed";
}

TEST(Report, PathThatCannotBeWrittenStopsTheRunBeforeItCopies) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=1", "--cluster", "name=dst store=nntbs nodes=1",
                       "--seed", kSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string path = e2e::TempDir("report-bad-e2e") + "/no-such-dir/report.jsonl";
  e2e::RunResult r = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--report", path}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write report " + path + ": No such file or directory"));
  EXPECT_EQ(r.out, "");

  e2e::RunResult empty = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(sim, {"--report", ""}));
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("invalid argument for flag `--report': empty file name"));
}

}  // namespace
