/*
 * Copies one metric's text in a straight sequence of read, parse, optional cut, write and report,
 * where the first step to fail ends the copy with its error. The tally is touched only after the
 * writer has succeeded, so a failed metric adds nothing to it.
 */
#include "migrate/text.h"

#include <chrono>

#include "base/output.h"
#include "engine/format.h"
#include "engine/text_read.h"

namespace migrate {

using engine::byteCountSI;
using engine::elapsedSince;
using engine::MetricTally;
using engine::RunRecord;

base::Result<> migrateMetricText(const RunRecord& run, const drovelkit::FindTagsItem& metric,
                                 flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader,
                                 MetricTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  auto data = engine::readTextMetric(*run.source, metric);
  if (!data) return base::Fail(data.error());
  auto records = engine::parseTextMetric(metric, run.destAccount, *data);
  if (!records) return base::Fail(records.error());
  // The raw stream is no longer needed once parsed. Clearing alone would keep its capacity, so the
  // shrink asks for the memory back before the write builds its own buffers.
  data->clear();
  data->shrink_to_fit();
  if (run.copyFrom > 0) {
    // The text read has no range: a catch-up pass keeps what lies at or after its cut.
    const uint64_t cutMs = static_cast<uint64_t>(run.copyFrom) * 1000;
    // Timestamps are in milliseconds and the cut in seconds: a cut of 1700 drops a record at
    // 1699999 and keeps one at 1700000.
    std::erase_if(*records, [&](const wire::plix::MetricT& m) { return m.Timestamp < cutMs; });
    // With nothing left after the cut, the metric succeeds without a write and without a tally
    // entry.
    if (records->empty()) {
      base::WriteStdout(fmt::format("  no text data since {}\n", run.copyFrom));
      return {};
    }
  }
  auto bytes = writeRawMetric(run, *records, builder, recordsReader);
  if (!bytes) return base::Fail(bytes.error());
  auto [first, last] = engine::readTextTimeRange(*records);
  base::WriteStdout(fmt::format("  text {} -> {} in {} [{}]\n", first, last, elapsedSince(start), byteCountSI(*bytes)));
  engine::countCopied(run, tally, {.kind = "text", .samples = static_cast<int64_t>(records->size()), .bytes = *bytes});
  return {};
}

}  // namespace migrate
