// Rollup merge buffers (schema: nntbs.fbs): the numeric rollups of a metric at
// one period as NNTBS blocks, wrapped in an NNTMerge root with the file
// identifier "VENN". The NNT conversion fills the object records below and
// encodes them with writeNNTMerge. Reading a finished buffer is
// wire/nntbs_read.h.
//
// Every pack operation writes the children of its table first, then opens the
// table and adds the fields in slot order, so the bytes follow from the
// records alone. A scalar equal to 0 (false, 0.0) and an absent reference are
// not stored; a DoubleValue is left out only when its bits are those of +0.0. A list that is std::nullopt writes no
// field; a present empty list writes a vector of length 0. Texts are always written, empty or not.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace wire::nntbs {

// The buffer's file identifier, slots per NNTBS block, the block version the
// tool writes, and the source category of migrated metrics.
inline constexpr char nntMergeFileIdentifier[] = "VENN";
inline constexpr int nntbsEntriesInABlock = 127;
inline constexpr uint32_t nntbsBlockVersion = 1;
inline constexpr int32_t metricSourceTolvane = 1;

enum BlockType : int8_t {
  BlockTypeAll = 0,
  BlockTypeAverage = 1,
  BlockTypeCounter = 2,
  BlockTypeDerivative = 3,
};

// Type numbers of the NumericValue union.
enum NumericValue : uint8_t {
  NumericValueNONE = 0,
  NumericValueIntValue = 1,
  NumericValueUintValue = 2,
  NumericValueLongValue = 3,
  NumericValueUlongValue = 4,
  NumericValueDoubleValue = 5,
  NumericValueAbsentValue = 6,
  NumericValueNullValue = 7,
};

// Value to name and name to value, filled once at start-up.
extern const std::map<BlockType, std::string_view> EnumNamesBlockType;
extern const std::map<std::string_view, BlockType> EnumValuesBlockType;
extern const std::map<NumericValue, std::string_view> EnumNamesNumericValue;
extern const std::map<std::string_view, NumericValue> EnumValuesNumericValue;

struct IntValueT {
  int32_t V = 0;
};
struct UintValueT {
  uint32_t V = 0;
};
struct LongValueT {
  int64_t V = 0;
};
struct UlongValueT {
  uint64_t V = 0;
};
struct DoubleValueT {
  double V = 0;
};
struct NullValueT {
  bool V = false;
  int32_t OrigType = 0;
};
struct AbsentValueT {
  bool V = false;
};

// A union value: Type names the member, Value holds it. A Type of 0 or above 7
// writes no member (the datum still stores such a number as its value type).
// A member whose kind differs from Type is a programming error and stops the
// program when packed.
struct NumericValueT {
  NumericValue Type = NumericValueNONE;
  std::variant<std::monostate, IntValueT, UintValueT, LongValueT, UlongValueT, DoubleValueT, AbsentValueT, NullValueT>
      Value;
};

// Datums hold their value by shared reference: one value record may serve
// many datums (the absent slots that fill out a block share one).
struct NNTDatumT {
  bool Zero = false;
  uint32_t Count = 0;
  float Stddev = 0;
  std::shared_ptr<const NumericValueT> Value;
  float Derivative = 0;
  float DerivativeStddev = 0;
  float Counter = 0;
  float CounterStddev = 0;
};

struct NNTBlockT {
  BlockType Type = BlockTypeAll;
  uint32_t Crc = 0;
  uint32_t Version = 0;
  uint64_t BlockFloor = 0;
  uint64_t CreationUs = 0;
  std::optional<std::vector<NNTDatumT>> Data;
};

struct NNTT {
  uint64_t Epoch = 0;
  uint64_t Apocalypse = 0;
  uint32_t Period = 0;
  std::optional<std::vector<NNTBlockT>> Blocks;
};

struct MetricLocatorT {
  std::optional<std::vector<uint8_t>> CheckUuid;  // the 16 bytes of the check UUID
  std::string MetricName;
  std::optional<std::vector<std::string>> StreamTags;
};

struct MetricInfoT {
  std::optional<MetricLocatorT> MetricLocator;
  int32_t AccountId = 0;
  std::string CheckName;
  int32_t CheckCategory = 0;
};

struct NNTMergeOpT {
  std::optional<MetricInfoT> Metric;
  std::optional<std::vector<NNTT>> Nnt;
};

struct NNTMergeT {
  std::optional<std::vector<NNTMergeOpT>> Ops;
};

// Pack operations: each takes the builder and a record (nullptr for none) and
// returns the offset of the table written, or 0 for none (nothing written).
flatbuffers::uoffset_t NNTMergePack(flatbuffers::FlatBufferBuilder& b, const NNTMergeT* t);
flatbuffers::uoffset_t NNTMergeOpPack(flatbuffers::FlatBufferBuilder& b, const NNTMergeOpT* t);
flatbuffers::uoffset_t NNTPack(flatbuffers::FlatBufferBuilder& b, const NNTT* t);
flatbuffers::uoffset_t NNTBlockPack(flatbuffers::FlatBufferBuilder& b, const NNTBlockT* t);
flatbuffers::uoffset_t NNTDatumPack(flatbuffers::FlatBufferBuilder& b, const NNTDatumT* t);
flatbuffers::uoffset_t NumericValuePack(flatbuffers::FlatBufferBuilder& b, const NumericValueT* t);
flatbuffers::uoffset_t MetricInfoPack(flatbuffers::FlatBufferBuilder& b, const MetricInfoT* t);
flatbuffers::uoffset_t MetricLocatorPack(flatbuffers::FlatBufferBuilder& b, const MetricLocatorT* t);
flatbuffers::uoffset_t IntValuePack(flatbuffers::FlatBufferBuilder& b, const IntValueT* t);
flatbuffers::uoffset_t UintValuePack(flatbuffers::FlatBufferBuilder& b, const UintValueT* t);
flatbuffers::uoffset_t LongValuePack(flatbuffers::FlatBufferBuilder& b, const LongValueT* t);
flatbuffers::uoffset_t UlongValuePack(flatbuffers::FlatBufferBuilder& b, const UlongValueT* t);
flatbuffers::uoffset_t DoubleValuePack(flatbuffers::FlatBufferBuilder& b, const DoubleValueT* t);
flatbuffers::uoffset_t NullValuePack(flatbuffers::FlatBufferBuilder& b, const NullValueT* t);
flatbuffers::uoffset_t AbsentValuePack(flatbuffers::FlatBufferBuilder& b, const AbsentValueT* t);

// Closing steps: end the table opened at `start` and return its offset.
flatbuffers::uoffset_t NNTMergeEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t NNTMergeOpEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t NNTEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t NNTBlockEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t NNTDatumEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t MetricInfoEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t MetricLocatorEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t IntValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t UintValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t LongValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t UlongValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t DoubleValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t NullValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t AbsentValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);

// Encodes a whole buffer: resets the builder (keeping its storage), packs
// `merge`, finishes with the file identifier "VENN" and returns a copy of the
// finished bytes.
std::vector<uint8_t> writeNNTMerge(const NNTMergeT& merge, flatbuffers::FlatBufferBuilder& builder);

}  // namespace wire::nntbs
