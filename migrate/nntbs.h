// The write side of rollup buffers: one buffer to one destination node, the
// destination account set in its metrics, and the replies that confirm a
// write or a rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drovelkit/client.h"
#include "engine/cluster_context.h"
#include "engine/rollup_read.h"
#include "engine/run.h"

namespace migrate {

// Writes one buffer to one destination node, to that node alone, under the
// run's write loop. The bytes are sent where they lie.
base::Result<> writeNNTBSMetric(const engine::RunRecord& run, const engine::clusterContext& dest,
                                const drovelkit::NodePtr& destNode, std::string_view data);

// A write or rebuild reply that confirms exactly one record.
bool confirmsOne(const drovelkit::QuarnelPutResponse& r);
// What a reply that did not confirm `expected` records said, in words:
// "the node confirmed 0 of 1 records (updated 0, errors 1, misdirected 0)".
std::string formatPut(const drovelkit::QuarnelPutResponse& r, uint64_t expected = 1);

// Makes every metric of the buffer carry `account`, after checking it as
// verifyNNTMerge does. A buffer whose metrics all carry it already is left as
// it is. Otherwise the account is written over where each metric stores one;
// when a metric left it out (account 0 is not stored), the buffer is encoded
// again from its records with the account set.
base::Result<> setNNTMergeAccount(engine::RollupBuffer& buffer, int32_t account);

}  // namespace migrate
