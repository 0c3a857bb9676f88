#include "migrate/quarnelmigrate.h"

#include <chrono>

#include <flatbuffers/flatbuffers.h>

#include "base/output.h"
#include "wire/fetch.h"
#include "wire/plix.h"
#include "wire/nntbs_merge.h"
#include "wire/replication.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"
#include "migrate/nntbs.h"
#include "migrate/opts.h"
#include "migrate/raw.h"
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

  auto source = connect(opts.Source);
  if (!source) fatalf("failed to connect to source {}\n{}", opts.Source, source.error().message());
  auto dest = connect(opts.Dest);
  if (!dest) fatalf("failed to connect to dest {}\n{}", opts.Dest, dest.error().message());

  base::WriteStdout(fmt::format("using source {}\n  {}\n  account ID {}\n", opts.Source, (*source)->NodeID(),
                                opts.SourceAccount));
  base::WriteStdout(
      fmt::format("using dest {}\n  {}\n  account ID {}\n\n", opts.Dest, (*dest)->NodeID(), *opts.DestAccount));

  const drovelkit::NodeState& srcState = (*source)->nodeState();
  const drovelkit::NodeState& dstState = (*dest)->nodeState();
  const std::vector<uint64_t> numRollups = intersectRollups(srcState.NNT.RollupList, dstState.NNT.RollupList);
  const std::vector<uint64_t> histRollups =
      intersectRollups(srcState.Histogram.RollupList, dstState.Histogram.RollupList);
  if (numRollups.empty() || histRollups.empty()) fatalf("failed to match rollup configs");
  base::WriteStdout(fmt::format("found matching rollups\n  numeric {}\n  histogram {}\n", formatRollups(numRollups),
                                formatRollups(histRollups)));
  const bool nntSource = !srcState.NNTBS.has_value();
  if (nntSource) base::WriteStdout("  using NNT to NNTBS on the fly conversion\n");
  base::WriteStdout("\n");

  // One builder and one reader serve every metric batch of the run.
  flatbuffers::FlatBufferBuilder rawBuilder(size_t{1} << 20);
  byteReader rawRecordsReader;

  const std::vector<drovelkit::FindTagsItem> metrics = (*source)->findAllMetrics();
  const int64_t n = static_cast<int64_t>(metrics.size());
  Share share = computeShare(n, *opts.ProcessCount, *opts.ProcessNum);
  int64_t startMetric = share.start;
  int64_t endMetric = share.end;
  const auto nameCounts = countNames(metrics);

  if (!opts.StartMetric.empty()) {
    auto found = findStartMetric(metrics, opts.StartMetric);
    if (!found) fatalf("start metric not found: {}", opts.StartMetric);
    base::WriteStdout(fmt::format("  skipping first {} metrics\n", *found - startMetric));
    startMetric = *found;
  }
  if (opts.NumMetrics) {
    if (*opts.NumMetrics < 1 || *opts.NumMetrics > endMetric - startMetric) {
      fatalf("invalid number of metrics requested: {}", *opts.NumMetrics);
    }
    endMetric = startMetric + *opts.NumMetrics;
  }
  base::WriteStdout("\n");

  int64_t migratedMetrics = 0;
  for (int64_t i = startMetric; i < endMetric; ++i) {
    const drovelkit::FindTagsItem& metric = metrics[static_cast<size_t>(i)];
    const std::string& name = metric.MetricName;
    auto count = nameCounts.find(name);
    std::string display = (count != nameCounts.end() && count->second > 1) ? bracketedName(metric.UUID, name) : name;
    base::WriteStdout(display + "\n");

    const bool numeric = hasNumericData(metric);
    const bool text = hasTextData(metric);
    if (numeric) {
      if (auto r = migrateMetricRaw(**source, **dest, metric, rawBuilder, rawRecordsReader); !r) {
        fatalf("failed to migrate raw data for metric {}\n{}", name, r.error().message());
      }
      if (auto r = migrateMetricNNTBS(**source, nntSource, **dest, numRollups, metric); !r) {
        fatalf("failed to migrate nntbs data for metric {}\n{}", name, r.error().message());
      }
    }
    if (text) {
      if (auto r = migrateMetricText(**source, **dest, metric, rawBuilder, rawRecordsReader); !r) {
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
}

}  // namespace migrate
