/*
 * Sends one rollup buffer to one node inside the run's write loop and accepts the write only when
 * the reply confirms exactly one updated record.
 */
#include "migrate/nntbs.h"

#include <fmt/format.h>

#include "engine/retry.h"

namespace migrate {

using engine::clusterContext;
using engine::RunRecord;

std::string formatPut(const drovelkit::QuarnelPutResponse& r, uint64_t expected) {
  return fmt::format("the node confirmed {} of {} records (updated {}, errors {}, misdirected {})", r.Records, expected,
                     r.Updated, r.Errors, r.Misdirected);
}

bool confirmsOne(const drovelkit::QuarnelPutResponse& r) {
  // Records alone is not enough: a reply with Records 1 but Updated 0 is refused.
  return r.Errors == 0 && r.Misdirected == 0 && r.Records == 1 && r.Updated == 1;
}

base::Result<> writeNNTBSMetric(const RunRecord& run, const clusterContext& dest, const drovelkit::NodePtr& destNode,
                                std::string_view data) {
  return engine::retryWrite(run, [&]() -> base::Result<> {
    auto put = dest.client()->WriteNNTBSContext(drovelkit::Context::Background(), destNode, data);
    if (!put) return base::Fail(put.error());
    // An unconfirmed reply becomes an error, so retryWrite sees it just as it sees a failed
    // request.
    if (!confirmsOne(*put)) return base::Failf("failed to write nntbs data: {}", formatPut(*put));
    // Reached only after confirmation, so failed attempts add no bytes.
    run.counters->sentByteCount.fetch_add(static_cast<int64_t>(data.size()));
    return {};
  });
}

}  // namespace migrate
