/*
 * Packs a sequence of metric records into FlatBuffers lists, cut into batches by record count,
 * byte size and table count, and posts them one after another. The builder and reader belong to
 * the caller and are reused between batches. The reader only views the builder's memory, so the
 * builder may not be cleared until the send of that batch has ended.
 */
#include "migrate/batch.h"

#include "base/output.h"
#include "drovelkit/client.h"
#include "engine/cluster_context.h"
#include "engine/retry.h"
#include "migrate/nntbs.h"

namespace migrate {

using engine::clusterContext;
using engine::RunRecord;

namespace plix = wire::plix;

namespace {

// Sends one finished batch under the write retry.
base::Result<> sendBatch(const RunRecord& run, clusterContext& dest, ByteReader& reader, uint64_t records) {
  return engine::retryWrite(run, [&]() -> base::Result<> {
    auto reply = dest.client()->WriteRawContext(drovelkit::Context::Background(), reader.Unread(), true, records);
    // Rewinds ahead of the checks, so a further attempt starts at the first byte and Len() below
    // gives the whole batch.
    reader.Rewind();
    if (!reply) return base::Fail(reply.error());
    const drovelkit::QuarnelPutResponse& r = *reply;
    // A reply that arrives can still report a failure: with 100 records sent and 99 updated, the
    // attempt fails and its bytes aren't counted.
    if (r.Errors != 0 || r.Misdirected != 0 || r.Records != records || r.Updated != records) {
      return base::Failf("failed to write raw data: {}", formatPut(r, records));
    }
    run.counters->sentByteCount.fetch_add(static_cast<int64_t>(reader.Len()));
    return {};
  });
}

}  // namespace

// Counts the metric, its value wrapper, the value itself and one table per histogram bucket: a
// histogram of 10 buckets gives 3 + 10 = 13.
size_t plixTableCount(const plix::MetricT& m) {
  size_t n = 1;
  if (!m.Value) return n;
  ++n;
  const auto& v = m.Value->Value;
  if (!v || std::holds_alternative<std::monostate>(v->Value)) return n;
  ++n;
  if (const auto* h = std::get_if<plix::HistogramT>(&v->Value); h != nullptr && h->Buckets) n += h->Buckets->size();
  return n;
}

base::Result<int64_t> writeRawMetric(const RunRecord& run, const RecordSource& records,
                                     flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader) {
  if (records.count == 0) {
    base::WriteStdout("writeRawMetric() no data\n");
    return 0;
  }
  int64_t total = 0;
  std::vector<flatbuffers::Offset<void>> offsets;
  offsets.reserve(std::min(records.count, kMaxRecordsPerBatch));
  size_t next = 0;
  while (next < records.count) {
    builder.Clear();
    offsets.clear();
    size_t tables = 1;  // the list
    // The byte size is tested before packing, so it holds back the next record, not the one that
    // crosses the limit.
    while (next < records.count && offsets.size() < kMaxRecordsPerBatch && builder.GetSize() < kMaxBatchBytes) {
      if (records.pack) {
        // The first record is exempt, otherwise one with too many tables would never be packed and
        // the outer loop would not end. At three tables a record, 299,999 records make 899,998
        // tables and the next one starts a new batch.
        if (!offsets.empty() && tables + records.packTables > kMaxTablesPerBatch) break;
        auto packed = records.pack(builder, next);
        if (!packed) {
          builder.Clear();
          return base::Fail(packed.error());
        }
        tables += records.packTables;
        offsets.emplace_back(*packed);
        ++next;
        continue;
      }
      auto m = records.at(next);
      if (!m) {
        builder.Clear();
        return base::Fail(m.error());
      }
      const size_t t = plixTableCount(*m);
      // Breaking here leaves `next` unchanged, so `at` is called again for the same index and must
      // be able to produce it twice.
      if (!offsets.empty() && tables + t > kMaxTablesPerBatch) break;
      tables += t;
      offsets.emplace_back(plix::MetricPack(builder, &*m));
      ++next;
    }
    plix::FinishMetricList(builder, offsets);
    recordsReader.Reset(std::string_view(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
    const int64_t bytes = static_cast<int64_t>(recordsReader.Len());
    // A dry run still builds the batches and adds up their bytes.
    if (!run.dryRun) {
      auto sent = sendBatch(run, *run.dest, recordsReader, offsets.size());
      if (!sent) {
        builder.Clear();
        return base::Fail(sent.error());
      }
    }
    total += bytes;
  }
  builder.Clear();
  return total;
}

base::Result<int64_t> writeRawMetric(const RunRecord& run, const std::vector<plix::MetricT>& metricsT,
                                     flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader) {
  RecordSource src;
  src.count = metricsT.size();
  // Captures the vector by reference, which holds because `src` is used only during this call.
  src.at = [&](size_t i) -> base::Result<plix::MetricT> { return metricsT[i]; };
  return writeRawMetric(run, src, builder, recordsReader);
}

}  // namespace migrate
