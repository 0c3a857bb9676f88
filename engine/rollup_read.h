// Rollup buffers of one metric at one period: read from a cluster's NNTBS
// store as they are, or made from a source's NNT file through the conversion
// of nnt.h; checked before anything forwards or reads them; their time range
// and the blocks a catch-up pass keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "drovelkit/client.h"
#include "drovelkit/tags.h"
#include "engine/run.h"
#include "wire/nntbs_merge.h"

namespace engine {

class clusterContext;

// One period's rollup merge buffer: the body a node sent, or what the encoder
// handed over. It is moved from the read to the writes, which send it where it
// lies.
class RollupBuffer {
 public:
  explicit RollupBuffer(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit RollupBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const {
    if (const auto* s = std::get_if<std::string>(&bytes_)) return *s;
    const auto& v = std::get<std::vector<uint8_t>>(bytes_);
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  size_t size() const { return view().size(); }
  // Checks that the bytes are a well-formed buffer (verifyNNTMerge). A buffer
  // found well formed is not walked again: nothing changes its size, and a
  // change made where the bytes lie rewrites values, never offsets.
  base::Result<> verify();
  // The bytes themselves, for a change made where they lie.
  uint8_t* mutableData() {
    if (auto* s = std::get_if<std::string>(&bytes_)) return reinterpret_cast<uint8_t*>(s->data());
    return std::get<std::vector<uint8_t>>(bytes_).data();
  }

 private:
  std::variant<std::string, std::vector<uint8_t>> bytes_;
  bool wellFormed_ = false;
};

// The cluster's rollup merge buffer for the metric at one period, checked to
// be a well-formed buffer; none when the cluster has no such data. Without a
// node, from an owner picked at random at every attempt (moving on to other
// nodes when it fails); with one, from that node alone: what that owner itself
// holds. Under the run's read loop.
base::Result<std::optional<RollupBuffer>> readNNTBSMetric(const RunRecord& run, const clusterContext& cluster,
                                                          uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                          const drovelkit::NodePtr& only = nullptr);

// The same read from a source that keeps NNT files: the metric's file at the
// period, fetched from an owner, converted to NNTBS blocks carrying `account`
// and encoded.
base::Result<std::optional<RollupBuffer>> readNNTMetric(const RunRecord& run, const clusterContext& source,
                                                        uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                        int32_t account);

// The two steps of readNNTMetric once the owners are known: the NNT file from
// one of `owners` (a new random pick at every attempt of the run's read loop;
// none when the node has no such metric or rollup), and the whole read.
base::Result<std::optional<std::string>> fetchNNTFile(const RunRecord& run, drovelkit::DrovelClient& client,
                                                      const std::vector<drovelkit::NodePtr>& owners, uint64_t rollup,
                                                      std::string_view uuid, std::string_view metricName);
base::Result<std::optional<RollupBuffer>> readNNTMetricFrom(const RunRecord& run, drovelkit::DrovelClient& client,
                                                            const std::vector<drovelkit::NodePtr>& owners,
                                                            uint64_t rollup, const drovelkit::FindTagsItem& metric,
                                                            int32_t account);

// The time range a verified buffer covers: the epoch of the first NNT and the
// apocalypse of the last NNT of the first op; (0, 0) when there is none.
std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(std::string_view data);
std::pair<uint64_t, uint64_t> readNNTMergeTimeRange(RollupBuffer& buffer);

// The slots of a buffer that hold a value, over every op and NNT: the
// absent slots that fill a block before its first value and after its last
// are not counted. 0 for a buffer that is not well formed.
int64_t countNNTMergeValues(RollupBuffer& buffer);

// Checks that data is a complete rollup merge buffer ("VENN") that can be
// read safely.
base::Result<> verifyNNTMerge(std::string_view data);

// Checks that a verified buffer is the one asked for: every NNT at `rollup`,
// and every op's metric, where the buffer names one, the requested metric.
// The error names what the buffer holds and what was asked.
base::Result<> checkNNTMergeFor(std::string_view data, uint64_t rollup, const drovelkit::FindTagsItem& metric);

// A catch-up pass keeps of a period only the blocks whose slots reach
// `from` (seconds): a block that straddles it is kept whole. False when no
// block does, and nothing is left to write. The buffer form encodes the
// buffer again only when it leaves some blocks out.
bool keepBlocksFrom(wire::nntbs::NNTMergeT& merge, uint64_t from);
base::Result<bool> keepBlocksFrom(RollupBuffer& buffer, uint64_t from);

}  // namespace engine
