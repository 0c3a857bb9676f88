// Writes a rollup merge buffer of one op with one series the way a cluster
// node writes it: with flatc's generated builders, which place a table's
// fields by size rather than in slot order (the packers of nntbs_merge.h keep
// slot order, as the tool must). Datums go straight into the buffer: a reply
// holds thousands of them, and building each as a record first cost more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "wire/nntbs_merge.h"

namespace nntbs {
struct NNTDatum;
struct NNTBlock;
}  // namespace nntbs

namespace wire::nntbs {

// The fields of one datum, its value held inline.
struct DatumFields {
  bool Zero = false;
  uint32_t Count = 0;
  float Stddev = 0;
  NumericValueT Value;  // Type 0 or above 7: the type number alone is stored
  float Derivative = 0;
  float DerivativeStddev = 0;
  float Counter = 0;
  float CounterStddev = 0;
};

class SeriesWriter {
 public:
  explicit SeriesWriter(size_t initialSize = size_t{1} << 16) : b_(initialSize) {}

  // Adds a datum to the block being written.
  void AddDatum(const DatumFields& d);
  // Closes the block over the datums added since the last one; `block.Data`
  // is not read.
  void EndBlock(const NNTBlockT& block);
  // The finished buffer: the series over the blocks written, for the metric
  // named by the 16 bytes of its check UUID and its full name.
  std::string Finish(std::span<const uint8_t> checkUuid, std::string_view metricName, int32_t accountId, uint64_t epoch,
                     uint64_t apocalypse, uint32_t period);

 private:
  flatbuffers::FlatBufferBuilder b_;
  std::vector<flatbuffers::Offset<::nntbs::NNTDatum>> data_;
  std::vector<flatbuffers::Offset<::nntbs::NNTBlock>> blocks_;
};

}  // namespace wire::nntbs
