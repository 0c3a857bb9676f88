#include "migrate/quarnelmigrate.h"

#include <chrono>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
#include "wire/fetch.h"
#include "wire/plix.h"
#include "wire/nntbs_merge.h"
#include "wire/replication.h"
#include "migrate/batch.h"
#include "migrate/common.h"
#include "migrate/opts.h"
#include "migrate/plan.h"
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
  base::WriteStdout("\n");

  int64_t migratedMetrics = 0;
  for (int64_t i = p.startMetric; i < p.endMetric; ++i) {
    const drovelkit::FindTagsItem& metric = p.metrics[static_cast<size_t>(i)];
    const std::string& name = metric.MetricName;
    base::WriteStdout(p.displayName(metric) + "\n");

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
      continue;
    }
    ++migratedMetrics;
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::WriteStdout(fmt::format("\nmigrated {} metrics in {} [{}]\n", migratedMetrics, formatElapsed(elapsed),
                                byteCountSI(totalByteCount.load())));
  // Copies that could not reach their owner leave the run incomplete.
  if (planReportMissingReplicas(p)) exitStatus(2);
}

}  // namespace migrate
