// Text metrics as a source holds them: the reply of a text read and its
// record stream decoded into metric batch records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "drovelkit/tags.h"
#include "engine/cluster_context.h"
#include "wire/plix.h"

namespace engine {

// The reply body of the metric's text read, from one owner picked at random
// (read once, not repeated).
base::Result<std::string> readTextMetric(const clusterContext& cluster, const drovelkit::FindTagsItem& metric);

// Decodes the record stream into metric batch records carrying the metric's
// own UUID and name and `account`. A stream that ends inside a
// record, or whose value length is negative other than -1, is an error naming
// the metric and the offset.
base::Result<std::vector<wire::plix::MetricT>> parseTextMetric(const drovelkit::FindTagsItem& metric, int32_t account,
                                                               std::string_view data);

// Seconds of the first and the last record, (0, 0) for none.
std::pair<uint64_t, uint64_t> readTextTimeRange(const std::vector<wire::plix::MetricT>& data);

// "8-4-4-4-12" lower-case hexadecimal form of 16 raw bytes.
std::string uuidText(const unsigned char* bytes);

}  // namespace engine
