// The text flow: read a metric's text record stream from a source owner,
// re-encode every sample as a metric batch record and hand the records to the
// batch writer.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include "base/error.h"
#include "drovelkit/tags.h"
#include "engine/run.h"
#include "engine/tally.h"
#include "migrate/batch.h"

namespace migrate {

// The text flow of one text metric: read, convert, write, one progress line.
// What it wrote goes into `tally` as the "text" kind.
base::Result<> migrateMetricText(const engine::RunRecord& run, const drovelkit::FindTagsItem& metric,
                                 flatbuffers::FlatBufferBuilder& builder, ByteReader& recordsReader,
                                 engine::MetricTally& tally);

}  // namespace migrate
