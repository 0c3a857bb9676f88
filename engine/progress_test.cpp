#include "engine/progress.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, Figures) {
  ProgressFigures f;
  f.done = 30;
  f.doneBefore = 10;
  f.total = 120;
  f.retries = 3;
  f.bytes = 4'000'000;
  f.elapsed = 10s;
  f.inFlight = "cpu.load";
  f.inFlightCount = 1;
  // 20 done in this run in 10 s: 2/s, 90 left: 45 s.
  EXPECT_EQ(formatStatusLine(f),
            "30/120 25.0% | 2.0 metrics/s | 400.0 kB/s | 10s elapsed | ETA 45s | 3 retries | cpu.load");
  f.inFlightCount = 4;
  f.bytes.reset();
  f.done = f.doneBefore;
  EXPECT_EQ(formatStatusLine(f), "10/120 8.3% | 0.0 metrics/s | 10s elapsed | ETA ? | 3 retries | 4 in flight");
  f.limits = "limit 4 (source 8 grew, dest 4 503)";
  EXPECT_EQ(formatStatusLine(f),
            "10/120 8.3% | 0.0 metrics/s | 10s elapsed | ETA ? | 3 retries | limit 4 (source 8 grew, dest 4 503) | 4 "
            "in flight");

  f.migrated = 25;
  f.skipped = 3;
  f.noData = 2;
  f.done = 40;
  f.bytes = 1'500'000;
  EXPECT_EQ(formatFinalLine(f),
            "done: 25 migrated, 3 skipped (histogram-only), 2 without data, 3 retries, 1.5 MB in 10s (3.0 metrics/s, "
            "150.0 kB/s)");
}

TEST(ProgressLine, ModeFollowsTheFlagAndTheTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(ProgressReporter::chooseMode(std::nullopt, fds[1]), ProgressReporter::Mode::off);
  EXPECT_EQ(ProgressReporter::chooseMode(true, fds[1]), ProgressReporter::Mode::plain);
  EXPECT_EQ(ProgressReporter::chooseMode(false, fds[1]), ProgressReporter::Mode::off);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ProgressReporter::chooseMode(std::nullopt, slave), ProgressReporter::Mode::terminal);
  EXPECT_EQ(ProgressReporter::chooseMode(false, slave), ProgressReporter::Mode::off);
  for (int fd : {fds[0], fds[1], master, slave}) close(fd);
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal's other side is closed
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A child whose standard error is a terminal redraws one line in place and
// ends with the stats line; its standard output (a pipe here) stays empty.
TEST(ProgressLine, RedrawsOnATerminalThenPrintsTheFinalLine) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::atomic<int64_t> bytes{0}, retries{0};
    ProgressReporter r(ProgressReporter::chooseMode(std::nullopt, STDERR_FILENO), STDERR_FILENO, 4, &bytes, &retries,
                       20ms, 10s);
    for (int i = 0; i < 4; ++i) {
      r.metricStarted("metric-" + std::to_string(i));
      std::this_thread::sleep_for(60ms);
      bytes += 1000;
      if (i == 1) retries += 2;
      r.MetricDone(i == 3 ? MetricOutcome::skipped : MetricOutcome::migrated);
    }
    r.finish();
    _exit(0);
  }
  close(out[1]);
  std::string seen = readAll(master);
  // The terminal turns each line end into "\r\n": back to plain line ends.
  for (size_t at = seen.find("\r\n"); at != std::string::npos; at = seen.find("\r\n", at)) seen.erase(at, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readAll(out[0]), "");
  close(out[0]);
  close(master);

  // Several redraws, each from the line's start, none ending a line.
  size_t redraws = 0;
  for (size_t at = seen.find("\r"); at != std::string::npos; at = seen.find("\r", at + 1)) ++redraws;
  EXPECT_GE(redraws, 4u) << seen;
  EXPECT_NE(seen.find("| metric-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/4 "), std::string::npos) << seen;
  // The last thing written is the stats line, replacing the status line.
  const std::string tail = "done: 3 migrated, 1 skipped (histogram-only), 0 without data, 2 retries, 4.0 kB in ";
  const size_t final = seen.rfind("\r");
  ASSERT_NE(final, std::string::npos);
  EXPECT_EQ(seen.compare(final + 1, tail.size(), tail), 0) << seen.substr(final);
  EXPECT_EQ(std::count(seen.begin() + static_cast<long>(final), seen.end(), '\n'), 1) << seen.substr(final);
}

// What a terminal shows once everything was written: \r goes back to the
// line's start, ESC[K clears to its end, \n starts the next line.
std::vector<std::string> renderTerminal(const std::string& seen) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen.compare(i, 3, "\x1b[K") == 0) {
      lines.back().resize(std::min(lines.back().size(), col));
      i += 2;
    } else if (seen[i] == '\r') {
      col = 0;
    } else if (seen[i] == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      if (col < lines.back().size()) {
        lines.back()[col] = seen[i];
      } else {
        lines.back() += seen[i];
      }
      ++col;
    }
  }
  return lines;
}

// Standard output on the same terminal as the status line: the scrollback
// keeps each metric's lines whole, never glued to a status line.
TEST(ProgressLine, MetricLinesOnTheSameTerminalKeepTheScrollbackClean) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ProgressReporter r(ProgressReporter::chooseMode(std::nullopt, STDERR_FILENO), STDERR_FILENO, 6, nullptr, nullptr,
                       5ms, 10s);
    for (int i = 0; i < 6; ++i) {
      r.metricStarted("metric-" + std::to_string(i));
      std::this_thread::sleep_for(30ms);
      base::WriteStdout("metric-" + std::to_string(i) + "\n");
      base::WriteStdout("  raw 3 values\n");
      r.MetricDone(MetricOutcome::migrated);
    }
    base::WriteStderr("WARNING: a node is down\n");
    std::this_thread::sleep_for(30ms);
    r.finish();
    _exit(0);
  }
  std::string seen = readAll(master);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(seen.find("/6 "), std::string::npos) << "no status line was drawn: " << seen;
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.insert(want.end(), {"metric-" + std::to_string(i), "  raw 3 values"});
  want.push_back("WARNING: a node is down");
  std::vector<std::string> shown = renderTerminal(seen);
  ASSERT_GE(shown.size(), want.size() + 2) << seen;
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + static_cast<long>(want.size())), want) << seen;
  EXPECT_EQ(shown[want.size()].rfind("done: 6 migrated", 0), 0u) << shown[want.size()];
  EXPECT_EQ(shown.back(), "");
}

// Written into a file, the line is a plain line per period and the stats line.
TEST(ProgressLine, PlainLinesForALog) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ProgressReporter r(ProgressReporter::Mode::plain, fds[1], 2, nullptr, nullptr, 10s, 30ms);
    r.metricStarted("a");
    std::this_thread::sleep_for(100ms);
    r.MetricDone(MetricOutcome::noData);
    r.finish();
    r.finish();  // once only
  }
  close(fds[1]);
  const std::string seen = readAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(seen.find('\r'), std::string::npos);
  EXPECT_EQ(seen.find('\x1b'), std::string::npos);
  EXPECT_NE(seen.find("0/2 0.0% | 0.0 metrics/s | "), std::string::npos) << seen;
  EXPECT_NE(seen.find("\ndone: 0 migrated, 0 skipped (histogram-only), 1 without data, 0 retries in "),
            std::string::npos)
      << seen;
}

// A log learns the share's size with the first metric, not a period later.
TEST(ProgressLine, PlainLogGetsItsFirstLineWithTheFirstMetric) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ProgressReporter r(ProgressReporter::Mode::plain, fds[1], 7, nullptr, nullptr, 10s, 10s);
  r.setDoneBefore(2);
  r.metricStarted("a");
  std::string seen;
  pollfd in{fds[0], POLLIN, 0};
  if (poll(&in, 1, 3000) == 1) {
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) seen.assign(buf, static_cast<size_t>(n));
  }
  ASSERT_FALSE(seen.empty()) << "no line within 3 s";
  EXPECT_EQ(seen.rfind("2/7 28.6% | ", 0), 0u) << seen;
  EXPECT_EQ(seen.back(), '\n') << seen;
  r.finish();
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
}  // namespace engine
