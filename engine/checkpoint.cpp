#include "engine/checkpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fnv.h"
#include "base/output.h"
#include "engine/checkpoint_writer.h"
#include "engine/plan.h"
#include "engine/share.h"

namespace engine {

namespace {

std::atomic<int> g_stopSignal{0};

extern "C" void onStopSignal(int sig) {
  int expected = 0;
  if (!g_stopSignal.compare_exchange_strong(expected, sig)) _exit(128 + sig);
}

}  // namespace

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int stopSignal() { return g_stopSignal.load(); }
void setStopSignal(int sig) { g_stopSignal.store(sig); }

RunIdentity identityOf(const Plan& p) {
  RunIdentity id;
  id.sourceNode = p.source ? p.source->NodeID() : "";
  id.destNode = p.dest ? p.dest->NodeID() : "";
  id.sourceAccount = p.sourceAccount;
  id.destAccount = p.destAccount;
  id.procCount = p.processCount;
  id.procNum = p.processNum;
  id.startTimestamp = p.run.startTimestamp;
  id.endTimestamp = p.run.endTimestamp;
  id.dryRun = p.run.dryRun;
  return id;
}

base::Result<std::string> metricLocatorsDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("cannot read metric locators file {}: {}", path, std::strerror(errno));
  // Tells a changed file apart, nothing more is asked of it.
  base::Fnv1a64 h;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) h.Add(std::string_view(buf, static_cast<size_t>(in.gcount())));
  if (in.bad()) return base::Failf("cannot read metric locators file {}", path);
  return fmt::format("fnv1a64:{:016x}", h.Sum());
}

ResumeSession::ResumeSession(std::string path, RunSelection selection, PassRequest pass)
    : path_(std::move(path)), selection_(std::move(selection)), pass_(pass) {}

PassWindow ResumeSession::currentPass() const {
  if (!passes_.empty()) return passes_.back();
  return PassWindow{0, 0, id_.endTimestamp};
}

CheckpointRecord ResumeSession::record(int64_t position, bool finished) const {
  CheckpointRecord r;
  r.id = id_;
  r.passes = passes_;
  r.position = position;
  r.finished = finished;
  return r;
}

base::Result<> ResumeSession::beginPass(Plan& p, int64_t now) {
  const PassWindow last = currentPass();
  if (!finished_) return base::Failf("checkpoint {}: pass {} is not finished", path_, passNumber());
  // What the last pass completed is on disk before the new pass is recorded.
  if (auto w = flush(); !w) return w;
  writer_.reset();
  if (now < last.end) {
    return base::Failf("checkpoint {}: the last pass ended at {}, after now ({}): is the clock right?", path_, last.end,
                       now);
  }
  PassWindow next{last.end, last.end - pass_.overlapSeconds, now};
  if (next.from < id_.startTimestamp || next.from <= 0) {
    return base::Failf(
        "--overlap {}s reaches before the start of the migrated window: the pass would start at {}, "
        "the run's --start-ts is {}",
        pass_.overlapSeconds, next.from, id_.startTimestamp);
  }
  if (passes_.empty()) passes_.push_back(PassWindow{0, 0, id_.endTimestamp});
  passes_.push_back(next);
  finished_ = false;
  lastDone_ = -1;
  existing_.reset();
  p.run.copyFrom = next.from;
  p.run.endTimestamp = next.end;
  if (id_.dryRun) return {};
  return writeCheckpoint(path_, record(-1, false));
}

ResumeSession::~ResumeSession() = default;

bool ResumeSession::finishedAnEarlierPass() const {
  return pass_.catchUp && finished_ && currentPass().catchUp() && currentPass().end < runStart_;
}

base::Result<> ResumeSession::open(Plan& p, bool endTimestampGiven) {
  if (path_.empty()) return {};
  runStart_ = p.run.endTimestamp;
  id_ = identityOf(p);
  id_.startMetric = selection_.startMetric;
  if (!selection_.metricLocatorsFile.empty()) {
    auto digest = metricLocatorsDigest(selection_.metricLocatorsFile);
    if (!digest) return base::Fail(digest.error());
    id_.metricLocators = std::move(*digest);
  }
  // Found now, before anything is copied, rather than after the first metric.
  if (!id_.dryRun) {
    if (auto w = probeCheckpoint(path_); !w) return w;
  }
  auto read = readCheckpoint(path_);
  if (!read) return base::Fail(read.error());
  existing_ = std::move(*read);
  if (!existing_) {
    if (pass_.catchUp) {
      return base::Failf(
          "--catch-up continues a finished run: checkpoint {} does not exist; run the bulk pass with "
          "--checkpoint {} first",
          path_, path_);
    }
    unwritten_ = true;
    return {};
  }
  // Catch-up passes take the whole share whatever metric the bulk pass
  // started at, and end where they begin.
  if (pass_.catchUp) id_.startMetric = existing_->id.startMetric;
  auto diffs = identityDifferences(existing_->id, id_, endTimestampGiven && !pass_.catchUp);
  if (!diffs.empty()) {
    std::string list;
    for (const auto& d : diffs) list += (list.empty() ? "" : ", ") + d;
    return base::Failf("checkpoint {} belongs to another run: {}", path_, list);
  }
  // The first run's window is kept: "now" has moved on since.
  const int64_t now = p.run.endTimestamp;
  p.run.endTimestamp = existing_->id.endTimestamp;
  id_.endTimestamp = existing_->id.endTimestamp;
  passes_ = existing_->passes;
  finished_ = existing_->finished;
  const PassWindow current = currentPass();
  if (!finished_) {
    if (pass_.catchUp && !current.catchUp()) {
      return base::Failf(
          "--catch-up continues a finished run: the bulk pass of checkpoint {} is not finished "
          "(last metric {}); finish it first by running again without --catch-up",
          path_, existing_->lastMetric.empty() ? std::string("none") : existing_->lastMetric);
    }
    // An interrupted pass goes on with its own window.
    p.run.copyFrom = current.from;
    p.run.endTimestamp = current.end;
    return {};
  }
  if (pass_.catchUp) return beginPass(p, now);
  base::WriteStdout(fmt::format("checkpoint {}: the run is finished (last metric {} at position {}), nothing to do\n",
                                path_, existing_->lastMetric, existing_->position));
  return {};
}

base::Result<> ResumeSession::applyStart(Plan& p, std::optional<int64_t> numMetrics) {
  if (path_.empty()) return {};
  if (!id_.dryRun) writer_ = std::make_unique<CheckpointWriter>(path_);
  shareEnd_ = p.share.end;
  // A new run's window goes on file before its first metric, once the
  // listing has taken the options: a run stopped now keeps it, and one whose
  // options were refused leaves no file to refuse the corrected command.
  if (unwritten_ && writer_) {
    unwritten_ = false;
    CheckpointRecord r = record(-1, false);
    r.nextMetric = nextStart(p);
    if (auto w = writeCheckpoint(path_, r); !w) return w;
  }
  if (!existing_ || existing_->position < 0) return {};
  int64_t pos = existing_->position;
  const int64_t listed = static_cast<int64_t>(p.metrics.size());
  const int64_t shareStart = p.share.start;
  auto nameAt = [&](int64_t i) { return p.displayName(p.metrics[static_cast<size_t>(i)]); };
  // The same window can list more metrics now than when the checkpoint was
  // written: on a live account, a metric first written in the window's last
  // second after the listing was made, or whose activity the source recorded
  // late. The run goes on after the metric it had done, wherever that is now;
  // a metric new to the list before it was not in the pass's listing then,
  // and the next pass's window covers it.
  if (pos < 0 || pos >= listed || nameAt(pos) != existing_->lastMetric) {
    int64_t found = -1;
    for (int64_t i = 0; i < listed && found < 0; ++i) {
      if (nameAt(i) == existing_->lastMetric) found = i;
    }
    if (found >= 0) {
      base::WriteStdout(
          fmt::format("  the metric list has changed since checkpoint {} was written: metric {} is now "
                      "at position {} (was {})\n",
                      path_, existing_->lastMetric, found, pos));
      pos = found;
    }
  }
  if (pos < shareStart || pos >= shareEnd_ || nameAt(pos) != existing_->lastMetric) {
    return base::Failf("checkpoint {}: metric {} is no longer at position {} of the metric list", path_,
                       existing_->lastMetric, existing_->position);
  }
  lastDone_ = pos;
  p.startMetric = pos + 1;
  p.endMetric = numMetrics ? std::min(shareEnd_, p.startMetric + *numMetrics) : shareEnd_;
  base::WriteStdout(fmt::format("  resuming after metric {} ({} of the share done) from checkpoint {}\n",
                                existing_->lastMetric, pos + 1 - shareStart, path_));
  return {};
}

std::string ResumeSession::nextStart(const Plan& p) const {
  const int64_t done = lastDone_.load();
  const int64_t next = done >= 0 ? done + 1 : p.startMetric;
  if (next >= static_cast<int64_t>(p.metrics.size()) || (shareEnd_ > 0 && next >= shareEnd_)) return "";
  return p.displayName(p.metrics[static_cast<size_t>(next)]);
}

std::string ResumeSession::advice(const Plan& p) const {
  const std::string where = nextStart(p);
  const bool catchUp = p.run.copyFrom > 0;
  std::string how = enabled() ? fmt::format("run again with --checkpoint {}", path_) : "";
  // A catch-up pass goes on from its checkpoint, which keeps its window;
  // --start-metric there would start a copy of the whole history instead.
  if (where.empty() || (catchUp && enabled())) return how;
  std::string quoted;
  for (char c : where) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  how += fmt::format("{}--start-metric '{}'", how.empty() ? "run again with " : " (or ", quoted);
  // Without a checkpoint, a pass from --since goes on with the end it had:
  // a later one would leave the metrics already copied short of the samples
  // written in between.
  if (catchUp) how += fmt::format(" --end-ts {}", p.run.endTimestamp);
  if (enabled()) how += ")";
  return how;
}

base::Result<> ResumeSession::completed(const Plan& p, int64_t position) {
  if (heldBack_) return {};
  lastDone_ = position;
  finished_ = position + 1 >= shareEnd_;
  // A dry run copies nothing, so it has nothing to record.
  if (path_.empty() || id_.dryRun) return {};
  CheckpointRecord r = record(position, finished_);
  r.lastMetric = p.displayName(p.metrics[static_cast<size_t>(position)]);
  r.nextMetric = r.finished ? "" : nextStart(p);
  return writer_->submit(std::move(r));
}

base::Result<> ResumeSession::flush() { return writer_ ? writer_->flush() : base::Result<>{}; }

base::Result<> ResumeSession::ended(const Plan& p) {
  if (auto w = flush(); !w) return w;
  if (heldBack_ || p.endMetric < shareEnd_ || lastDone_ >= 0) return {};
  finished_ = true;
  if (path_.empty() || id_.dryRun) return {};
  if (auto w = writer_->submit(record(-1, true)); !w) return w;
  return writer_->flush();
}

}  // namespace engine