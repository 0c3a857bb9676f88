/*
 * Tests the report from both ends: the text of the objects and the file they are appended to. The
 * object tests fill a struct, format it and either parse the result or compare it with the exact
 * text. The file tests each work in a temporary directory, open a ReportFile there and read the
 * bytes back. Among them are a second run on the same file, paths that cannot be opened, a writer
 * killed while writing, and files that end in a broken line.
 */
#include "engine/report.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

namespace engine {
namespace {

namespace fs = std::filesystem;

// Makes a directory of its own for a test and removes it with its contents at the end of the
// scope. mkdtemp writes the final name over the X's, so the template has to be a writable array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/report_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads the exact bytes. For an empty file the insertion copies nothing and sets the stream's fail
// bit, yet str() still returns the empty string that the trimming cases expect.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline also returns a last piece that has no line end, so a caller that wants whole lines must
// cut the text first, as the killed-writer test does.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Report, MetricObjectReadsBackWithEveryField) {
  MetricReport m;
  m.index = 7;
  m.uuid = "11111111-2222-3333-4444-555555555555";
  // The quotes and the line end make the comparison below a test of escaping as well.
  m.name = "cpu\"idle\"\n|ST[env:prod]";
  m.type = "numeric,histogram";
  m.outcome = "failed";
  m.error = "failed to migrate raw data for metric x\nstatus 500";
  m.bytes = 516;
  // The raw entry has period 0 and no owners given; the checks below expect both members to be
  // absent for it and present for the rollup entry.
  m.copied = {{"raw", 0, 10, 420}, {"rollup", 300, 4, 96, 2}};
  m.ownersWritten = 3;
  m.retries = 2;
  m.duration = std::chrono::microseconds(1500);

  // The parser owns the parsed document, and its next parse invalidates earlier elements, so o
  // must not be used after the second parse below.
  simdjson::dom::parser parser;
  simdjson::dom::element o = parser.parse(formatMetricReport(m));
  EXPECT_EQ(int64_t(o["schema"]), kReportSchema);
  EXPECT_EQ(std::string_view(o["type"]), "metric");
  EXPECT_EQ(int64_t(o["index"]), 7);
  EXPECT_EQ(std::string_view(o["name"]), m.name);
  EXPECT_EQ(std::string_view(o["error"]), m.error);
  simdjson::dom::array kinds = o["kinds"];
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(std::string_view(kinds.at(1)), "histogram");
  simdjson::dom::array copied = o["copied"];
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_TRUE(copied.at(0)["period"].error() == simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(uint64_t(copied.at(1)["period"]), 300u);
  EXPECT_EQ(int64_t(copied.at(1)["samples"]), 4);
  EXPECT_EQ(int64_t(copied.at(1)["bytes"]), 96);
  EXPECT_EQ(int64_t(copied.at(1)["owners"]), 2);
  EXPECT_TRUE(copied.at(0)["owners"].error() == simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(int64_t(o["owners_written"]), 3);
  EXPECT_EQ(int64_t(o["retries"]), 2);
  EXPECT_DOUBLE_EQ(double(o["duration_seconds"]), 0.0015);

  m.outcome = "copied";
  // The formatter looks at the error text and not at the outcome, so clearing the text is what
  // removes the member.
  m.error.clear();
  EXPECT_TRUE(parser.parse(formatMetricReport(m))["error"].error() == simdjson::NO_SUCH_FIELD);

  // A metric that wrote nothing says so: no kind, no byte, no owner.
  m.copied.clear();
  m.bytes = 0;
  m.ownersWritten = 0;
  simdjson::dom::element none = parser.parse(formatMetricReport(m));
  EXPECT_EQ(simdjson::dom::array(none["copied"]).size(), 0u);
  EXPECT_EQ(int64_t(none["bytes"]), 0);
  EXPECT_EQ(int64_t(none["owners_written"]), 0);

  // Figures the run did not record are left out rather than written as 0.
  m.bytes = -1;
  m.ownersWritten = -1;
  m.retries = -1;
  simdjson::dom::element partial = parser.parse(formatMetricReport(m));
  for (const char* key : {"bytes", "copied", "owners_written", "retries"}) {
    EXPECT_TRUE(partial[key].error() == simdjson::NO_SUCH_FIELD) << key;
  }
}

TEST(Report, RunAndSummaryObjects) {
  // The values are positional: share 2 of 4, then positions 50 to 75. The account of -1 is written
  // as it is, unlike the negative figures of a metric object.
  RunReport r{"quarnelmigrate", "http://a:8112", "http://b:8112", 12, -1, 2, 4, 50, 75, true};
  // Comparing the whole text also fixes the order of the members, which a parsed comparison would
  // not notice.
  EXPECT_EQ(
      formatRunReport(r),
      R"({"schema":1,"type":"run","program":"quarnelmigrate","source":"http://a:8112","source_account":12,)"
      R"("dest":"http://b:8112","dest_account":-1,"share":{"num":2,"count":4,"start":50,"end":75},"dry_run":true})");
  // stoppedBy and concurrency stay empty here, so the expected text ends right after the status.
  SummaryReport s{"migrated 3 metrics in 1.5s [12 kB]", "1.5s", {{"migrated", 3}, {"bytes", 12000}}, 2};
  EXPECT_EQ(formatSummaryReport(s),
            R"({"schema":1,"type":"summary","line":"migrated 3 metrics in 1.5s [12 kB]","elapsed":"1.5s",)"
            R"("migrated":3,"bytes":12000,"status":2})");
  s.concurrency = R"({"limit":4})";
  EXPECT_THAT(formatSummaryReport(s), ::testing::EndsWith(R"("status":2,"concurrency":{"limit":4}})"));
}

TEST(Report, AppendsWholeLinesAndKeepsAnEarlierRun) {
  TempDir dir;
  const fs::path file = dir.path / "r.jsonl";
  // The second pass opens the file that the first one closed at the end of its scope. Two passes
  // of two objects give the four lines expected below.
  for (int run = 0; run < 2; ++run) {
    auto r = ReportFile::open(file.string());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->enabled());
    ASSERT_TRUE(r->append(reportObject("run").EndObject().text()));
    // The line end inside the string must come out escaped; a raw one would give more than four
    // lines.
    ASSERT_TRUE(r->append(reportObject("summary").Key("line").String("a\nb").EndObject().text()));
  }
  const auto got = lines(slurp(file));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"schema":1,"type":"run"})");
  EXPECT_EQ(got[3], R"({"schema":1,"type":"summary","line":"a\nb"})");
}

TEST(Report, PathThatCannotBeWrittenIsNamed) {
  TempDir dir;
  // One path lies in a directory that does not exist and the other is itself a directory, so both
  // already fail when opened for writing.
  for (const std::string& path : {(dir.path / "no" / "such" / "dir.jsonl").string(), dir.path.string()}) {
    auto r = ReportFile::open(path);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("cannot write report " + path + ": "), std::string::npos) << r.error().message();
  }
  auto off = ReportFile::open("");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled());
  EXPECT_TRUE(off->append("{}"));
}

// A writer killed at any moment leaves only whole objects behind.
TEST(Report, KilledWriterLeavesValidPrefix) {
  TempDir dir;
  const fs::path file = dir.path / "r.jsonl";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = ReportFile::open(file.string());
    // _exit ends the child without running the exit handlers and test code it inherited from the
    // parent.
    if (!r) ::_exit(3);
    MetricReport m;
    m.name = std::string(3000, 'x');  // lines larger than a pipe's atomic size
    m.outcome = "copied";
    for (int64_t i = 0;; ++i) {
      m.index = i;
      if (!r->append(formatMetricReport(m))) ::_exit(4);
    }
  }
  while (!fs::exists(file) || fs::file_size(file) < 200000) ::usleep(1000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The kill may cut the last write short: every whole line is an object,
  // in order, and opening the file again leaves only those.
  const std::string text = slurp(file);
  // With no line end in the text, npos + 1 wraps to 0 and whole is empty, which the next check
  // turns into a failure.
  const std::string whole = text.substr(0, text.rfind('\n') + 1);
  ASSERT_FALSE(whole.empty());
  simdjson::dom::parser parser;
  int64_t want = 0;
  for (const std::string& l : lines(whole)) {
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(l).get(o), simdjson::SUCCESS) << l.substr(0, 80);
    // The child numbers its objects from 0, so a lost, repeated or reordered line shows up as a
    // wrong index.
    EXPECT_EQ(int64_t(o["index"]), want++);
  }
  ASSERT_TRUE(ReportFile::open(file.string()).has_value());
  EXPECT_EQ(slurp(file), whole);
}

TEST(Report, ReopeningDropsALineCutShort) {
  TempDir dir;
  const fs::path file = dir.path / "r.jsonl";
  // In order: an empty file, a file that is already whole, a piece after a whole line, a piece
  // alone, and a piece longer than the 4096-byte search buffer, which takes several reads to get
  // past.
  const std::string cases[][2] = {
      // file before opening, file after
      {"", ""},
      {"{\"a\":1}\n", "{\"a\":1}\n"},
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
      {"{\"b\":", ""},
      {"{\"a\":1}\n" + std::string(9000, 'x'), "{\"a\":1}\n"},
  };
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // opened again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c[0];
    auto r = ReportFile::open(file.string());
    ASSERT_TRUE(r.has_value()) << c[0].substr(0, 20);
    EXPECT_EQ(slurp(file), c[1]) << c[0].substr(0, 20);
    // The new object must start right where the trimmed file ends, without a gap or a leftover.
    ASSERT_TRUE(r->append("{\"c\":2}").has_value());
    EXPECT_EQ(slurp(file), c[1] + "{\"c\":2}\n");
  }
}

}  // namespace
}  // namespace engine
