// quarnelverify against substitute clusters: it checks the destination
// account it is given, lists every metric that is missing, different or
// unreadable instead of stopping at the first, and its exit status tells
// "differences" (1) from "could not verify" (2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <simdjson.h>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/e2e/scenario.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Seven metrics in account 7, in list order: numeric.00000 to 00003,
// numtext.00000, text.00000, text.00001.
const std::string kVerifySeed =
    "cluster=src account=7 seed=5 span=2h interval=1m text_interval=20m numeric=4 text=2 histogram=0 "
    "numeric_histogram=0 numeric_text=1 rollup_only=0 checks=2 special=false";

// An NNT source: its rollups are converted on the way and carry the
// destination account.
std::vector<std::string> Clusters(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {
      "--cluster", "name=src nodes=3 store=nnt", "--cluster", "name=dst nodes=3 store=nntbs", "--seed", kVerifySeed};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> Args(const e2e::SimProcess& sim, const std::string& destID,
                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {"--src",  sim.url("src"), "--src-id",  "7",
                                "--dest", sim.url("dst"), "--dest-id", destID};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::string Summary(const std::string& out) {
  auto lines = e2e::Lines(out);
  return lines.empty() ? "" : lines.back();
}

// The names after "<word> " on the report's unindented lines of that word.
std::vector<std::string> Reported(const std::string& out, const std::string& word) {
  std::vector<std::string> names;
  for (const auto& l : e2e::Lines(out)) {
    if (l.starts_with(word + " ")) names.push_back(l.substr(word.size() + 1));
  }
  return names;
}

const std::vector<std::string> kAll = {"numeric.00000", "numeric.00001", "numeric.00002", "numeric.00003",
                                       "numtext.00000", "text.00000",    "text.00001"};

TEST(Verify, ChecksTheDestinationAccountItIsGiven) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "5"));
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  auto same = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "5"));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(same.err, "");
  EXPECT_THAT(same.out, HasSubstr("finding metrics of dest account ID 5\n  found 7 metrics\n"));
  EXPECT_THAT(Summary(same.out), StartsWith("verified 7 metrics in "));
  EXPECT_THAT(Summary(same.out), HasSubstr(": 7 equal, 0 different, 0 missing, 0 unreadable; no differences"));

  // Account 8 holds nothing, although every metric can be read by UUID and
  // name; the default (the source's account 7) holds nothing either.
  for (const std::vector<std::string>& args :
       {Args(sim, "8"), std::vector<std::string>{"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst")}}) {
    auto other = e2e::Run(QUARNELVERIFY_BIN, args);
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(Reported(other.out, "MISSING"), kAll) << other.out;
    EXPECT_THAT(Summary(other.out), HasSubstr(": 0 equal, 0 different, 7 missing, 0 unreadable; "));
  }
}

TEST(Verify, APartialRunGetsEveryMissingMetricListed) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7", {"--num-metrics", "3"}));
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7"));
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_EQ(v.err, "");
  // Text metrics among them, and the list goes on past each of them.
  EXPECT_EQ(Reported(v.out, "MISSING"),
            (std::vector<std::string>{"numeric.00003", "numtext.00000", "text.00000", "text.00001"}))
      << v.out;
  EXPECT_THAT(v.out, Not(HasSubstr("DIFF ")));
  EXPECT_THAT(Summary(v.out), HasSubstr(": 3 equal, 0 different, 4 missing, 0 unreadable; "));

  // Once the rest is copied nothing is missing.
  auto rest = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7", {"--start-metric", "numeric.00003"}));
  ASSERT_EQ(rest.status, 0) << rest.err << rest.out;
  EXPECT_EQ(e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7")).status, 0);
}

TEST(Verify, DifferencesAreListedPerMetric) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  // The seeded data ends at 1704067200: the last hour of raw samples stays
  // behind (rollups and text are copied whole).
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7", {"--end-ts", "1704063600"}));
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7"));
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(Reported(v.out, "DIFF"), (std::vector<std::string>{"numeric.00000", "numeric.00001", "numeric.00002",
                                                               "numeric.00003", "numtext.00000"}))
      << v.out;
  EXPECT_TRUE(std::regex_search(v.out, std::regex("DIFF numeric.00000\n(  raw sample at 1704063[0-9]+ ms missing "
                                                  "at dest \\(source [^)]+\\)\n){5}  [0-9]+ more raw differences\n")))
      << v.out;
  EXPECT_TRUE(e2e::OnlyMissing(v.out)) << v.out;
  EXPECT_THAT(Summary(v.out), HasSubstr(": 2 equal, 5 different ("));
  EXPECT_THAT(Summary(v.out), HasSubstr(" differences), 0 missing, 0 unreadable; the destination differs"));
}

// The report of a verification read back: one object per metric in list
// order with its verdict and its differences per kind, and the summary as
// printed, with the exit status.
TEST(Verify, ReportTellsWhatThePrintedListingTells) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7", {"--end-ts", "1704063600"}));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const std::string path = e2e::TempDir("verify-report-e2e") + "/report.jsonl";
  auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7", {"--report", path}));
  ASSERT_EQ(v.status, 1) << v.out << v.err;

  const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(path));
  ASSERT_EQ(lines.size(), kAll.size() + 2);
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> keep(lines.begin(), lines.end());
  simdjson::dom::element run0 = parser.parse(keep.front());
  EXPECT_EQ(std::string_view(run0["program"]), "quarnelverify");
  std::vector<std::string> different;
  for (size_t i = 1; i + 1 < keep.size(); ++i) {
    simdjson::dom::element o = parser.parse(keep[i]);
    EXPECT_EQ(int64_t(o["index"]), int64_t(i - 1)) << lines[i];
    EXPECT_EQ(std::string(std::string_view(o["name"])), kAll[i - 1]);
    const std::string_view outcome = o["outcome"];
    if (outcome == "equal") continue;
    EXPECT_EQ(outcome, "different") << lines[i];
    different.emplace_back(std::string_view(o["name"]));
    // Only raw samples stayed behind.
    simdjson::dom::array kinds = o["differences"];
    ASSERT_EQ(kinds.size(), 1u) << lines[i];
    EXPECT_EQ(std::string_view(kinds.at(0)["kind"]), "raw");
    EXPECT_EQ(int64_t(kinds.at(0)["count"]), int64_t(o["difference_count"]));
    EXPECT_GT(int64_t(o["difference_count"]), 0);
  }
  EXPECT_EQ(different, Reported(v.out, "DIFF"));
  simdjson::dom::element summary = parser.parse(keep.back());
  EXPECT_EQ(std::string(std::string_view(summary["line"])), Summary(v.out));
  EXPECT_EQ(int64_t(summary["different"]), int64_t(different.size()));
  EXPECT_EQ(int64_t(summary["status"]), 1);

  // A path that cannot be written: incomplete before anything is compared.
  auto bad = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7", {"--report", path + ".d/no/report.jsonl"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("cannot write report " + path + ".d/no/report.jsonl"));
  EXPECT_EQ(bad.out, "");
}

TEST(Verify, AReadThatKeepsFailingIsUnreadableAndTheRestIsCompared) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7"));
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  e2e::SourceMetric numeric, text;
  for (const auto& m : e2e::SourceMetrics(sim)) {
    if (m.name == "numeric.00001") numeric = m;
    if (m.name == "text.00000") text = m;
  }
  ASSERT_FALSE(numeric.uuid.empty());
  ASSERT_FALSE(text.uuid.empty());
  ASSERT_TRUE(e2e::AddFault(
      sim, e2e::FaultJSON("kind=status cluster=dst method=GET status=500 body=broken path=" + e2e::RawPath(numeric))));
  ASSERT_TRUE(e2e::AddFault(
      sim, e2e::FaultJSON("kind=status cluster=dst method=GET status=500 body=gone path=" + e2e::TextPath(text))));

  // Every attempt was made before giving up: the raw read and the text read
  // alike make the attempts the read options ask for (10 by default).
  const struct {
    std::vector<std::string> options;
    size_t attempts;
  } cases[] = {{{}, 10}, {{"--read-attempts", "1"}, 1}, {{"--read-attempts", "3", "--read-retry-wait", "0s"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto v = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7", c.options), e2e::FastSleep(0.01));
    EXPECT_EQ(v.status, 2) << v.out << v.err;
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(Reported(v.out, "UNREADABLE"), (std::vector<std::string>{"numeric.00001", "text.00000"})) << v.out;
    EXPECT_THAT(v.out, HasSubstr("UNREADABLE numeric.00001\n  cannot read raw data at dest: "));
    EXPECT_THAT(v.out, HasSubstr("[500] broken"));
    EXPECT_THAT(v.out, HasSubstr("UNREADABLE text.00000\n  cannot read text data at dest: "));
    EXPECT_EQ(e2e::RetryLines(v.out).size(), 2 * c.attempts) << v.out;
    EXPECT_THAT(Summary(v.out),
                HasSubstr(": 5 equal, 0 different, 0 missing, 2 unreadable; incomplete, 2 metrics could not be read"));
  }
}

TEST(Verify, AClusterItCannotReachEndsWithStatusTwo) {
  e2e::SimProcess sim(Clusters());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, "7"));
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  // Nothing answers at the destination address.
  auto nowhere =
      e2e::Run(QUARNELVERIFY_BIN, {"--src", sim.url("src"), "--src-id", "7", "--dest", "http://127.0.0.1:9"});
  EXPECT_EQ(nowhere.status, 2) << nowhere.out;
  EXPECT_THAT(nowhere.err, StartsWith("ERROR: failed to connect to dest http://127.0.0.1:9\n"));

  // A destination node down when the run starts: the copies it owns cannot
  // be checked, so the metrics it owns are unreadable, not equal.
  ASSERT_TRUE(e2e::AddFault(sim, R"({"kind":"down","cluster":"dst","node":"1"})"));
  auto down = e2e::Run(QUARNELVERIFY_BIN, Args(sim, "7"));
  EXPECT_EQ(down.status, 2) << down.out << down.err;
  EXPECT_THAT(down.out, HasSubstr("  cannot read rollups on " + sim.url("dst", 1) +
                                  ": the node did not answer when the run started\n"));
  auto unreadable = Reported(down.out, "UNREADABLE");
  EXPECT_FALSE(unreadable.empty()) << down.out;
  std::smatch m;
  const std::string summary = Summary(down.out);
  ASSERT_TRUE(
      std::regex_search(summary, m, std::regex(": ([0-9]+) equal, 0 different, 0 missing, ([0-9]+) unreadable")))
      << summary;
  EXPECT_EQ(m[2], std::to_string(unreadable.size()));
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 7);
}

TEST(Verify, RefusesOptionsThatDoNotApply) {
  const std::string kNowhere = "http://127.0.0.1:9";
  const std::vector<std::string> base = {"--src", kNowhere, "--src-id", "7", "--dest", kNowhere};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--dry-run"}, "ERROR: flag `dry-run' is a migration option; quarnelverify writes nothing\n"},
      {{"--max-write-rate", "1MB"},
       "ERROR: flag `max-write-rate' is a migration option; quarnelverify writes nothing\n"},
      {{"--max-write-rate=1MB"}, "ERROR: flag `max-write-rate' is a migration option; quarnelverify writes nothing\n"},
      {{"--bogus"}, "ERROR: unknown flag `bogus'\n"},
      {{"--timeout", "soon"}, "ERROR: invalid argument for flag `--timeout' (expected duration): "},
      {{"--proc-count", "2"}, "ERROR: --proc-count requires --proc-num\n"},
  };
  for (const auto& [extra, want] : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = e2e::Run(QUARNELVERIFY_BIN, args);
    EXPECT_EQ(r.status, 2) << extra[0];
    EXPECT_THAT(r.err, StartsWith(want)) << extra[0];
    EXPECT_EQ(r.out, "") << extra[0];
  }
  auto missing = e2e::Run(QUARNELVERIFY_BIN, {"--src", kNowhere});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "ERROR: the required flags `--src-id' and `--dest' were not specified\n");

  // Its help is about verifying: the options it takes and its statuses.
  auto help = e2e::Run(QUARNELVERIFY_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage:\n  quarnelverify [OPTIONS]\n"));
  EXPECT_THAT(help.out, HasSubstr("--dest-id int"));
  EXPECT_THAT(help.out, HasSubstr("--proc-num int"));
  EXPECT_THAT(help.out, HasSubstr("--dest-key-file file"));
  // Every option it takes is listed.
  for (const char* option :
       {"--concurrency int", "--progress", "--read-attempts int", "--read-retry-wait duration",
        "--retry-backoff factor", "--max-retry-wait duration", "--max-reply-size size", "--reuse-connections"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
  EXPECT_THAT(help.out, Not(HasSubstr("--dry-run")));
  EXPECT_THAT(help.out, Not(HasSubstr("--max-write-rate")));
  EXPECT_THAT(help.out, Not(HasSubstr("migrate")));
  EXPECT_THAT(help.out, HasSubstr("\n  2  verification incomplete"));
}

}  // namespace
