// The whole tool against substitute clusters: quarnelmigrate copies an
// account, quarnelverify checks that the destination holds all of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/run.h"
#include "tests/e2e/quarnelsim.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Seeds only src, and under account 7, the ID that Args passes for both sides. The destination
// therefore starts empty, which the tests that expect the verifier to exit with 1 depend on.
const std::string kMigrateSeed =
    "cluster=src account=7 seed=3 span=6h interval=1m text_interval=30m numeric=5 text=3 histogram=2 "
    "numeric_histogram=2 numeric_text=2 rollup_only=2 checks=3 special=true";

// Inner blank lines are kept as empty strings, but a final newline adds no extra element:
// "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of a run's output is one of the forms the tool prints.
void ExpectOnlyKnownLines(const std::string& out) {
  // regex_match has to cover the whole line. The empty first alternative admits blank lines, and
  // the last admits any line that doesn't begin with a space, because a display name can be nearly
  // anything. The check therefore bites on indented lines: a new indented form of output needs its
  // own alternative here.
  static const std::regex known(
      "|using (source|dest) .*|  node ID .*|  account ID -?[0-9]+|found matching rollups|  numeric \\[[0-9 ]*\\]|"
      "  histogram \\[[0-9 ]*\\]|  using NNT to NNTBS on the fly conversion|finding metrics before timestamp [0-9]+|"
      "using metric locators JSON file .*|  found [0-9]+ metrics|  skipping first -?[0-9]+ metrics|  skipping|"
      "  no raw data present|writeRawMetric\\(\\) no data|  raw [0-9]+ -> [0-9]+ in [0-9hms.]+ \\[[0-9.]+ "
      "[kMGTPE]?B\\]|"
      "  text [0-9]+ -> [0-9]+ in [0-9hms.]+ \\[[0-9.]+ [kMGTPE]?B\\]|  no (nnt|nntbs) [0-9]+s data present|"
      "  (nnt -> nntbs|nntbs) [0-9]+s [0-9]+ -> [0-9]+ in [0-9hms.]+ \\[[0-9.]+ [kMGTPE]?B\\]|"
      "migrated [0-9]+ metrics in [0-9hms.]+ \\[[0-9.]+ [kMGTPE]?B\\]|WARNING: .*|.*, retrying\\.\\.|"
      "[^ ].*");  // a metric's display name
  // EXPECT rather than ASSERT, so one run lists every unexpected line instead of stopping at the
  // first.
  for (const auto& line : Split(out)) EXPECT_TRUE(std::regex_match(line, known)) << "unexpected line: " << line;
}

// The output with elapsed times blanked and lines sorted, so two runs of the
// same data compare equal whatever the timing and task order.
std::multiset<std::string> Normalized(const std::string& out) {
  // Only the duration is replaced: " in 1.2s " becomes " in T ", while sample counts and byte
  // sizes stay and must still agree. The multiset keeps repeats, so a run that prints "  skipping"
  // twice differs from one that prints it once.
  static const std::regex elapsed(" in [0-9hms.]+ ");
  std::multiset<std::string> lines;
  for (const auto& line : Split(out)) lines.insert(std::regex_replace(line, elapsed, " in T "));
  return lines;
}

// Relies on the summary being the last thing printed. Since Split adds no element for the final
// newline, back() is the summary itself; a run with no output gives "" instead of reading an empty
// vector.
std::string SummaryLine(const std::string& out) {
  auto lines = Split(out);
  return lines.empty() ? "" : lines.back();
}

// The migrator and the verifier take the same connection options, so both are started through
// this. "src" and "dst" must match the names given to --cluster, and extra goes after the common
// options.
std::vector<std::string> Args(const e2e::SimProcess& sim, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--src", sim.url("src"), "--src-id", "7", "--dest", sim.url("dst"), "--dest-id", "7"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Migration, NntSourceToNntbsDestIsVerified) {
  e2e::SimProcess sim(
      {"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed", kMigrateSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();

  // Run before anything is copied, to show that the verifier can fail. Without this, the status 0
  // at the end would prove little.
  auto before = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(before.status, 1) << "an empty destination must not verify\n" << before.out;

  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("found matching rollups\n"));
  // The double newline also pins the blank line that separates this notice from the metrics after
  // it.
  EXPECT_THAT(run.out, HasSubstr("  using NNT to NNTBS on the fly conversion\n\n"));
  EXPECT_THAT(run.out, HasSubstr("  nnt -> nntbs "));
  EXPECT_THAT(run.out, HasSubstr("  skipping\n"));  // histogram-only metrics
  EXPECT_THAT(run.out, HasSubstr("  text "));
  // One name under two check UUIDs is shown in the bracketed form.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n\\[[0-9a-f-]{36}\\] [^\n]+\n  raw ")));
  // The leading [1-9] rejects "migrated 0 metrics", so a run that found nothing can't pass here.
  EXPECT_TRUE(std::regex_search(SummaryLine(run.out), std::regex("^migrated [1-9][0-9]* metrics in ")));
  ExpectOnlyKnownLines(run.out);

  auto verify = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, Not(HasSubstr("DIFF")));
}

TEST(Migration, NntbsSourceToNntbsDestIsVerified) {
  // dst lists its numeric rollups out of numerical order and includes 3600. The run is expected to
  // print [300 60]: 300 before 60, with 3600 left out.
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster",
                       "name=dst store=nntbs nodes=3 numeric=300,60,3600", "--seed", kMigrateSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_THAT(run.out, HasSubstr("  numeric [300 60]\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("on the fly conversion")));
  // The two leading spaces matter: in "  nnt -> nntbs 300s" only one space stands before "nntbs",
  // so a converted rollup doesn't satisfy this check.
  EXPECT_THAT(run.out, HasSubstr("  nntbs 300s "));
  ExpectOnlyKnownLines(run.out);
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST(Migration, DryRunPrintsTheSameAndWritesNothing) {
  e2e::SimProcess sim(
      {"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed", kMigrateSeed});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // A fixed end, so both runs search with the same timestamp.
  auto dry = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--dry-run", "--end-ts", "1900000000"}));
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Has to run between the dry run and the real one: once the real run has filled the destination,
  // a stray write by the dry run could no longer be seen.
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(verify.status, 1) << "a dry run wrote to the destination\n" << verify.out;
  auto real = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--end-ts", "1900000000"}));
  ASSERT_EQ(real.status, 0) << real.err;
  // Sizes and counts are part of the comparison, so the dry run must arrive at the same figures as
  // the real copy, not merely name the same metrics.
  EXPECT_EQ(Normalized(dry.out), Normalized(real.out));
}

TEST(Migration, SplitOverThreeProcessesCoversEveryMetricOnce) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed",
                       "cluster=src account=7 seed=5 span=2h numeric=10 text=0 histogram=0 numeric_histogram=0 "
                       "numeric_text=0 rollup_only=0 checks=2 special=false"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::vector<std::string> counts;
  for (int i = 0; i < 3; ++i) {
    auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--proc-count", "3", "--proc-num", std::to_string(i)}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch m;
    // Kept in a named variable because the smatch holds iterators into the string it searched; the
    // string must still exist when m[1] is read.
    std::string summary = SummaryLine(run.out);
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("^migrated ([0-9]+) metrics")));
    counts.push_back(m[1]);
  }
  // Ten metrics over three shares, with the larger share last. The counts add up to 10, and the
  // verifier below finds nothing missing, so together they show that no metric was copied twice.
  EXPECT_EQ(counts, (std::vector<std::string>{"3", "3", "4"}));
  EXPECT_EQ(e2e::Run(QUARNELVERIFY_BIN, Args(sim)).status, 0);
}

TEST(Migration, InterruptedRunResumedWithStartMetric) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       "cluster=src account=7 seed=9 span=2h numeric=8 text=0 histogram=0 numeric_histogram=0 "
                       "numeric_text=0 rollup_only=0 checks=2 special=false"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto first = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--num-metrics", "3", "--progress"}));
  ASSERT_EQ(first.status, 0) << first.err;
  // The status line counts towards the three metrics this run takes.
  EXPECT_THAT(first.err, HasSubstr("0/3 0.0% | ")) << first.err;
  // Three of the eight metrics are copied, so the verifier must still report the destination as
  // incomplete.
  EXPECT_EQ(e2e::Run(QUARNELVERIFY_BIN, Args(sim)).status, 1);
  // The metric after the last one the first run printed.
  auto names = Split(first.out);
  std::vector<std::string> metrics;
  for (const auto& l : names) {
    // Picks out display names by elimination: not blank, not indented, and not one of the tool's
    // own unindented lines. A new unindented message in the output would be taken for a metric,
    // and the size check below would catch it.
    if (!l.empty() && l[0] != ' ' && !l.starts_with("using ") && !l.starts_with("found ") &&
        !l.starts_with("finding ") && !l.starts_with("migrated ")) {
      metrics.push_back(l);
    }
  }
  ASSERT_EQ(metrics.size(), 3u);
  // The start metric is itself included, so starting at the third skips two and lists the third to
  // the eighth. The dry run gets those names without copying any of them.
  auto listing = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--start-metric", metrics[2], "--dry-run"}));
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("  skipping first 2 metrics\n"));
  // Resume after the third metric: its successor is the fourth line of names.
  std::vector<std::string> rest;
  for (const auto& l : Split(listing.out)) {
    if (!l.empty() && l[0] != ' ' && !l.starts_with("using ") && !l.starts_with("found ") &&
        !l.starts_with("finding ") && !l.starts_with("migrated ")) {
      rest.push_back(l);
    }
  }
  ASSERT_GE(rest.size(), 2u);
  // rest[0] is the third metric again, so rest[1] is the fourth. Skipping three leaves five to
  // copy, which with the first run's three makes all eight.
  auto resumed = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--start-metric", rest[1]}));
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("  skipping first 3 metrics\n"));
  EXPECT_EQ(e2e::Run(QUARNELVERIFY_BIN, Args(sim)).status, 0);

  // A start metric in a later process's share leaves this one nothing to
  // copy; asking it for metrics from there is a mistake.
  ASSERT_GE(rest.size(), 5u);
  const std::string later = rest[4];  // the seventh of eight: in share 1 of 2
  // Share 0 of 2 holds the first four of the eight metrics. Starting at the seventh skips six,
  // which is past the end of that share, so the run succeeds with nothing copied.
  auto past = e2e::Run(QUARNELMIGRATE_BIN,
                       Args(sim, {"--proc-count", "2", "--proc-num", "0", "--start-metric", later, "--dry-run"}));
  ASSERT_EQ(past.status, 0) << past.err;
  EXPECT_THAT(past.out, HasSubstr("  skipping first 6 metrics\n"));
  EXPECT_THAT(SummaryLine(past.out), HasSubstr("migrated 0 metrics in "));
  // The newlines on both sides make this match the name only as a line of its own, the way a
  // processed metric is shown.
  EXPECT_THAT(past.out, Not(HasSubstr("\n" + later + "\n")));
  // The same empty range, but with one metric explicitly requested: now it is an error, not a run
  // that copies nothing.
  auto pastCount = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--proc-count", "2", "--proc-num", "0", "--start-metric",
                                                           later, "--num-metrics", "1", "--dry-run"}));
  EXPECT_EQ(pastCount.status, 1);
  EXPECT_EQ(pastCount.err, "ERROR: invalid number of metrics requested: 1\n");
  // The verifier takes the same share and start options, and an empty range counts as success
  // there too.
  auto pastVerify =
      e2e::Run(QUARNELVERIFY_BIN, Args(sim, {"--proc-count", "2", "--proc-num", "0", "--start-metric", later}));
  EXPECT_EQ(pastVerify.status, 0) << pastVerify.err;

  auto missing = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--start-metric", "no such metric"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ERROR: start metric not found: no such metric\n");
}

TEST(Migration, MetricLocatorsFile) {
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=3"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/e2e-locators-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0) << "mkstemp: " << std::strerror(errno);
  close(fd);
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // tool starts. Truncation keeps a shorter text from leaving the tail of a longer one behind.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
  write("[]");
  auto empty = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--metric-locators", path}));
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_THAT(empty.out, HasSubstr(std::string("using metric locators JSON file ") + path + "\n  found 0 metrics\n"));
  EXPECT_THAT(SummaryLine(empty.out), HasSubstr("migrated 0 metrics in "));
  EXPECT_THAT(SummaryLine(empty.out), HasSubstr("[0 B]"));

  // Lower-case "type", text after the array, a metric the source has no data for.
  write(R"([{"uuid":"00000000-0000-0000-0000-000000000001","metric_name":"b","type":"histogram"},
            {"uuid":"00000000-0000-0000-0000-000000000001","metric_name":"B","type":"histogram"}] trailing)");
  auto two = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--metric-locators", path}));
  EXPECT_EQ(two.status, 0) << two.err;
  // The file lists "b" first but the output must show "B" first, as in byte order, where upper
  // case sorts before lower case. Metrics without data are skipped and the run still exits with 0.
  EXPECT_THAT(two.out, HasSubstr("  found 2 metrics\n\nB\n  skipping\nb\n  skipping\n"));

  // A malformed item is named by file, line and column.
  write(
      "[\n  {\"uuid\":\"00000000-0000-0000-0000-000000000001\",\"metric_name\":\"a\",\"type\":\"numeric\"},\n"
      "  {\"uuid\": nope}\n]");
  auto bad = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--metric-locators", path}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("ERROR: failed to decode JSON: "));
  EXPECT_THAT(bad.err, HasSubstr(std::string("(metric locators file ") + path + ", line 3, column "));
  // A folder given as the file is named for what it is.
  auto folder = e2e::Run(QUARNELMIGRATE_BIN, Args(sim, {"--metric-locators", "/tmp"}));
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "ERROR: read /tmp: is a directory\n");
  // The checks after mkstemp succeeds are all EXPECT, so a failed one still gets here and the file
  // is removed.
  unlink(path);
}

TEST(Migration, NodeDownAtConnectIsSkipped) {
  e2e::SimProcess sim({"--cluster", "name=src store=nnt nodes=3", "--cluster", "name=dst store=nntbs nodes=3", "--seed",
                       kMigrateSeed, "--fault", "kind=down cluster=src node=2"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  // Asked of the simulator with the same node number as the fault, so the warning must name
  // exactly the node that is down.
  auto down = sim.url("src", 2);
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_THAT(run.out, HasSubstr("WARNING: skipping down node in bootstrap: " + down));
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(Migration, TransientReadAndWriteFailuresAreRetried) {
  // Four failures make one whole attempt fail on a three-node cluster (the
  // chosen node, then every active node).
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3", "--cluster", "name=dst store=nntbs nodes=3",
                       "--seed",
                       "cluster=src account=7 seed=2 span=1h numeric=1 text=0 histogram=0 numeric_histogram=0 "
                       "numeric_text=0 rollup_only=0 checks=1 special=false",
                       "--fault", "kind=status cluster=src method=GET path=/raw/ count=4 status=500 body=busy",
                       "--fault", "kind=status cluster=dst method=POST path=/raw count=4 status=503 body=later"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  // The retry notice goes to standard output and quotes the status and body set in the fault,
  // which tells the failed read (500 busy) from the failed write (503 later).
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\[500\\] busy, retrying\\.\\.\n")));
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\[503\\] later, retrying\\.\\.\n")));
  EXPECT_EQ(e2e::Run(QUARNELVERIFY_BIN, Args(sim)).status, 0);
}

}  // namespace

// A history of 400,000 samples is more tables than a receiver's verifier
// takes in one buffer (its usual limit is a million): the tool splits it into
// batches that each verify, instead of retrying a rejected buffer.
TEST(Migration, LongHistoryGoesOutInBatchesTheReceiverAccepts) {
  // One sample a second over 400000 s gives the 400,000 samples. With 3600 s as the only rollup
  // there are only about 111 rollup periods, so raw data makes up nearly all of the volume.
  e2e::SimProcess sim({"--cluster", "name=src store=nntbs nodes=3 numeric=3600 histogram=3600", "--cluster",
                       "name=dst store=nntbs nodes=3 numeric=3600 histogram=3600", "--seed",
                       "cluster=src account=7 seed=5 span=400000s interval=1s numeric=1 text=0 histogram=0 "
                       "numeric_histogram=0 numeric_text=0 rollup_only=0 checks=1 special=false"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Args(sim));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  // Exit status 0 alone would not be enough: a rejected buffer could be retried and the run still
  // succeed, so the output must show no retry at all.
  EXPECT_THAT(run.out, Not(HasSubstr("retrying")));
  EXPECT_THAT(run.out, HasSubstr("\nmigrated 1 metrics in "));
  // Shows that the batches together hold the whole history, with nothing lost where one ends and
  // the next begins.
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Args(sim));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}
