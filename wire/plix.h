// Metric batch buffers: a MetricList of Metric tables, each one timestamped
// value of one metric (schema: plix.fbs). Callers fill the object records below
// and pack them with MetricListPack, or pack Metric tables one by one and
// finish the list with FinishMetricList; every buffer carries the file
// identifier "VEML". Reading a posted batch is wire/plix_read.h.
//
// Every packer builds the children of its table first, then opens the table
// and adds the fields in ascending slot order, so the bytes are fixed by the
// records alone. A scalar equal to its default (0, false) and an absent
// reference are not stored; a DoubleValue is left out only when its bits are
// those of +0.0 (so -0.0 and NaN payloads arrive as written). A list that is std::nullopt packs no vector; a
// given empty list packs an empty vector. Strings are always written, so an
// empty text is stored as an empty string.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace wire::plix {

inline constexpr char metricListFileIdentifier[] = "VEML";

// Type numbers of the MetricValueUnion union.
enum MetricValueUnion : uint8_t {
  MetricValueUnionNONE = 0,
  MetricValueUnionIntValue = 1,
  MetricValueUnionUintValue = 2,
  MetricValueUnionLongValue = 3,
  MetricValueUnionUlongValue = 4,
  MetricValueUnionDoubleValue = 5,
  MetricValueUnionStringValue = 6,
  MetricValueUnionHistogram = 7,
  MetricValueUnionAbsentNumericValue = 8,
  MetricValueUnionAbsentStringValue = 9,
  MetricValueUnionAbsentHistogramValue = 10,
};

// Number to name and name to number, filled once at start-up.
extern const std::map<MetricValueUnion, std::string_view> EnumNamesMetricValueUnion;
extern const std::map<std::string_view, MetricValueUnion> EnumValuesMetricValueUnion;

struct IntValueT {
  int32_t Value = 0;
};
struct UintValueT {
  uint32_t Value = 0;
};
struct LongValueT {
  int64_t Value = 0;
};
struct UlongValueT {
  uint64_t Value = 0;
};
struct DoubleValueT {
  double Value = 0;
};
struct StringValueT {
  std::string Value;
};

struct HistogramBucketT {
  int8_t Val = 0;
  int8_t Exp = 0;
  uint64_t Count = 0;
};

struct HistogramT {
  std::optional<std::vector<HistogramBucketT>> Buckets;
  bool Cumulative = false;
};

// Samples without a value of their kind; their presence is the information.
struct AbsentNumericValueT {};
struct AbsentStringValueT {};
struct AbsentHistogramValueT {};

// A union value: Type names the member, Value holds it. Type 0 or a number
// above 10 packs no member (MetricValuePack still stores such a number as the
// value type). A member whose kind differs from Type is a programming error
// and stops the program when packed.
struct MetricValueUnionT {
  MetricValueUnion Type = MetricValueUnionNONE;
  std::variant<std::monostate, IntValueT, UintValueT, LongValueT, UlongValueT, DoubleValueT, StringValueT, HistogramT,
               AbsentNumericValueT, AbsentStringValueT, AbsentHistogramValueT>
      Value;
};

struct MetricValueT {
  std::string Name;
  uint64_t Timestamp = 0;
  std::optional<MetricValueUnionT> Value;
  int16_t Generation = 0;
  std::optional<std::vector<std::string>> StreamTags;
};

struct MetricT {
  uint64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string CheckName;
  std::string CheckUuid;
  int32_t AccountId = 0;
  std::optional<MetricValueT> Value;
};

struct MetricListT {
  std::optional<std::vector<MetricT>> Metrics;
};

// Packers: each takes the builder and a record (nullptr for none) and returns
// the offset of the table it wrote, or 0 when given none (then nothing is
// written). MetricListPack packs everything below it; the others are public
// for callers that build their own root.
flatbuffers::uoffset_t MetricListPack(flatbuffers::FlatBufferBuilder& b, const MetricListT* t);
flatbuffers::uoffset_t MetricPack(flatbuffers::FlatBufferBuilder& b, const MetricT* t);
flatbuffers::uoffset_t MetricValuePack(flatbuffers::FlatBufferBuilder& b, const MetricValueT* t);
// One numeric sample, packed byte for byte as MetricPack packs its record
// (no check name, generation or stream tags; a DoubleValue, or an
// AbsentNumericValue when there is no value), without building the record:
// for callers that pack a long history of one metric. It adds three tables.
flatbuffers::uoffset_t NumericSamplePack(flatbuffers::FlatBufferBuilder& b, uint64_t timestampMs,
                                         std::string_view checkUuid, int32_t accountId, std::string_view name,
                                         std::optional<double> value);
inline constexpr size_t kNumericSampleTables = 3;
flatbuffers::uoffset_t MetricValueUnionPack(flatbuffers::FlatBufferBuilder& b, const MetricValueUnionT* t);
flatbuffers::uoffset_t IntValuePack(flatbuffers::FlatBufferBuilder& b, const IntValueT* t);
flatbuffers::uoffset_t UintValuePack(flatbuffers::FlatBufferBuilder& b, const UintValueT* t);
flatbuffers::uoffset_t LongValuePack(flatbuffers::FlatBufferBuilder& b, const LongValueT* t);
flatbuffers::uoffset_t UlongValuePack(flatbuffers::FlatBufferBuilder& b, const UlongValueT* t);
flatbuffers::uoffset_t DoubleValuePack(flatbuffers::FlatBufferBuilder& b, const DoubleValueT* t);
flatbuffers::uoffset_t StringValuePack(flatbuffers::FlatBufferBuilder& b, const StringValueT* t);
flatbuffers::uoffset_t HistogramPack(flatbuffers::FlatBufferBuilder& b, const HistogramT* t);
flatbuffers::uoffset_t HistogramBucketPack(flatbuffers::FlatBufferBuilder& b, const HistogramBucketT* t);
flatbuffers::uoffset_t AbsentNumericValuePack(flatbuffers::FlatBufferBuilder& b, const AbsentNumericValueT* t);
flatbuffers::uoffset_t AbsentStringValuePack(flatbuffers::FlatBufferBuilder& b, const AbsentStringValueT* t);
flatbuffers::uoffset_t AbsentHistogramValuePack(flatbuffers::FlatBufferBuilder& b, const AbsentHistogramValueT* t);

// Finishes the buffer: a MetricList over already packed Metric tables, in
// list order, as its root, and the file identifier.
void FinishMetricList(flatbuffers::FlatBufferBuilder& b, const std::vector<flatbuffers::Offset<void>>& metrics);

// End operations: close the table being built (opened with StartTable at
// `start`) and return its offset.
flatbuffers::uoffset_t MetricListEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t MetricEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t MetricValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t IntValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t UintValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t LongValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t UlongValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t DoubleValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t StringValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t HistogramEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t HistogramBucketEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t AbsentNumericValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t AbsentStringValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);
flatbuffers::uoffset_t AbsentHistogramValueEnd(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t start);

}  // namespace wire::plix
