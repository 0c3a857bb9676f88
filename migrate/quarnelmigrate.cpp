#include "migrate/quarnelmigrate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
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
#include "migrate/share.h"
#include "migrate/text.h"

namespace migrate {

void SetArgs(int argc, char** argv) { setProgramArgs(argc, argv); }

// Static libraries only keep what is referenced: naming the name tables here
// keeps them, and their start-up initialisation, in both programs.
bool LinkedIn() {
  return !drovelkit::plix::EnumNamesMetricValueUnion.empty() && !drovelkit::fetch::EnumNamesKind.empty() &&
         !drovelkit::fetch::EnumNamesSeries.empty() && !EnumNamesBlockType.empty() &&
         !EnumNamesNumericValue.empty() && !EnumNamesReplicationValue.empty();
}

void QuarnelMigrate() {
  const auto started = std::chrono::steady_clock::now();
  parseOpts();

  auto connected = planConnect();
  if (!connected) fatalf("{}", connected.error().message());
  plan& p = *connected;
  const runRecord& run = p.run;
  if (auto distinct = planCheckDistinct(p); !distinct) fatalf("{}", distinct.error().message());

  // [resume] set-up after connecting: retry settings, then the checkpoint
  // (refuses another run's, ends a finished one here).
  useRetrySettings(run.retries);
  resumeSession resume(opts.Checkpoint);
  if (auto r = resume.open(p, opts.EndTimestampGiven); !r) fatalf("{}", r.error().message());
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

  // One builder and one reader serve every metric batch of the run.
  flatbuffers::FlatBufferBuilder rawBuilder(size_t{1} << 20);
  byteReader rawRecordsReader;

  if (auto listed = planMetrics(p, true); !listed) fatalf("{}", listed.error().message());
  // [resume] start after the checkpoint's metric.
  if (auto r = resume.applyStart(p, opts.NumMetrics); !r) fatalf("{}", r.error().message());
  base::WriteStdout("\n");

  // [resume] before the loop: stop signals and the progress line.
  installStopSignals();
  const Share share = computeShare(static_cast<int64_t>(p.metrics.size()), *opts.ProcessCount, *opts.ProcessNum);
  progressReporter progress(progressReporter::chooseMode(opts.Progress, STDERR_FILENO), STDERR_FILENO,
                            share.end - share.start, &totalByteCount, &totalRetryCount);
  progress.setDoneBefore(p.startMetric - share.start);
  // [resume] after each metric, in list order.
  auto metricCompleted = [&](int64_t position, metricOutcome outcome) {
    progress.metricDone(outcome);
    if (auto r = resume.completed(p, position); !r) fatalf("{}", r.error().message());
  };
  bool stopped = false;

  int64_t migratedMetrics = 0;
  for (int64_t i = p.startMetric; i < p.endMetric; ++i) {
    // [resume] stop check before taking a metric.
    if (stopSignal() != 0) {
      stopped = true;
      break;
    }
    const drovelkit::FindTagsItem& metric = p.metrics[static_cast<size_t>(i)];
    const std::string& name = metric.MetricName;
    base::WriteStdout(p.displayName(metric) + "\n");
    progress.metricStarted(p.displayName(metric));
    const int64_t bytesBefore = totalByteCount.load();

    const bool numeric = hasNumericData(metric);
    const bool text = hasTextData(metric);
    if (numeric) {
      if (auto r = migrateMetricRaw(run, metric, rawBuilder, rawRecordsReader); !r) {
        fatalf("failed to migrate raw data for metric {}\n{}", name, r.error().message());
      }
      if (auto r = migrateMetricNNTBS(run, p.nntSource, p.numRollups, metric); !r) {
        fatalf("failed to migrate nntbs data for metric {}\n{}", name, r.error().message());
      }
    }
    if (text) {
      if (auto r = migrateMetricText(run, metric, rawBuilder, rawRecordsReader); !r) {
        fatalf("failed to migrate text data for metric {}\n{}", name, r.error().message());
      }
    }
    if (!numeric && !text) {
      base::WriteStdout("  skipping\n");
      metricCompleted(i, metricOutcome::skipped);
      continue;
    }
    ++migratedMetrics;
    metricCompleted(i, totalByteCount.load() == bytesBefore ? metricOutcome::noData : metricOutcome::migrated);
  }

  // [resume] at the end: the final stats line, then either the stop report
  // and its exit status or the checkpoint of a finished share.
  progress.finish();
  if (stopped) {
    const int sig = stopSignal();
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
