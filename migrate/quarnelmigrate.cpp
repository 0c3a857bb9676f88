#include "migrate/quarnelmigrate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
#include "base/task_group.h"
#include "wire/fetch.h"
#include "wire/plix.h"
#include "wire/nntbs_merge.h"
#include "wire/replication.h"
#include "migrate/batch.h"
#include "migrate/checkpoint.h"
#include "migrate/common.h"
#include "migrate/opts.h"
#include "migrate/plan.h"
#include "migrate/progress.h"
#include "migrate/raw.h"
#include "migrate/rollup.h"
#include "migrate/run_loop.h"
#include "migrate/share.h"
#include "migrate/text.h"

namespace migrate {

// Static libraries only keep what is referenced: naming the name tables here
// keeps them, and their start-up initialisation, in both programs.
bool LinkedIn() {
  return !drovelkit::plix::EnumNamesMetricValueUnion.empty() && !drovelkit::fetch::EnumNamesKind.empty() &&
         !drovelkit::fetch::EnumNamesSeries.empty() && !EnumNamesBlockType.empty() &&
         !EnumNamesNumericValue.empty() && !EnumNamesReplicationValue.empty();
}

namespace {

// Copies one metric, printing its block (its name, then a line per flow).
// The error is the message the run ends with.
base::Result<metricOutcome> migrateOne(const plan& p, const drovelkit::FindTagsItem& metric,
                                       flatbuffers::FlatBufferBuilder& rawBuilder, byteReader& rawRecordsReader) {
  const runRecord& run = p.run;
  const std::string& name = metric.MetricName;
  base::WriteStdout(p.displayName(metric) + "\n");
  reportMetricStarted(p.displayName(metric));

  const bool numeric = hasNumericData(metric);
  const bool text = hasTextData(metric);
  if (numeric) {
    if (auto r = migrateMetricRaw(run, metric, rawBuilder, rawRecordsReader); !r) {
      return base::Failf("failed to migrate raw data for metric {}\n{}", name, r.error().message());
    }
    if (auto r = migrateMetricNNTBS(run, p.nntSource, p.numRollups, metric); !r) {
      return base::Failf("failed to migrate nntbs data for metric {}\n{}", name, r.error().message());
    }
  }
  if (text) {
    if (auto r = migrateMetricText(run, metric, rawBuilder, rawRecordsReader); !r) {
      return base::Failf("failed to migrate text data for metric {}\n{}", name, r.error().message());
    }
  }
  if (!numeric && !text) {
    base::WriteStdout("  skipping\n");
    return metricOutcome::skipped;
  }
  return metricOutcome::migrated;
}

// A copied metric that built nothing for the destination had no data.
metricOutcome withoutData(metricOutcome outcome, int64_t bytes) {
  return outcome == metricOutcome::migrated && bytes == 0 ? metricOutcome::noData : outcome;
}

// One metric at a time on the driver's thread, printing as it goes. Returns
// the number of metrics migrated.
int64_t migrateInTurn(const plan& p, flatbuffers::FlatBufferBuilder& rawBuilder, byteReader& rawRecordsReader) {
  int64_t migratedMetrics = 0;
  for (int64_t i = p.startMetric; i < p.endMetric; ++i) {
    if (stopTakingMetrics.load()) break;
    const int64_t before = totalByteCount.load();
    auto outcome = migrateOne(p, p.metrics[static_cast<size_t>(i)], rawBuilder, rawRecordsReader);
    if (!outcome) fatalf("{}", outcome.error().message());
    if (*outcome != metricOutcome::skipped) ++migratedMetrics;
    const int64_t bytes = totalByteCount.load() - before;
    reportMetricDone({i, withoutData(*outcome, bytes), bytes});
  }
  return migratedMetrics;
}

// Up to `workers` metrics in flight, taken from the list in order. Each
// metric's output is collected (its rollup tasks' too) and printed as one
// block, in list order, by the driver's thread. After a metric fails no
// further metric is taken; the blocks before the first metric that did not
// complete are printed, then the run ends with the error. A fatal error
// inside a task prints the same blocks first (through the fatal hook).
int64_t migrateConcurrently(const plan& p, int64_t workers) {
  enum class state { pending, done, failed };
  struct slot {
    state st = state::pending;
    std::string block;
    metricOutcome outcome = metricOutcome::migrated;
    int64_t bytes = 0;
    std::string error;
  };
  const size_t first = static_cast<size_t>(p.startMetric);
  const size_t count = static_cast<size_t>(p.endMetric - p.startMetric);
  std::vector<slot> slots(count);
  std::mutex mu;
  std::condition_variable changed;
  size_t printed = 0;       // slots [0, printed) are on standard output
  size_t workersLeft = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};

  setFatalHook([&] {
    std::lock_guard lock(mu);
    for (; printed < count && slots[printed].st == state::done; ++printed) {
      base::WriteStdoutDirect(slots[printed].block);
      slots[printed].block.clear();
    }
  });

  base::TaskGroup group;
  workersLeft = std::min(static_cast<size_t>(workers), count);
  for (size_t w = 0, n = workersLeft; w < n; ++w) {
    group.Go([&] {
      // The driver's builder serves one thread only: each worker has its own.
      flatbuffers::FlatBufferBuilder rawBuilder(size_t{1} << 20);
      byteReader rawRecordsReader;
      while (!stopTakingMetrics.load() && !failed.load()) {
        const size_t k = next.fetch_add(1);
        if (k >= count) break;
        base::OutputCapture capture;
        base::Result<metricOutcome> outcome;
        {
          base::ScopedCapture scoped(&capture);
          outcome = migrateOne(p, p.metrics[first + k], rawBuilder, rawRecordsReader);
        }
        std::lock_guard lock(mu);
        slot& s = slots[k];
        if (outcome) {
          s.st = state::done;
          s.block = capture.Take();
          s.outcome = *outcome;
          s.bytes = capture.counter.load();
        } else {
          s.st = state::failed;
          s.error = outcome.error().message();
          failed.store(true);
        }
        changed.notify_all();
      }
      std::lock_guard lock(mu);
      --workersLeft;
      changed.notify_all();
    });
  }

  int64_t migratedMetrics = 0;
  for (size_t k = 0; k < count; ++k) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return slots[k].st != state::pending || workersLeft == 0; });
    slot& s = slots[k];
    if (s.st == state::pending) break;  // stopped before this metric was taken
    if (s.st == state::failed) {
      std::string error = std::move(s.error);
      lock.unlock();
      fatalf("{}", error);
    }
    base::WriteStdout(s.block);
    s.block.clear();
    s.block.shrink_to_fit();
    printed = k + 1;
    const metricDone done{static_cast<int64_t>(first + k), withoutData(s.outcome, s.bytes), s.bytes};
    lock.unlock();
    if (done.outcome != metricOutcome::skipped) ++migratedMetrics;
    reportMetricDone(done);
  }
  group.Wait();
  setFatalHook(nullptr);
  return migratedMetrics;
}

}  // namespace

void QuarnelMigrate(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const Options o = parseOpts(argc, argv);

  auto connected = planConnect(o);
  if (!connected) fatalf("{}", connected.error().message());
  plan& p = *connected;
  if (auto distinct = planCheckDistinct(p); !distinct) fatalf("{}", distinct.error().message());

  // Retry settings, then the checkpoint: another run's is refused, a
  // finished one ends the run here.
  useRetrySettings(p.run.retries);
  resumeSession resume(o.Checkpoint);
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

  // One metric at a time: one builder and one reader serve every metric batch
  // of the run (with several in flight, each worker has its own).
  flatbuffers::FlatBufferBuilder rawBuilder(size_t{1} << 20);
  byteReader rawRecordsReader;

  if (auto listed = planMetrics(p, o, true); !listed) fatalf("{}", listed.error().message());
  if (auto r = resume.applyStart(p, o.NumMetrics); !r) fatalf("{}", r.error().message());
  base::WriteStdout("\n");

  // SIGINT/SIGTERM stop the taking of metrics; the status line and the
  // checkpoint follow the metrics in list order.
  installStopSignals();
  progressReporter progress(progressReporter::chooseMode(o.Progress, STDERR_FILENO), STDERR_FILENO,
                            p.share.end - p.share.start, &totalByteCount, &totalRetryCount);
  progress.setDoneBefore(p.startMetric - p.share.start);
  int64_t completedUpTo = p.startMetric;
  setMetricStartHook([&](const std::string& display) { progress.metricStarted(display); });
  setMetricDoneHook([&](const metricDone& done) {
    progress.metricDone(done.outcome);
    completedUpTo = done.index + 1;
    if (auto r = resume.completed(p, done.index); !r) fatalf("{}", r.error().message());
  });

  const int64_t concurrency = o.Concurrency.value_or(1);
  const int64_t migratedMetrics = concurrency > 1 ? migrateConcurrently(p, concurrency)
                                                  : migrateInTurn(p, rawBuilder, rawRecordsReader);
  setMetricStartHook(nullptr);
  setMetricDoneHook(nullptr);

  progress.finish();
  if (const int sig = stopSignal(); sig != 0 && completedUpTo < p.endMetric) {
    std::string where = resume.nextStart(p);
    std::string how = resume.enabled() ? fmt::format("run again with --checkpoint {}", resume.path()) : "";
    if (!where.empty()) {
      std::string quoted;
      for (char c : where) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      how += fmt::format("{}--start-metric '{}'", how.empty() ? "run again with " : " (or ", quoted);
      if (resume.enabled()) how += ")";
    }
    base::WriteStderr(fmt::format("stopped by {} before {}: {}\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
                                  where.empty() ? "the end of the share" : "metric " + where, how));
    std::fflush(stdout);
    std::_Exit(128 + sig);
  }
  if (auto r = resume.ended(p); !r) fatalf("{}", r.error().message());

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::WriteStdout(fmt::format("\nmigrated {} metrics in {} [{}]\n", migratedMetrics, formatElapsed(elapsed),
                                byteCountSI(totalByteCount.load())));
  // Copies that could not reach their owner leave the run incomplete.
  if (planReportMissingReplicas(p)) exitStatus(2);
}

}  // namespace migrate
