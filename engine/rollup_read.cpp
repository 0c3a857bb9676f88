/*
 * Reads one metric's rollup data for one period and returns it as an encoded buffer that has been
 * checked. One path gets such a buffer from a node directly; the other fetches an nnt file,
 * converts it, may cut off old blocks, and encodes the result with a pooled builder. Both verify
 * the structure first and then compare the metric and the period with what was asked for. An empty
 * optional means there is nothing to copy and is not an error. The functions at the end verify
 * buffers and read a time range or a value count from them.
 */
#include "engine/rollup_read.h"

#include <memory>
#include <mutex>
#include <span>

#include <flatbuffers/flatbuffers.h>

#include "base/random.h"
#include "base/uuid.h"
#include "drovelkit/client.h"
#include "drovelkit/raw.h"
#include "engine/cluster_context.h"
#include "engine/retry.h"
#include "engine/nnt.h"
#include "wire/nntbs_merge.h"
#include "wire/nntbs_read.h"

namespace engine {

namespace {

// Encoding builders, kept from one period to the next: each starts at 1 MiB
// and keeps what it grew to, so a period does not allocate a fresh one.
class builderPool {
 public:
  // Holds one builder for a scope and gives it back on destruction. It can be neither copied nor
  // moved, so each builder is returned once; take() can still return one by value because the
  // object is built in place.
  class Lease {
   public:
    Lease(builderPool& pool, std::unique_ptr<flatbuffers::FlatBufferBuilder> b) : pool_(pool), b_(std::move(b)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give(std::move(b_)); }
    flatbuffers::FlatBufferBuilder& operator*() { return *b_; }

   private:
    builderPool& pool_;
    std::unique_ptr<flatbuffers::FlatBufferBuilder> b_;
  };

  // Hands out the builder returned last, or makes a new one when none is free. The pool therefore
  // grows to the largest number of leases held at the same time and does not shrink.
  Lease take() {
    std::lock_guard l(mu_);
    if (free_.empty()) return Lease(*this, std::make_unique<flatbuffers::FlatBufferBuilder>(size_t{1} << 20));
    auto b = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(b));
  }

 private:
  void give(std::unique_ptr<flatbuffers::FlatBufferBuilder> b) {
    // Clear drops the content but keeps the builder's buffer. It runs before the lock is taken
    // because no other thread can reach this builder yet.
    b->Clear();
    std::lock_guard l(mu_);
    free_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<flatbuffers::FlatBufferBuilder>> free_;
};

builderPool& encoders() {
  // The pool is never deleted, so a lease that ends late in the program's shutdown still has a
  // pool to return to.
  static builderPool* pool = new builderPool;
  return *pool;
}

// Checks that a verified buffer is the one asked for (checkNNTMergeFor).
base::Result<> checkVerifiedNNTMergeFor(std::string_view data, uint64_t rollup, const drovelkit::FindTagsItem& metric) {
  // The callers verify data before they come here; this function compares what the buffer says and
  // does not check its structure.
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(data);
  // If the requested UUID does not parse, want is empty and the name alone decides whether the
  // metric matches.
  const auto want = base::ParseUUID(metric.UUID);
  nntbs::NNTMergeOp op;
  for (size_t i = 0; root.Ops(op, i); ++i) {
    nntbs::MetricInfo info;
    nntbs::MetricLocator loc;
    if (op.Metric(info) && info.Locator(loc)) {
      const std::span<const uint8_t> uuid = loc.CheckUuid();
      // A difference needs both sides: a UUID that is missing or not 16 bytes long, or a missing
      // name, does not count as a mismatch.
      const bool uuidDiffers = want && uuid.size() == 16 && !std::equal(want->begin(), want->end(), uuid.begin());
      const bool nameDiffers = loc.HasMetricName() && loc.MetricName() != metric.MetricName;
      if (uuidDiffers || nameDiffers) {
        return base::Failf("rollup buffer holds metric [{}] {} where [{}] {} was requested",
                           uuid.size() == 16 ? base::FormatUUID(uuid.data()) : std::string(), loc.MetricName(),
                           metric.UUID, metric.MetricName);
      }
    }
    nntbs::NNT nnt;
    for (size_t j = 0; op.Nnt(nnt, j); ++j) {
      // The period has to match in each entry; a 3600 s entry in an answer to a request for 300 s
      // rejects the whole buffer.
      if (nnt.Period() != rollup) {
        return base::Failf("rollup buffer holds period {}s where {}s was requested for metric {}", nnt.Period(), rollup,
                           metric.MetricName);
      }
    }
  }
  return {};
}

// The time range of a verified buffer (readNNTMergeTimeRange).
std::pair<uint64_t, uint64_t> verifiedTimeRange(std::string_view data) {
  // Looks at the first op alone and takes the start of its first entry and the end of its last
  // one, which is the full range when the entries are in time order.
  nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(data);
  nntbs::NNTMergeOp op;
  if (!root.Ops(op, 0)) return {0, 0};
  nntbs::NNT first, last;
  // Entry 0 is tried first, so NntLength() - 1 is not evaluated for an empty list, where it would
  // wrap around.
  if (!op.Nnt(first, 0) || !op.Nnt(last, op.NntLength() - 1)) return {0, 0};
  return {first.Epoch(), last.Apocalypse()};
}

}  // namespace

// Reads an already encoded buffer. With `only` set, each attempt goes to that node; otherwise the
// metric's owners are looked up once and each attempt picks one of them.
base::Result<std::optional<RollupBuffer>> readNNTBSMetric(const RunRecord& run, const clusterContext& cluster,
                                                          uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                          const drovelkit::NodePtr& only) {
  std::vector<drovelkit::NodePtr> nodes;
  if (only) {
    nodes.push_back(only);
  } else {
    auto owners = cluster.LocateMetric(metric.UUID, metric.MetricName);
    if (!owners) return base::Fail(owners.error());
    nodes = std::move(*owners);
  }
  std::optional<RollupBuffer> result;
  auto r = retryRead(run, [&]() -> base::Result<> {
    result.reset();
    // The choice is made anew inside the loop, so a retry may reach a different owner than the one
    // that just failed.
    const drovelkit::NodePtr& node = nodes[base::RandomIndex(nodes.size())];
    auto got = cluster.client()->ReadNNTBSContext(drovelkit::Context::Background(), node, rollup, metric.UUID,
                                                  metric.MetricName, only != nullptr);
    if (!got) return base::Fail(got.error());
    // No data is a successful answer: it is not retried, and the caller gets an empty optional.
    if (!got->has_value()) return {};
    // A buffer is forwarded as it is: make sure it is one before it goes on.
    RollupBuffer buffer(std::move(**got));
    // The checks sit inside the loop, so a bad buffer counts as a failed try and is read again,
    // possibly from another owner.
    if (auto v = buffer.verify(); !v) {
      return base::Fail(base::Error::Wrap(
          fmt::format("invalid nntbs data for metric {} at {}s from {}: ", metric.MetricName, rollup, node->GetURL()),
          v.error()));
    }
    if (auto c = checkVerifiedNNTMergeFor(buffer.view(), rollup, metric); !c) {
      return base::Fail(base::Error::Wrap(fmt::format("wrong nntbs data from {}: ", node->GetURL()), c.error()));
    }
    result.emplace(std::move(buffer));
    return {};
  });
  if (!r) return base::Fail(r.error());
  return result;
}

base::Result<std::optional<std::string>> fetchNNTFile(const RunRecord& run, drovelkit::DrovelClient& client,
                                                      const std::vector<drovelkit::NodePtr>& owners, uint64_t rollup,
                                                      std::string_view uuid, std::string_view metricName) {
  // Checked before the loop, because there would be no index to pick and repeating the read could
  // not help.
  if (owners.empty()) return base::Failf("no owner node for metric: {}", metricName);
  std::optional<std::string> file;
  auto fetched = retryRead(run, [&]() -> base::Result<> {
    const drovelkit::NodePtr& node = owners[base::RandomIndex(owners.size())];
    auto got = client.ReadNNTFileContext(drovelkit::Context::Background(), node, rollup, uuid, metricName);
    if (!got) return base::Fail(got.error());
    // An answer without a file is stored as an empty optional and ends the loop as a success.
    file = std::move(*got);
    return {};
  });
  if (!fetched) return base::Fail(fetched.error());
  return file;
}

// Fetches the nnt file, converts it and encodes it as a buffer. The fetch alone is retried; a file
// that does not convert or fails the checks ends the call with an error at once.
base::Result<std::optional<RollupBuffer>> readNNTMetricFrom(const RunRecord& run, drovelkit::DrovelClient& client,
                                                            const std::vector<drovelkit::NodePtr>& owners,
                                                            uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                            int32_t account) {
  auto file = fetchNNTFile(run, client, owners, rollup, metric.UUID, metric.MetricName);
  if (!file) return base::Fail(file.error());
  // There are two levels here: file holds an error or an answer, and the answer itself may be
  // empty.
  if (!*file) return std::optional<RollupBuffer>();
  auto merge = convertNNTMetricToNNTBS(**file, metric, account);
  if (!merge) return base::Fail(merge.error());
  if (!*merge) return std::optional<RollupBuffer>();
  // A copyFrom of zero or less turns the cut off, which also keeps a negative value from becoming
  // a huge unsigned one. When keepBlocksFrom returns false, the result is the same as for a
  // missing file.
  if (run.copyFrom > 0 && !keepBlocksFrom(**merge, static_cast<uint64_t>(run.copyFrom))) {
    return std::optional<RollupBuffer>();
  }
  // The encoder hands its bytes over once; the builder goes back to the pool.
  auto builder = encoders().take();
  RollupBuffer buffer(nntbs::writeNNTMerge(**merge, *builder));
  // The blocks carry the period the file's header states.
  if (auto v = buffer.verify(); !v) return base::Fail(base::Error::Wrap("wrong nnt data: ", v.error()));
  if (auto c = checkVerifiedNNTMergeFor(buffer.view(), rollup, metric); !c) {
    return base::Fail(base::Error::Wrap("wrong nnt data: ", c.error()));
  }
  return std::optional<RollupBuffer>(std::move(buffer));
}

// Looks up the metric's owners in the source cluster and leaves the rest to readNNTMetricFrom,
// which takes a list of owners that is already known.
base::Result<std::optional<RollupBuffer>> readNNTMetric(const RunRecord& run, const clusterContext& source,
                                                        uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                        int32_t account) {
  auto owners = source.LocateMetric(metric.UUID, metric.MetricName);
  if (!owners) return base::Fail(owners.error());
  return readNNTMetricFrom(run, *source.client(), *owners, rollup, metric, account);
}

// Turns the outcome of the structural check into an error text. kMalformed breaks out to the last
// return, which also serves a value that has no case of its own.
base::Result<> verifyNNTMerge(std::string_view data) {
  switch (nntbs::CheckNNTMergeBuffer(data)) {
    case wire::BufferCheck::kOk:
      return {};
    case wire::BufferCheck::kTooShort:
      return base::Failf("rollup buffer of {} bytes is too short", data.size());
    case wire::BufferCheck::kNoIdentifier:
      return base::Failf("rollup buffer does not carry the identifier {}", nntbs::nntMergeFileIdentifier);
    case wire::BufferCheck::kMalformed:
      break;
  }
  return base::Failf("rollup buffer of {} bytes is malformed", data.size());
}

// Remembers a success, so later calls on the same buffer return at once; this holds as long as its
// bytes do not change. A failure is not remembered, and the next call checks again.
base::Result<> RollupBuffer::verify() {
  if (wellFormed_) return {};
  if (auto v = verifyNNTMerge(view()); !v) return v;
  wellFormed_ = true;
  return {};
}

// For bytes that have not been verified yet; the comparison runs only after the structure has
// passed.
base::Result<> checkNNTMergeFor(std::string_view data, uint64_t rollup, const drovelkit::FindTagsItem& metric) {
  if (auto v = verifyNNTMerge(data); !v) return v;
  return checkVerifiedNNTMergeFor(data, rollup, metric);
}

// Returns {0, 0} for a buffer that fails verification as well as for one without entries, so the
// caller cannot tell the two apart.
std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(std::string_view data) {
  if (!verifyNNTMerge(data)) return {0, 0};
  return verifiedTimeRange(data);
}

// The same range for a RollupBuffer, whose remembered verification saves a second pass over the
// bytes.
std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(RollupBuffer& buffer) {
  if (!buffer.verify()) return {0, 0};
  return verifiedTimeRange(buffer.view());
}

// Counts the values that are present in all blocks; a buffer that fails verification gives 0.
int64_t countNNTMergeValues(RollupBuffer& buffer) {
  if (!buffer.verify()) return 0;
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(buffer.view());
  int64_t n = 0;
  nntbs::ForEachBlock(root, [&](const nntbs::NNT&, const nntbs::NNTBlock& block) {
    nntbs::NNTDatum d;
    // The comparison adds 1 or 0, so a block of three data with one marked absent adds 2.
    for (size_t m = 0; block.Data(d, m); ++m) n += d.ValueType() != nntbs::NumericValueAbsentValue;
  });
  return n;
}

}  // namespace engine
