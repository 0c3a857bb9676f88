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
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kReportSeed =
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

// The printed block of each metric: its display name to its indented lines.
std::map<std::string, std::vector<std::string>> Blocks(const std::string& out) {
  std::map<std::string, std::vector<std::string>> blocks;
  std::vector<std::string>* at = nullptr;
  for (const std::string& l : e2e::Lines(out)) {
    if (l.starts_with("  ")) {
      if (at != nullptr) at->push_back(l);
    } else if (!l.empty() && !l.starts_with("writeRawMetric() ")) {
      at = &blocks[l];
    }
  }
  return blocks;
}

// What one kind of a metric wrote, as its object says.
struct Written {
  int64_t samples = 0, bytes = 0, owners = 0;
  bool operator==(const Written&) const = default;
};
// A metric's "copied" entries by kind ("raw", "text", "rollup 60").
using Kinds = std::map<std::string, Written>;

std::string KindKey(simdjson::dom::element c) {
  const std::string_view kind = c["kind"];
  return kind == "rollup" ? fmt::format("rollup {}", uint64_t(c["period"])) : std::string(kind);
}

// The kinds a metric's block printed a line for, with the size it printed
// ("50.4 kB" as 50400 give or take the rounding, in bytes).
std::map<std::string, std::pair<double, double>> PrintedKinds(const std::vector<std::string>& block) {
  static const std::regex line(
      R"(  (raw|text|(?:nnt -> )?nntbs ([0-9]+)s) [0-9]+ -> [0-9]+ in \S+ \[([0-9.]+) ([kMG]?)B\])");
  std::map<std::string, std::pair<double, double>> out;
  for (const std::string& l : block) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const std::string kind = m[2].matched ? "rollup " + m[2].str() : m[1].str();
    const double unit = m[4] == "" ? 1 : m[4] == "k" ? 1e3 : m[4] == "M" ? 1e6 : 1e9;
    out[kind] = {std::stod(m[3]) * unit, unit == 1 ? 0 : 0.05 * unit};
  }
  return out;
}

// One run of the table below: its report's metric figures by "[uuid] name".
struct CaseRun {
  std::map<std::string, Kinds> kinds;
  std::map<std::string, std::string> outcomes;
};

// The report read back against the printed output, for each kind of run: per
// metric, the kinds it copied are the lines its block printed, with their
// sizes; their bytes add up to the metric's, and the metrics' to the
// summary's. Across the runs, what each kind wrote is the same with one
// metric at a time and with 16 in flight, from an NNT source (samples; its
// blocks are encoded here), and built but sent to no owner in a dry run; a
// catch-up pass reports only its window.
TEST(Report, ReadBackMatchesThePrintedOutput) {
  const std::string seed =
      "cluster=src account=7 seed=5 span=6h interval=1m text_interval=30m numeric=4 text=2 histogram=1 "
      "numeric_histogram=1 numeric_text=2 rollup_only=1 checks=3 special=true";
  // Two rollup periods in common, the destination naming them in its order.
  const std::string dest = "name=dst store=nntbs nodes=3 write_copies=2 numeric=300,60";
  e2e::SimProcess nntbs({"--cluster", "name=src store=nntbs nodes=3", "--cluster", dest, "--seed", seed});
  e2e::SimProcess nnt({"--cluster", "name=src store=nnt nodes=3", "--cluster", dest, "--seed", seed});
  ASSERT_TRUE(nntbs.ok()) << nntbs.error();
  ASSERT_TRUE(nnt.ok()) << nnt.error();
  const std::string dir = e2e::TempDir("report-e2e");

  enum Relation { kReference, kSame, kSameSamples, kDry, kWindow };
  const struct Case {
    const char* name;
    const e2e::SimProcess* sim;
    std::vector<std::string> args;
    Relation relation;  // to the first case's figures
  } cases[] = {
      {"NNTBS source, one metric at a time", &nntbs, {"--concurrency", "1"}, kReference},
      {"NNTBS source, 16 in flight", &nntbs, {"--concurrency", "16"}, kSame},
      {"NNT source, 16 in flight", &nnt, {"--concurrency", "16"}, kSameSamples},
      {"dry run", &nntbs, {"--dry-run", "--concurrency", "16"}, kDry},
      // Seeded data ends at 1704067200: the last two hours.
      {"catch-up pass", &nntbs, {"--since", "1704060000"}, kWindow},
  };
  std::vector<CaseRun> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/report-" + std::to_string(runs.size()) + ".jsonl";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--report", path});
    e2e::RunResult plain = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(*c.sim, c.args));
    e2e::RunResult run = e2e::Run(QUARNELMIGRATE_BIN, e2e::MigrateArgs(*c.sim, args));
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    const bool inTurn = std::find(c.args.begin(), c.args.end(), "16") == c.args.end();

    const std::vector<std::string> lines = Lines(path);
    ASSERT_GE(lines.size(), 3u);
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> keep;
    CheckPrefix(parser, keep, lines);

    const auto blocks = Blocks(run.out);
    CaseRun& figures = runs.emplace_back();
    int64_t metrics = 0, skipped = 0, copied = 0, bytes = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      simdjson::dom::element o = parser.parse(keep[i]);
      ++metrics;
      const std::string_view outcome = o["outcome"];
      EXPECT_THAT((std::vector<std::string_view>{"copied", "no_data", "skipped"}), ::testing::Contains(outcome));
      skipped += outcome == "skipped";
      copied += outcome != "skipped";
      bytes += int64_t(o["bytes"]);
      const std::string uuid{std::string_view(o["uuid"])};
      const std::string name{std::string_view(o["name"])};
      EXPECT_FALSE(uuid.empty()) << lines[i];
      EXPECT_GE(double(o["duration_seconds"]), 0.0);
      if (inTurn) {
        EXPECT_EQ(int64_t(o["retries"]), 0) << lines[i];
      }
      // Its block on standard output, under its name (after its check UUID
      // when checks share the name).
      auto block = blocks.find(name);
      if (block == blocks.end()) block = blocks.find("[" + uuid + "] " + name);
      ASSERT_NE(block, blocks.end()) << lines[i];

      Kinds& kinds = figures.kinds["[" + uuid + "] " + name];
      figures.outcomes["[" + uuid + "] " + name] = outcome;
      int64_t kindBytes = 0, owners = 0;
      for (simdjson::dom::element k : simdjson::dom::array(o["copied"])) {
        const std::string key = KindKey(k);
        const int64_t n = int64_t(k["bytes"]);
        const int64_t taken = key.starts_with("rollup") ? int64_t(k["owners"]) : 0;
        kinds[key] = {int64_t(k["samples"]), n, taken};
        kindBytes += n;
        owners += taken;
        EXPECT_GT(int64_t(k["samples"]), 0) << lines[i];
        if (key.starts_with("rollup")) {
          EXPECT_EQ(taken, c.relation == kDry ? 0 : 2) << lines[i];
        }
      }
      EXPECT_EQ(kindBytes, int64_t(o["bytes"])) << lines[i];
      EXPECT_EQ(owners, int64_t(o["owners_written"])) << lines[i];
      const auto printed = PrintedKinds(block->second);
      EXPECT_EQ(printed.size(), kinds.size()) << lines[i];
      for (const auto& [key, size] : printed) {
        ASSERT_TRUE(kinds.contains(key)) << key << " printed for " << lines[i];
        EXPECT_NEAR(static_cast<double>(kinds[key].bytes), size.first, size.second) << key << " of " << lines[i];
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
    EXPECT_EQ(bool(first["dry_run"]), c.relation == kDry);

    // The report adds nothing to what is printed (the lines carry timings,
    // so they are counted rather than compared).
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), std::count(plain.out.begin(), plain.out.end(), '\n'));
    EXPECT_EQ(run.err, plain.err);
  }

  const CaseRun& ref = runs.front();
  EXPECT_EQ(ref.outcomes, runs[1].outcomes);
  EXPECT_TRUE(std::any_of(ref.kinds.begin(), ref.kinds.end(), [](const auto& m) {
    return m.second.contains("raw") && m.second.contains("rollup 60") && m.second.contains("rollup 300") &&
           m.second.contains("text");
  })) << "a numeric and text metric copied every kind";
  for (size_t i = 1; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(runs[i].kinds.size(), ref.kinds.size());
    for (const auto& [metric, want] : ref.kinds) {
      SCOPED_TRACE(metric);
      const Kinds& got = runs[i].kinds.at(metric);
      switch (cases[i].relation) {
        case kReference:
        case kSame:
          EXPECT_EQ(got, want);
          break;
        case kSameSamples:
        case kDry:
          ASSERT_EQ(got.size(), want.size());
          for (const auto& [key, w] : want) {
            EXPECT_EQ(got.at(key).samples, w.samples) << key;
            if (cases[i].relation == kDry) {
              EXPECT_EQ(got.at(key), (Written{w.samples, w.bytes, 0})) << key;
            }
          }
          break;
        case kWindow:
          for (const auto& [key, g] : got) {
            ASSERT_TRUE(want.contains(key)) << key;
            EXPECT_LE(g.samples, want.at(key).samples) << key;
            // Raw samples are read from the cut, text samples kept from it;
            // rollup blocks that reach it go whole.
            if (!key.starts_with("rollup")) {
              EXPECT_LT(g.samples, want.at(key).samples) << key;
            }
          }
          break;
      }
    }
  }
}

// Killed outright part way through, the report holds whole lines: the run
// object and the metrics completed so far, without a summary.
TEST(Report, KilledRunLeavesAValidPrefix) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kReportSeed, "--fault", "kind=latency cluster=src method=GET path=/raw/ latency=80ms"});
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
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kReportSeed, "--fault", "kind=latency cluster=src method=GET path=/raw/ latency=80ms"});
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
  EXPECT_THAT(std::string(std::string_view(summary["line"])),
              HasSubstr(fmt::format("migrated {} metrics in ", copied)));
  EXPECT_EQ(r.out.find("\nmigrated "), std::string::npos) << "the line is not printed";
}

TEST(Report, PathThatCannotBeWrittenStopsTheRunBeforeItCopies) {
  e2e::SimProcess sim(
      {"--cluster", "name=src store=nnt nodes=1", "--cluster", "name=dst store=nntbs nodes=1", "--seed", kReportSeed});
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
