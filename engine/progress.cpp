/*
 * Formats the status and final lines of a run and draws them from a background thread while other
 * threads report their metrics. Those calls only change figures_ under mu_; the thread wakes once
 * per period, copies the figures through snapshot(), formats the copy and writes it. finish()
 * stops and joins that thread before it writes the stats line, so no status line can follow it.
 */
#include "engine/progress.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/output.h"
#include "engine/format.h"

namespace engine {

namespace {

// Zero elapsed time gives a rate of 0 instead of a division by zero.
double perSecond(int64_t n, std::chrono::nanoseconds elapsed) {
  const double s = std::chrono::duration<double>(elapsed).count();
  return s > 0 ? static_cast<double>(n) / s : 0.0;
}

// Names are cut so that one line stays one line on a narrow terminal.
std::string shortName(const std::string& name) {
  // The limit includes the dots: a longer name keeps its first 57 bytes and gets "..." for the
  // last three.
  constexpr size_t kMax = 60;
  std::string out;
  for (char c : name) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (out.size() > kMax) out = out.substr(0, kMax - 3) + "...";
  return out;
}

}  // namespace

std::string formatStatusLine(const ProgressFigures& f) {
  std::string line;
  // An empty share counts as complete, which also avoids dividing by zero.
  const double pct = f.total > 0 ? 100.0 * static_cast<double>(f.done) / static_cast<double>(f.total) : 100.0;
  // Rates and the ETA rest on this run's work alone: 30 done with 10 from before is 20, so 10 s
  // gives 2.0 metrics/s.
  const int64_t now = f.done - f.doneBefore;
  line += fmt::format("{}/{} {:.1f}% | {:.1f} metrics/s", f.done, f.total, pct, perSecond(now, f.elapsed));
  if (f.bytes) line += fmt::format(" | {}/s", byteCountSI(static_cast<int64_t>(perSecond(*f.bytes, f.elapsed))));
  line += fmt::format(" | {} elapsed", formatElapsed(f.elapsed));
  if (now > 0 && f.done < f.total) {
    // Time per metric so far, times the metrics left: 10 s * 90 / 20 = 45 s.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(f.elapsed * (f.total - f.done) / now);
    line += fmt::format(" | ETA {}", formatElapsed(left));
  } else if (f.done < f.total) {
    // Nothing has completed in this run yet, so there is no pace to project from.
    line += " | ETA ?";
  }
  line += fmt::format(" | {} retries", f.retries);
  if (!f.limits.empty()) line += " | " + f.limits;
  // inFlight holds just the name started last, so with several at once the line gives their number
  // instead.
  if (f.inFlightCount > 1) {
    line += fmt::format(" | {} in flight", f.inFlightCount);
  } else if (!f.inFlight.empty()) {
    line += " | " + shortName(f.inFlight);
  }
  return line;
}

std::string formatFinalLine(const ProgressFigures& f) {
  std::string line = fmt::format("done: {} {}, {} skipped (histogram-only), {} without data, {} retries", f.migrated,
                                 f.noun, f.skipped, f.noData, f.retries);
  if (f.bytes) line += fmt::format(", {}", byteCountSI(*f.bytes));
  line +=
      fmt::format(" in {} ({:.1f} metrics/s", formatElapsed(f.elapsed), perSecond(f.done - f.doneBefore, f.elapsed));
  if (f.bytes) line += fmt::format(", {}/s", byteCountSI(static_cast<int64_t>(perSecond(*f.bytes, f.elapsed))));
  line += ")";
  return line;
}

ProgressReporter::Mode ProgressReporter::chooseMode(std::optional<bool> flag, int fd) {
  const bool tty = isatty(fd) == 1;
  // An explicit "off" wins even on a terminal. An explicit "on" does not force plain lines there:
  // it picks plain only when fd is no terminal.
  if (flag.has_value() && !*flag) return Mode::off;
  if (tty) return Mode::terminal;
  return flag.value_or(false) ? Mode::plain : Mode::off;
}

ProgressReporter::ProgressReporter(Mode m, int fd, int64_t total, const std::atomic<int64_t>* bytes,
                                   const std::atomic<int64_t>* retries, std::chrono::milliseconds terminalPeriod,
                                   std::chrono::milliseconds plainPeriod)
    : mode_(m),
      fd_(fd),
      bytes_(bytes),
      retries_(retries),
      period_(m == Mode::terminal ? terminalPeriod : plainPeriod),
      started_(std::chrono::steady_clock::now()) {
  figures_.total = total;
  // Without a thread the counters still work, so callers need not check the mode.
  if (mode_ == Mode::off) return;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the line is then drawn only as metrics complete.
  }
}

// Ends the thread if finish() was not called, and then writes no final line.
ProgressReporter::~ProgressReporter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressReporter::setNoun(std::string noun) {
  std::lock_guard lock(mu_);
  figures_.noun = std::move(noun);
}

void ProgressReporter::setLimits(std::function<std::string()> limits) {
  std::lock_guard lock(mu_);
  limits_ = std::move(limits);
}

// Overwrites done, so it belongs before the first MetricDone(). With 2 of 7 done earlier the line
// starts at 2/7 while the rate starts at 0.
void ProgressReporter::setDoneBefore(int64_t n) {
  std::lock_guard lock(mu_);
  figures_.done = n;
  figures_.doneBefore = n;
}

void ProgressReporter::metricStarted(const std::string& name) {
  std::lock_guard lock(mu_);
  figures_.inFlight = name;
  figures_.inFlightCount += 1;
  // A log gets its first line with the first metric: whoever reads it (the
  // parallel launcher among them) learns the share's size at once.
  if (mode_ == Mode::plain && !drawn_) cv_.notify_all();
}

void ProgressReporter::MetricDone(MetricOutcome outcome) {
  std::lock_guard lock(mu_);
  figures_.done += 1;
  if (figures_.inFlightCount > 0) figures_.inFlightCount -= 1;
  if (figures_.inFlightCount == 0) figures_.inFlight.clear();
  switch (outcome) {
    // A metric that missed a replica still counts as migrated.
    case MetricOutcome::migrated:
    case MetricOutcome::missingReplica:
      figures_.migrated += 1;
      break;
    case MetricOutcome::skipped:
      figures_.skipped += 1;
      break;
    case MetricOutcome::noData:
      figures_.noData += 1;
      break;
  }
}

// Takes mu_, so no caller may hold it already. The limits callback runs under the same lock and
// must not call back into the reporter.
ProgressFigures ProgressReporter::snapshot() const {
  std::lock_guard lock(mu_);
  ProgressFigures f = figures_;
  f.elapsed = std::chrono::steady_clock::now() - started_;
  // Relaxed loads are enough: the counters are only displayed and order no other data.
  if (bytes_ != nullptr) f.bytes = bytes_->load(std::memory_order_relaxed);
  if (retries_ != nullptr) f.retries = retries_->load(std::memory_order_relaxed);
  if (limits_) f.limits = limits_();
  return f;
}

void ProgressReporter::writeLine(const std::string& text, bool final) {
  if (mode_ == Mode::terminal) {
    // Drawn in place; other output to the terminal wipes it first.
    if (final) {
      base::EndStatusLine(fd_, text);
    } else {
      base::DrawStatusLine(fd_, text);
    }
    return;
  }
  const std::string out = text + "\n";
  const char* p = out.data();
  size_t left = out.size();
  // write() may take only part of the line, so the rest is sent until nothing is left.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed standard error does not stop the run
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ProgressReporter::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const bool first = mode_ == Mode::plain && !drawn_;
    // The second half catches a metric that started and completed before this thread began to
    // wait.
    auto begun = [this] { return figures_.inFlightCount > 0 || figures_.done > figures_.doneBefore; };
    // Only the first plain line may come early; otherwise the wait lasts a full period unless the
    // reporter is stopping.
    cv_.wait_for(lock, period_, [&] { return stopping_ || (first && begun()); });
    if (stopping_) break;
    // snapshot() locks mu_ itself, so it is released here. finish() may run in that gap, hence the
    // second look at stopping_ before writing.
    lock.unlock();
    const std::string line = formatStatusLine(snapshot());
    lock.lock();
    if (stopping_) break;
    writeLine(line, false);
    drawn_ = true;
  }
}

void ProgressReporter::finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, because loop() needs the lock to see stopping_ and leave.
  if (thread_.joinable()) thread_.join();
  if (mode_ == Mode::off) return;
  writeLine(formatFinalLine(snapshot()), true);
}

}  // namespace engine
