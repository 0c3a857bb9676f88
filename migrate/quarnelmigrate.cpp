#include "migrate/quarnelmigrate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
#include "drovelkit/rate_limit.h"
#include "wire/fetch.h"
#include "wire/plix.h"
#include "wire/nntbs_merge.h"
#include "wire/replication.h"
#include "migrate/batch.h"
#include "migrate/checkpoint.h"
#include "migrate/common.h"
#include "migrate/kinds.h"
#include "migrate/metrics.h"
#include "migrate/opts.h"
#include "migrate/ordered_workers.h"
#include "migrate/plan.h"
#include "migrate/progress.h"
#include "migrate/raw.h"
#include "migrate/report.h"
#include "migrate/rollup.h"
#include "migrate/run_loop.h"
#include "migrate/share.h"
#include "migrate/text.h"

namespace migrate {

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
// lines under the metric's name. The error is the message the run ends with.
base::Result<MetricOutcome> migrateOne(const Plan& p, const drovelkit::FindTagsItem& metric, WorkerBuffers& buffers) {
  const RunRecord& run = p.run;
  const MetricFlows flows = flowsOf(metric);
  if (flows.empty()) {
    base::WriteStdout("  skipping\n");
    return MetricOutcome::skipped;
  }
  int64_t missed = 0;
  for (const Flow f : flows) {
    base::Result<> r;
    switch (f) {
      case Flow::raw:
        r = migrateMetricRaw(run, metric, buffers.builder, buffers.reader);
        break;
      case Flow::rollups:
        if (auto m = migrateMetricNNTBS(run, p.nntSource, p.numRollups, metric); m) {
          missed = *m;
        } else {
          r = base::Fail(m.error());
        }
        break;
      case Flow::text:
        r = migrateMetricText(run, metric, buffers.builder, buffers.reader);
        break;
    }
    if (!r) {
      return base::Fail(base::Error(
          fmt::format("failed to migrate {} data for metric {}\n{}", flowName(f), metric.MetricName, r.error().message()),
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
  base::Result<MetricOutcome> outcome;
  std::string block;  // its output, when it was collected
  int64_t bytes = 0;  // built for the destination
  std::chrono::nanoseconds duration{0};
  int64_t retries = -1;  // known with one metric at a time only
};

// Migrates the plan's range, up to `concurrency` metrics in flight, taken
// from the list in order. With one, each metric runs on the driver's thread
// and prints as it goes. With more, each metric's output (its rollup tasks'
// too) is collected and printed as one block, in list order, by the driver's
// thread; after a metric fails no further metric is taken, the blocks before
// it are printed, then the run ends with the error. A fatal error inside a
// task prints the same blocks first (through the fatal hook). No metric is
// taken once a stop signal came. Returns the number of metrics migrated.
int64_t migrateShare(const Plan& p, int64_t concurrency, const RunHooks& hooks) {
  const size_t first = static_cast<size_t>(p.startMetric);
  const size_t count = static_cast<size_t>(p.endMetric - p.startMetric);
  const bool inTurn = concurrency <= 1;
  const size_t workers = inTurn ? 0 : std::min(static_cast<size_t>(concurrency), count);
  std::vector<std::unique_ptr<WorkerBuffers>> buffers(std::max<size_t>(workers, 1));
  const RunCounters& counters = *p.run.counters;

  auto start = [&](const drovelkit::FindTagsItem& metric, WorkerBuffers& b) {
    const std::string display = p.displayName(metric);
    base::WriteStdout(display + "\n");
    if (hooks.started) hooks.started(display);
    return migrateOne(p, metric, b);
  };
  OrderedWorkers<MetricResult> loop(
      count, workers,
      [&](size_t k, size_t worker) {
        if (!buffers[worker]) buffers[worker] = std::make_unique<WorkerBuffers>();
        const drovelkit::FindTagsItem& metric = p.metrics[first + k];
        MetricResult r;
        const auto taken = std::chrono::steady_clock::now();
        if (inTurn) {
          const int64_t before = counters.totalByteCount.load();
          const int64_t retriesBefore = counters.totalRetryCount.load();
          r.outcome = start(metric, *buffers[worker]);
          r.duration = std::chrono::steady_clock::now() - taken;
          r.bytes = counters.totalByteCount.load() - before;
          r.retries = counters.totalRetryCount.load() - retriesBefore;
          return r;
        }
        base::OutputCapture capture;
        {
          base::ScopedCapture scoped(&capture);
          r.outcome = start(metric, *buffers[worker]);
        }
        r.duration = std::chrono::steady_clock::now() - taken;
        r.block = capture.Take();
        r.bytes = capture.counter.load();
        if (!r.outcome) loop.stop();
        return r;
      },
      [] { return stopSignal() != 0; });

  setFatalHook([&] {
    loop.forEachFinished([](MetricResult& r) {
      if (!r.outcome) return false;
      base::WriteStdoutDirect(r.block);
      r.block.clear();
      return true;
    });
    if (hooks.ending) hooks.ending();
  });
  int64_t migratedMetrics = 0;
  for (size_t k = 0;; ++k) {
    auto r = loop.next([](MetricResult& r) {
      if (!r.outcome) return;
      base::WriteStdout(r.block);
      r.block.clear();
      r.block.shrink_to_fit();
    });
    if (!r) break;
    // Stopped while a write waited for the rate limit: the metric is not
    // done, and the next run copies it again.
    if (!r->outcome && r->outcome.error().Is(drovelkit::kStopped)) break;
    if (!r->outcome) {
      // Nothing after the failed metric is printed.
      setFatalHook(nullptr);
      if (hooks.failed) hooks.failed(static_cast<int64_t>(first + k), r->outcome.error().message(), r->duration);
      fatalError(r->outcome.error());
    }
    const MetricDone done{static_cast<int64_t>(first + k), withoutData(*r->outcome, r->bytes), r->bytes,
                          r->duration, r->retries};
    if (done.outcome != MetricOutcome::skipped) ++migratedMetrics;
    if (hooks.done) hooks.done(done);
  }
  setFatalHook(nullptr);
  return migratedMetrics;
}

}  // namespace

namespace {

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

// One pass over the share: the listing, the metrics, the summary. `started`
// is where the summary's elapsed time counts from.
PassOutcome runPass(Plan& p, const Options& o, ResumeSession& resume, ReportFile& report,
                    MetricsExport& metricsExport, std::chrono::steady_clock::time_point started) {
  RunMetrics* metrics = metricsExport.metrics().get();
  const auto began = std::chrono::steady_clock::now();
  auto appendReport = [&](const std::string& object) {
    if (auto r = report.append(object); !r) fatalf("{}", r.error().message());
  };
  // Catch-up passes list their own window and take the whole share.
  Options listing = o;
  if (o.CatchUp) listing.StartMetric.clear();
  if (auto listed = planMetrics(p, listing, true); !listed) fatalf("{}", listed.error().message());
  if (auto r = resume.applyStart(p, o.NumMetrics); !r) fatalf("{}", r.error().message());
  base::WriteStdout("\n");

  // The status line and the checkpoint follow the metrics in list order.
  // The total is where this run stops: the share's end, or sooner with --num-metrics.
  // The rate is of the bytes sent (those built, in a dry run).
  ProgressReporter progress(ProgressReporter::chooseMode(o.Progress, STDERR_FILENO), STDERR_FILENO,
                            p.endMetric - p.share.start,
                            p.run.dryRun ? &p.run.counters->totalByteCount : &p.run.counters->sentByteCount,
                            &p.run.counters->totalRetryCount);
  progress.setDoneBefore(p.startMetric - p.share.start);
  if (metrics) metrics->shareStarted(p.endMetric - p.startMetric);
  if (report.enabled()) {
    appendReport(formatRunReport({"quarnelmigrate", p.sourceName, p.destName, p.sourceAccount, p.destAccount,
                                  *o.ProcessNum, *o.ProcessCount, p.startMetric, p.endMetric, o.DryRun}));
  }
  auto metricObject = [&](int64_t index) {
    const drovelkit::FindTagsItem& m = p.metrics[static_cast<size_t>(index)];
    MetricReport r;
    r.index = index;
    r.uuid = m.UUID;
    r.name = m.MetricName;
    r.type = m.Type;
    r.ownersWritten = -1;  // not recorded per metric yet
    return r;
  };
  int64_t completedUpTo = p.startMetric;
  RunHooks hooks;
  hooks.started = [&](const std::string& display) {
    progress.metricStarted(display);
    if (metrics) metrics->metricStarted();
  };
  hooks.done = [&](const MetricDone& done) {
    progress.MetricDone(done.outcome);
    if (metrics) {
      metrics->metricFinished(metricKindLabel(p.metrics[static_cast<size_t>(done.index)].Type),
                              done.outcome == MetricOutcome::skipped ? "skipped" : "done");
    }
    completedUpTo = done.index + 1;
    // Missing copies are noted while a metric is written, so by now they
    // count this metric's (and perhaps a later one's: holding back early is safe).
    if (!resume.heldBack() && !p.dest->missingReplicas().empty()) resume.holdBack();
    if (auto r = resume.completed(p, done.index); !r) fatalf("{}", r.error().message());
    if (report.enabled()) {
      MetricReport r = metricObject(done.index);
      r.outcome = done.outcome == MetricOutcome::skipped          ? "skipped"
                  : done.outcome == MetricOutcome::noData         ? "no_data"
                  : done.outcome == MetricOutcome::missingReplica ? "missing_replica"
                                                                  : "copied";
      r.bytes = done.bytes;
      r.retries = done.retries;
      r.duration = done.duration;
      appendReport(formatMetricReport(r));
    }
  };
  // What completed before a failure stays recorded; the failure itself is
  // what the run reports, so a write that fails here is not.
  hooks.ending = [&] { (void)resume.flush(); };
  hooks.failed = [&](int64_t index, const std::string& error, std::chrono::nanoseconds duration) {
    hooks.ending();
    if (metrics) {
      metrics->metricFinished(metricKindLabel(p.metrics[static_cast<size_t>(index)].Type), "failed");
      metricsExport.finish();
    }
    if (!report.enabled()) return;
    MetricReport r = metricObject(index);
    r.outcome = "failed";
    r.error = error;
    r.retries = -1;
    r.duration = duration;
    // The run is ending with this error already: a report that cannot take
    // the line must not replace it.
    (void)report.append(formatMetricReport(r));
  };
  // A metric that fails ends the run saying how often its request was tried
  // and how to go on from it.
  setFatalNote([&](const base::Error* err) {
    std::string note;
    if (err != nullptr && err->Is(kWritesExhausted)) {
      note = fmt::format("after {} attempts of the write", p.run.retries.write.attempts);
    } else if (err != nullptr && err->Is(kReadsExhausted)) {
      note = fmt::format("after {} attempts of the read", p.run.retries.read.attempts);
    }
    if (const std::string how = resume.advice(p); !how.empty()) note += (note.empty() ? "" : "; ") + how;
    return note;
  });
  const int64_t migratedMetrics = migrateShare(p, o.Concurrency.value_or(1), hooks);
  setFatalNote(nullptr);

  progress.finish();
  const auto now = std::chrono::steady_clock::now();
  PassOutcome out;
  out.metrics = migratedMetrics;
  out.bytes = p.run.counters->totalByteCount.load();
  out.duration = now - began;
  const std::string line = fmt::format("migrated {} metrics in {} [{}]", migratedMetrics,
                                       formatElapsed(now - started), byteCountSI(out.bytes));
  auto summaryObject = [&](int status, std::string stoppedBy) {
    return formatSummaryReport({line, formatElapsed(now - started),
                                {{"migrated", migratedMetrics}, {"bytes", out.bytes}}, status, std::move(stoppedBy)});
  };
  if (const int sig = stopSignal(); sig != 0 && completedUpTo < p.endMetric) {
    if (auto r = resume.flush(); !r) fatalf("{}", r.error().message());
    const std::string where = resume.nextStart(p);
    base::WriteStderr(fmt::format("stopped by {} before {}: {}\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
                                  where.empty() ? "the end of the share" : "metric " + where, resume.advice(p)));
    metricsExport.finish();
    // What the run came to before it stopped; the line is not printed.
    if (report.enabled()) (void)report.append(summaryObject(128 + sig, sig == SIGINT ? "SIGINT" : "SIGTERM"));
    std::fflush(stdout);
    std::_Exit(128 + sig);
  }
  if (auto r = resume.ended(p); !r) fatalf("{}", r.error().message());

  base::WriteStdout("\n" + line + "\n");
  // Copies that could not reach their owner leave the run incomplete.
  out.status = planReportMissingReplicas(p) ? 2 : 0;
  if (out.status == 2 && resume.enabled() && !p.run.dryRun) {
    base::WriteStdout(fmt::format("checkpoint {} is kept before the first metric a node missed: the same command "
                                  "copies them again\n",
                                  resume.path()));
  }
  if (report.enabled()) appendReport(summaryObject(out.status, ""));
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
  auto exported = MetricsExport::start(
      "quarnelmigrate", {.listen = o.MetricsListen,
                         .pushURL = o.MetricsPush,
                         .job = o.MetricsJob.empty() ? std::string("quarnelmigrate") : o.MetricsJob,
                         .share = std::to_string(*o.ProcessNum),
                         .pushInterval = o.MetricsPushInterval});
  if (!exported) fatalf("{}", exported.error().message());
  MetricsExport metricsExport = std::move(*exported);

  auto connected = planConnect(o, metricsExport.metrics());
  if (!connected) fatalf("{}", connected.error().message());
  Plan& p = *connected;
  if (auto distinct = planCheckDistinct(p); !distinct) fatalf("{}", distinct.error().message());
  // A stop signal ends the waits for the write rate limit, so that one
  // Ctrl-C stops the run however far behind the writes are.
  if (p.writeLimit) p.writeLimit->SetInterrupt([] { return stopSignal() != 0; });

  // A part of a second still counts as one: the overlap never shrinks.
  const int64_t overlapSeconds = (o.Overlap + 999'999'999) / 1'000'000'000;
  if (o.Since) p.run.copyFrom = *o.Since - overlapSeconds;

  // The checkpoint: another run's is refused, a finished one ends the run
  // here unless a catch-up pass follows it.
  ResumeSession resume(o.Checkpoint, RunSelection{o.MetricLocators, o.StartMetric},
                       PassRequest{o.CatchUp, overlapSeconds});
  if (auto r = resume.open(p, o.EndTimestampGiven); !r) fatalf("{}", r.error().message());
  if (resume.finished()) return;

  base::WriteStdout(fmt::format("using source {}\n  {}\n  account ID {}\n", p.sourceName, p.source->NodeID(),
                                p.sourceAccount));
  base::WriteStdout(
      fmt::format("using dest {}\n  {}\n  account ID {}\n\n", p.destName, p.dest->NodeID(), p.destAccount));

  planRollups(p);
  if (p.numRollups.empty() || p.histRollups.empty()) fatalf("failed to match rollup configs");
  base::WriteStdout(fmt::format("found matching rollups\n  numeric {}\n  histogram {}\n", formatRollups(p.numRollups),
                                formatRollups(p.histRollups)));
  if (p.nntSource) base::WriteStdout("  using NNT to NNTBS on the fly conversion\n");
  base::WriteStdout("\n");

  // SIGINT/SIGTERM stop the taking of metrics.
  installStopSignals();
  int status = 0;
  for (auto passStarted = started;; passStarted = std::chrono::steady_clock::now()) {
    const PassOutcome r = runPass(p, o, resume, report, metricsExport, passStarted);
    status = std::max(status, r.status);
    if (o.Since) base::WriteStdout(passLine("catch-up pass", *o.Since, p.run, r));
    if (resume.currentPass().catchUp() && resume.enabled()) {
      base::WriteStdout(passLine(fmt::format("pass {} (catch-up)", resume.passNumber()), resume.currentPass().since,
                                 p.run, r));
    }
    if (!o.RepeatUntil) break;
    if (r.duration < std::chrono::nanoseconds(*o.RepeatUntil)) {
      base::WriteStdout(fmt::format("caught up: pass {} took {}, less than --repeat-until {}\n", resume.passNumber(),
                                    formatElapsed(r.duration), formatElapsed(std::chrono::nanoseconds(*o.RepeatUntil))));
      break;
    }
    // A pass some node missed stays where it is: the next run repeats it.
    if (!resume.finished()) break;
    p.run.counters = std::make_shared<RunCounters>();
    if (auto b = resume.beginPass(p, nowSeconds()); !b) fatalf("{}", b.error().message());
    base::WriteStdout("\n");
  }
  metricsExport.finish();
  if (status != 0) exitStatus(status);
}

}  // namespace migrate
