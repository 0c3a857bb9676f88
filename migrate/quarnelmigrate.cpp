#include "migrate/quarnelmigrate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
#include "drovelkit/rate_limit.h"
#include "drovelkit/version.h"
#include "engine/checkpoint.h"
#include "engine/format.h"
#include "engine/kinds.h"
#include "engine/metrics.h"
#include "engine/opts.h"
#include "engine/ordered_workers.h"
#include "engine/plan.h"
#include "engine/progress.h"
#include "engine/repeat_until.h"
#include "engine/report.h"
#include "engine/retry.h"
#include "engine/run_loop.h"
#include "engine/share.h"
#include "engine/tally.h"
#include "migrate/batch.h"
#include "migrate/fatal.h"
#include "migrate/raw.h"
#include "migrate/rollup.h"
#include "migrate/text.h"
#include "wire/fetch.h"
#include "wire/nntbs_merge.h"
#include "wire/plix.h"
#include "wire/replication.h"

namespace migrate {

using engine::byteCountSI;
using engine::CopiedKind;
using engine::Flow;
using engine::formatElapsed;
using engine::MetricDone;
using engine::MetricFailure;
using engine::MetricFlows;
using engine::MetricOutcome;
using engine::MetricReport;
using engine::MetricsExport;
using engine::MetricTally;
using engine::Options;
using engine::OrderedWorkers;
using engine::Plan;
using engine::ProgressReporter;
using engine::ReportFile;
using engine::ResumeSession;
using engine::RunCounters;
using engine::RunHooks;
using engine::RunMetrics;
using engine::RunRecord;

// Static libraries only keep what is referenced: naming the name tables here
// keeps them, and their start-up initialisation, in both programs.
bool LinkedIn() {
  return !wire::plix::EnumNamesMetricValueUnion.empty() && !wire::fetch::EnumNamesKind.empty() &&
         !wire::fetch::EnumNamesSeries.empty() && !wire::nntbs::EnumNamesBlockType.empty() &&
         !wire::nntbs::EnumNamesNumericValue.empty() && !wire::nntbs::EnumNamesReplicationValue.empty();
}

namespace {

// The metric batch builder and reader one worker reuses for every metric it
// takes.
struct WorkerBuffers {
  flatbuffers::FlatBufferBuilder builder{size_t{1} << 20};
  ByteReader reader;
};

// Copies one metric through the flows its kinds call for, each printing its
// lines under the metric's name and adding what it wrote to `tally`. The
// error is the message the run ends with.
base::Result<MetricOutcome> migrateOne(const Plan& p, const drovelkit::FindTagsItem& metric, WorkerBuffers& buffers,
                                       MetricTally& tally) {
  const RunRecord& run = p.run;
  const MetricFlows flows = engine::flowsOf(metric);
  if (flows.empty()) {
    base::WriteStdout("  skipping\n");
    return MetricOutcome::skipped;
  }
  int64_t missed = 0;
  for (const Flow f : flows) {
    base::Result<> r;
    switch (f) {
      case Flow::raw:
        r = migrateMetricRaw(run, metric, buffers.builder, buffers.reader, tally);
        break;
      case Flow::rollups:
        if (auto m = migrateMetricNNTBS(run, p.nntSource, p.numRollups, metric, tally); m) {
          missed = *m;
        } else {
          r = base::Fail(m.error());
        }
        break;
      case Flow::text:
        r = migrateMetricText(run, metric, buffers.builder, buffers.reader, tally);
        break;
    }
    if (!r) {
      return base::Fail(base::Error(fmt::format("failed to migrate {} data for metric {}\n{}", engine::flowName(f),
                                                metric.MetricName, r.error().message()),
                                    r.error()));
    }
  }
  return missed > 0 ? MetricOutcome::missingReplica : MetricOutcome::migrated;
}

// A copied metric that built nothing for the destination had no data.
MetricOutcome withoutData(MetricOutcome outcome, int64_t bytes) {
  return outcome == MetricOutcome::migrated && bytes == 0 ? MetricOutcome::noData : outcome;
}

// One metric as the loop hands it back.
struct MetricResult {
  size_t index = 0;  // position in the whole sorted list
  base::Result<MetricOutcome> outcome;
  std::string block;               // its output, when it was collected
  std::vector<CopiedKind> copied;  // what its flows wrote
  std::chrono::nanoseconds duration{0};
  int64_t retries = -1;  // known with one metric at a time only

  MetricDone done() const {
    const int64_t bytes = engine::copiedBytes(copied);
    return {static_cast<int64_t>(index), withoutData(*outcome, bytes), bytes, copied, duration, retries};
  }
};

// The metric each worker is on, so that a fatal error inside one of its
// tasks can name it: the tasks run with the output capture of the worker
// that took the metric (none with one metric at a time).
class MetricsInFlight {
 public:
  explicit MetricsInFlight(size_t workers) : slots_(workers) {}
  void taken(size_t worker, size_t index, const base::OutputCapture* capture) {
    std::lock_guard lock(mu_);
    slots_[worker] = {true, index, capture, std::chrono::steady_clock::now()};
  }
  void finished(size_t worker) {
    std::lock_guard lock(mu_);
    slots_[worker].busy = false;
  }
  // The metric whose work the calling thread is doing, if any.
  std::optional<MetricFailure> failedHere(std::string_view error) {
    const base::OutputCapture* here = base::CurrentCapture();
    std::lock_guard lock(mu_);
    for (const Slot& s : slots_) {
      if (s.busy && s.capture == here) {
        return MetricFailure{static_cast<int64_t>(s.index), std::string(error),
                             std::chrono::steady_clock::now() - s.taken};
      }
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    bool busy = false;
    size_t index = 0;
    const base::OutputCapture* capture = nullptr;
    std::chrono::steady_clock::time_point taken;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
};

// Migrates the plan's range, up to `concurrency` metrics in flight, taken
// from the list in order. With one, each metric runs on the driver's thread
// and prints as it goes. With more, each metric's output (its rollup tasks'
// too) is collected and printed as one block, in list order, by the driver's
// thread; after a metric fails no further metric is taken, the blocks before
// it are printed, then the run ends with the error. A fatal error inside a
// task prints (and records) the same blocks first, through the fatal hook.
// No metric is taken once a stop signal came. Returns the number of metrics
// migrated.
int64_t migrateShare(const Plan& p, int64_t concurrency, const RunHooks& hooks) {
  const size_t first = static_cast<size_t>(p.startMetric);
  const size_t count = static_cast<size_t>(p.endMetric - p.startMetric);
  // Under --concurrency auto, `concurrency` is the ceiling: that many
  // workers, admitted by the limiter.
  const bool inTurn = concurrency <= 1;
  const size_t workers = inTurn ? 0 : std::min(static_cast<size_t>(concurrency), count);
  if (p.run.limiter) p.run.limiter->SetInterrupt([] { return engine::stopSignal() != 0; });
  std::vector<std::unique_ptr<WorkerBuffers>> buffers(std::max<size_t>(workers, 1));
  MetricsInFlight inFlight(std::max<size_t>(workers, 1));
  const RunCounters& counters = *p.run.counters;

  auto start = [&](const drovelkit::FindTagsItem& metric, WorkerBuffers& b, MetricTally& tally) {
    const std::string display = p.displayName(metric);
    base::WriteStdout(display + "\n");
    if (hooks.started) hooks.started(display);
    return migrateOne(p, metric, b, tally);
  };
  OrderedWorkers<MetricResult> loop(
      count, workers,
      [&](size_t k, size_t worker) {
        if (!buffers[worker]) buffers[worker] = std::make_unique<WorkerBuffers>();
        const drovelkit::FindTagsItem& metric = p.metrics[first + k];
        MetricResult r;
        r.index = first + k;
        MetricTally tally;
        const auto taken = std::chrono::steady_clock::now();
        if (inTurn) {
          const int64_t retriesBefore = counters.totalRetryCount.load();
          inFlight.taken(worker, r.index, base::CurrentCapture());
          r.outcome = start(metric, *buffers[worker], tally);
          inFlight.finished(worker);
          r.duration = std::chrono::steady_clock::now() - taken;
          r.copied = tally.copied();
          r.retries = counters.totalRetryCount.load() - retriesBefore;
          return r;
        }
        base::OutputCapture capture;
        inFlight.taken(worker, r.index, &capture);
        {
          base::ScopedCapture scoped(&capture);
          r.outcome = start(metric, *buffers[worker], tally);
        }
        inFlight.finished(worker);
        r.duration = std::chrono::steady_clock::now() - taken;
        r.block = capture.Take();
        r.copied = tally.copied();
        if (!r.outcome) loop.stop();
        return r;
      },
      [] { return engine::stopSignal() != 0; }, p.run.limiter.get());

  setFatalHook([&](std::string_view message) {
    const std::optional<MetricFailure> failed = inFlight.failedHere(message);
    loop.forEachFinished([&](MetricResult& r) {
      if (!r.outcome) return false;
      base::WriteStdoutDirect(r.block);
      r.block.clear();
      // The run is ending with the error already.
      if (hooks.recorded) (void)hooks.recorded(r.done());
      return true;
    });
    if (hooks.ending) hooks.ending(failed ? &*failed : nullptr);
  });
  int64_t migratedMetrics = 0;
  for (;;) {
    base::Result<> recorded;
    auto r = loop.next([&](MetricResult& r) {
      if (!r.outcome) return;
      base::WriteStdout(r.block);
      r.block.clear();
      r.block.shrink_to_fit();
      if (hooks.recorded) recorded = hooks.recorded(r.done());
    });
    if (!r) break;
    // Stopped while a write waited for the rate limit: the metric is not
    // done, and the next run copies it again.
    if (!r->outcome && r->outcome.error().Is(drovelkit::kStopped)) break;
    if (!r->outcome) {
      // Nothing after the failed metric is printed.
      setFatalHook(nullptr);
      const MetricFailure failed{static_cast<int64_t>(r->index), r->outcome.error().message(), r->duration};
      if (hooks.ending) hooks.ending(&failed);
      fatalError(r->outcome.error());
    }
    if (!recorded) fatalf("{}", recorded.error().message());
    const MetricDone done = r->done();
    if (done.outcome != MetricOutcome::skipped) ++migratedMetrics;
    if (hooks.done) hooks.done(done);
  }
  setFatalHook(nullptr);
  return migratedMetrics;
}

}  // namespace

constexpr std::string_view kExitStatuses =
    "Exit statuses:\n"
    "  0  every metric of this process's share was migrated\n"
    "  1  an error (bad options, a cluster not reached, a metric not copied); see standard error\n"
    "  2  every metric was read and written, but destination nodes that were down at start (or\n"
    "     whose topology address could not be used) did not get their rollup copies: the\n"
    "     WARNING lines after the summary name them; migrate again when they are back\n"
    "  130  stopped by SIGINT, 143 by SIGTERM: the metric in progress was finished (or, when its\n"
    "     write waited for --max-write-rate, left to be copied again) and standard error says how\n"
    "     to continue; a second signal ends the run at once";

engine::ProgramText MigrateProgramText(std::string program) {
  return {engine::Program::Migrate, std::move(program), "", kExitStatuses};
}

namespace {

// Parses the program's arguments; prints the usage or the version and exits 0
// when asked for, ends the process through fatalf for anything wrong.
Options parseOpts(int argc, char** argv) {
  const std::string program = engine::programName(argc > 0 ? argv[0] : nullptr);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + std::max(argc, 0));
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = engine::parseArgs(args, now, MigrateProgramText(program));
  if (!r) fatalf("{}", r.error().message());
  if (r->version) {
    base::WriteStdout(drovelkit::VersionText(program));
    std::fflush(stdout);
    std::exit(0);
  }
  if (r->help) {
    base::WriteStdout(r->usage + "\n");
    std::fflush(stdout);
    std::exit(0);
  }
  return std::move(r->options);
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What one pass over the share came to.
struct PassOutcome {
  int64_t metrics = 0;
  int64_t bytes = 0;
  std::chrono::nanoseconds duration{0};  // from its listing to its summary
  int status = 0;
};

// One pass over the share: the listing, the metrics, the summary. Each
// metric, as it completes in list order, goes to the progress line, the
// metrics, the report and the checkpoint.
class Pass {
 public:
  Pass(Plan& p, const Options& o, ResumeSession& resume, ReportFile& report, MetricsExport& metricsExport)
      : p_(p),
        o_(o),
        resume_(resume),
        report_(report),
        export_(metricsExport),
        metrics_(metricsExport.metrics().get()) {}

  // `started` is where the summary's elapsed time counts from.
  PassOutcome run(std::chrono::steady_clock::time_point started);

 private:
  void list();
  RunHooks hooks(ProgressReporter& progress);
  void sayHowToGoOnAfterAFailure();
  PassOutcome summary(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point began,
                      int64_t migratedMetrics);
  [[noreturn]] void stopped(int sig, const PassOutcome& out);
  std::string summaryObject(const PassOutcome& out, int status, std::string stoppedBy) const;
  MetricReport metricObject(int64_t index) const;
  void appendReport(const std::string& object) {
    if (auto r = report_.append(object); !r) fatalf("{}", r.error().message());
  }

  Plan& p_;
  const Options& o_;
  ResumeSession& resume_;
  ReportFile& report_;
  MetricsExport& export_;
  RunMetrics* metrics_;
  // Where the metrics completed in list order have got to.
  int64_t completedUpTo_ = 0;
  std::string line_;  // the summary line
  std::string elapsed_;
};

PassOutcome Pass::run(std::chrono::steady_clock::time_point started) {
  const auto began = std::chrono::steady_clock::now();
  list();
  // The status line and the checkpoint follow the metrics in list order.
  // The total is where this run stops: the share's end, or sooner with --num-metrics.
  // The rate is of the bytes sent (those built, in a dry run).
  ProgressReporter progress(ProgressReporter::chooseMode(o_.Progress, STDERR_FILENO), STDERR_FILENO,
                            p_.endMetric - p_.share.start,
                            p_.run.dryRun ? &p_.run.counters->totalByteCount : &p_.run.counters->sentByteCount,
                            &p_.run.counters->totalRetryCount);
  progress.setDoneBefore(p_.startMetric - p_.share.start);
  if (p_.run.limiter) progress.setLimits([limiter = p_.run.limiter] { return limiter->Summary(); });
  if (metrics_) metrics_->shareStarted(p_.endMetric - p_.startMetric);
  completedUpTo_ = p_.startMetric;
  sayHowToGoOnAfterAFailure();
  const int64_t migratedMetrics = migrateShare(p_, o_.Concurrency.value_or(1), hooks(progress));
  setFatalNote(nullptr);
  progress.finish();
  return summary(started, began, migratedMetrics);
}

// The listing (catch-up passes list their own window and take the whole
// share), where the checkpoint has the pass start, and the report's run object.
void Pass::list() {
  Options listing = o_;
  if (o_.CatchUp) listing.StartMetric.clear();
  if (auto listed = engine::planMetrics(p_, listing, true); !listed) fatalf("{}", listed.error().message());
  if (auto r = resume_.applyStart(p_, o_.NumMetrics); !r) fatalf("{}", r.error().message());
  base::WriteStdout("\n");
  if (report_.enabled()) {
    appendReport(
        engine::formatRunReport({"quarnelmigrate", p_.sourceName, p_.destName, p_.sourceAccount, p_.destAccount,
                                 *o_.ProcessNum, *o_.ProcessCount, p_.startMetric, p_.endMetric, o_.DryRun}));
  }
}

MetricReport Pass::metricObject(int64_t index) const {
  const drovelkit::FindTagsItem& m = p_.metrics[static_cast<size_t>(index)];
  MetricReport r;
  r.index = index;
  r.uuid = m.UUID;
  r.name = m.MetricName;
  r.type = m.Type;
  return r;
}

RunHooks Pass::hooks(ProgressReporter& progress) {
  auto kindLabel = [this](int64_t index) {
    return engine::metricKindLabel(p_.metrics[static_cast<size_t>(index)].Type);
  };
  RunHooks hooks;
  hooks.started = [this, &progress](const std::string& display) {
    progress.metricStarted(display);
    if (metrics_) metrics_->metricStarted();
  };
  hooks.recorded = [this, kindLabel](const MetricDone& done) -> base::Result<> {
    if (metrics_) {
      metrics_->metricFinished(kindLabel(done.index), done.outcome == MetricOutcome::skipped ? "skipped" : "done");
    }
    if (!report_.enabled()) return {};
    MetricReport r = metricObject(done.index);
    r.outcome = done.outcome == MetricOutcome::skipped          ? "skipped"
                : done.outcome == MetricOutcome::noData         ? "no_data"
                : done.outcome == MetricOutcome::missingReplica ? "missing_replica"
                                                                : "copied";
    r.bytes = done.bytes;
    r.copied = done.copied;
    r.ownersWritten = engine::ownersWritten(done.copied);
    r.retries = done.retries;
    r.duration = done.duration;
    return report_.append(engine::formatMetricReport(r));
  };
  hooks.done = [this, &progress](const MetricDone& done) {
    progress.MetricDone(done.outcome);
    completedUpTo_ = done.index + 1;
    // Missing copies are noted while a metric is written, so by now they
    // count this metric's (and perhaps a later one's: holding back early is safe).
    if (!resume_.heldBack() && !p_.dest->missingReplicas().empty()) resume_.holdBack();
    if (auto r = resume_.completed(p_, done.index); !r) fatalf("{}", r.error().message());
  };
  // What completed before a failure stays recorded; the failure itself is
  // what the run reports, so a write that fails here is not.
  hooks.ending = [this, kindLabel](const MetricFailure* failed) {
    (void)resume_.flush();
    if (failed != nullptr) {
      if (metrics_) metrics_->metricFinished(kindLabel(failed->index), "failed");
      if (report_.enabled()) {
        MetricReport r = metricObject(failed->index);
        r.outcome = "failed";
        r.error = failed->error;
        r.retries = -1;
        r.duration = failed->duration;
        (void)report_.append(engine::formatMetricReport(r));
      }
    }
    export_.finish();
  };
  return hooks;
}

// A metric that fails ends the run saying how often its request was tried
// and how to go on from it.
void Pass::sayHowToGoOnAfterAFailure() {
  setFatalNote([this](const base::Error* err) {
    std::string note;
    if (err != nullptr && err->Is(engine::kWritesExhausted)) {
      note = fmt::format("after {} attempts of the write", p_.run.retries.write.attempts);
    } else if (err != nullptr && err->Is(engine::kReadsExhausted)) {
      note = fmt::format("after {} attempts of the read", p_.run.retries.read.attempts);
    }
    if (const std::string how = resume_.advice(p_); !how.empty()) note += (note.empty() ? "" : "; ") + how;
    return note;
  });
}

std::string Pass::summaryObject(const PassOutcome& out, int status, std::string stoppedBy) const {
  engine::SummaryReport s{
      line_, elapsed_, {{"migrated", out.metrics}, {"bytes", out.bytes}}, status, std::move(stoppedBy)};
  if (p_.run.limiter) s.concurrency = p_.run.limiter->Json();
  return engine::formatSummaryReport(s);
}

// A stop signal that came before the share's end: the checkpoint is written
// and standard error says where to go on. The summary line is not printed.
void Pass::stopped(int sig, const PassOutcome& out) {
  if (auto r = resume_.flush(); !r) fatalf("{}", r.error().message());
  const std::string where = resume_.nextStart(p_);
  const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  base::WriteStderr(fmt::format("stopped by {} before {}: {}\n", name,
                                where.empty() ? "the end of the share" : "metric " + where, resume_.advice(p_)));
  export_.finish();
  // What the run came to before it stopped.
  if (report_.enabled()) (void)report_.append(summaryObject(out, 128 + sig, name));
  std::fflush(stdout);
  std::_Exit(128 + sig);
}

PassOutcome Pass::summary(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point began,
                          int64_t migratedMetrics) {
  const auto now = std::chrono::steady_clock::now();
  PassOutcome out;
  out.metrics = migratedMetrics;
  out.bytes = p_.run.counters->totalByteCount.load();
  out.duration = now - began;
  elapsed_ = formatElapsed(now - started);
  line_ = fmt::format("migrated {} metrics in {} [{}]", migratedMetrics, elapsed_, byteCountSI(out.bytes));
  if (const int sig = engine::stopSignal(); sig != 0 && completedUpTo_ < p_.endMetric) stopped(sig, out);
  if (auto r = resume_.ended(p_); !r) fatalf("{}", r.error().message());

  base::WriteStdout("\n" + line_ + "\n");
  // Copies that could not reach their owner leave the run incomplete.
  out.status = engine::planReportMissingReplicas(p_) ? 2 : 0;
  if (out.status == 2 && resume_.enabled() && !p_.run.dryRun) {
    base::WriteStdout(
        fmt::format("checkpoint {} is kept before the first metric a node missed: the same command "
                    "copies them again\n",
                    resume_.path()));
  }
  if (report_.enabled()) appendReport(summaryObject(out, out.status, ""));
  return out;
}

// The line after a catch-up pass's summary: the window it covered and what it cost.
std::string passLine(const std::string& name, int64_t since, const RunRecord& run, const PassOutcome& r) {
  return fmt::format("{} covered {} -> {} (since {}, overlap {}s): {} metrics, {} in {}\n", name, run.copyFrom,
                     run.endTimestamp, since, since - run.copyFrom, r.metrics, byteCountSI(r.bytes),
                     formatElapsed(r.duration));
}

}  // namespace

void QuarnelMigrate(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const Options o = parseOpts(argc, argv);

  // The report is opened before any cluster is reached, so a path that
  // cannot be written stops the run before anything is copied.
  auto opened = ReportFile::open(o.Report);
  if (!opened) fatalf("{}", opened.error().message());
  ReportFile report = std::move(*opened);

  // The metrics' address is bound (and the pushes started) before any
  // cluster is reached, like the report.
  auto exported = MetricsExport::start("quarnelmigrate",
                                       {.listen = o.MetricsListen,
                                        .pushURL = o.MetricsPush,
                                        .job = o.MetricsJob.empty() ? std::string("quarnelmigrate") : o.MetricsJob,
                                        .share = std::to_string(*o.ProcessNum),
                                        .pushInterval = o.MetricsPushInterval});
  if (!exported) fatalf("{}", exported.error().message());
  MetricsExport metricsExport = std::move(*exported);

  auto connected = engine::planConnect(o, metricsExport.metrics());
  if (!connected) fatalf("{}", connected.error().message());
  Plan& p = *connected;
  if (auto distinct = engine::planCheckDistinct(p); !distinct) fatalf("{}", distinct.error().message());
  // A stop signal ends the waits for the write rate limit, so that one
  // Ctrl-C stops the run however far behind the writes are.
  if (p.writeLimit) p.writeLimit->SetInterrupt([] { return engine::stopSignal() != 0; });

  // A part of a second still counts as one: the overlap never shrinks.
  const int64_t overlapSeconds = (o.Overlap + 999'999'999) / 1'000'000'000;
  if (o.Since) p.run.copyFrom = *o.Since - overlapSeconds;

  // The checkpoint: another run's is refused, a finished one ends the run
  // here unless a catch-up pass follows it.
  ResumeSession resume(o.Checkpoint, engine::RunSelection{o.MetricLocators, o.StartMetric},
                       engine::PassRequest{o.CatchUp, overlapSeconds});
  if (auto r = resume.open(p, o.EndTimestampGiven); !r) fatalf("{}", r.error().message());
  if (resume.finished()) return;

  base::WriteStdout(
      fmt::format("using source {}\n  {}\n  account ID {}\n", p.sourceName, p.source->NodeID(), p.sourceAccount));
  base::WriteStdout(
      fmt::format("using dest {}\n  {}\n  account ID {}\n\n", p.destName, p.dest->NodeID(), p.destAccount));

  engine::planRollups(p);
  if (p.numRollups.empty() || p.histRollups.empty()) fatalf("failed to match rollup configs");
  base::WriteStdout(fmt::format("found matching rollups\n  numeric {}\n  histogram {}\n",
                                engine::formatRollups(p.numRollups), engine::formatRollups(p.histRollups)));
  if (p.nntSource) base::WriteStdout("  using NNT to NNTBS on the fly conversion\n");
  base::WriteStdout("\n");

  // SIGINT/SIGTERM stop the taking of metrics.
  engine::installStopSignals();
  int status = 0;
  engine::RepeatUntil repeatUntil(std::chrono::nanoseconds(o.RepeatUntil.value_or(0)));
  for (auto passStarted = started;; passStarted = std::chrono::steady_clock::now()) {
    const PassOutcome r = Pass(p, o, resume, report, metricsExport).run(passStarted);
    status = std::max(status, r.status);
    if (o.Since) base::WriteStdout(passLine("catch-up pass", *o.Since, p.run, r));
    if (resume.currentPass().catchUp() && resume.enabled()) {
      base::WriteStdout(
          passLine(fmt::format("pass {} (catch-up)", resume.passNumber()), resume.currentPass().since, p.run, r));
    }
    // A pass an earlier run began ends before this run started: a pass of
    // this run's own follows, whatever --repeat-until says of the lag.
    const bool earlierPass = resume.finishedAnEarlierPass();
    if (earlierPass) {
      base::WriteStdout(
          fmt::format("pass {} was begun by an earlier run and ends before this run started: pass {} "
                      "goes on to {}\n",
                      resume.passNumber(), resume.passNumber() + 1, resume.runStart()));
    } else if (!o.RepeatUntil) {
      break;
    } else {
      const auto lag =
          std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(resume.currentPass().end);
      const engine::RepeatUntil::Judgement j = repeatUntil.Judge(resume.passNumber(), lag);
      base::WriteStdout(j.line);
      if (j.verdict != engine::RepeatUntil::Verdict::GoOn) break;
    }
    // A pass some node missed stays where it is: the next run repeats it.
    if (!resume.finished()) break;
    p.run.counters = std::make_shared<RunCounters>();
    if (auto b = resume.beginPass(p, earlierPass ? resume.runStart() : nowSeconds()); !b) {
      fatalf("{}", b.error().message());
    }
    base::WriteStdout("\n");
  }
  metricsExport.finish();
  if (status != 0) exitStatus(status);
}

}  // namespace migrate
