/*
 * Packs metric records into a FlatBufferBuilder from the leaves up: a packer first writes its
 * strings, lists and nested tables, then opens its own table over their offsets, because the
 * builder can't nest them. Records go from MetricListPack through MetricPack, MetricValuePack and
 * MetricValueUnionPack to the packer of the member; NumericSamplePack writes the same kind of
 * Metric table from loose arguments. A null record packs to offset 0, which AddRef turns into a
 * missing slot. Offsets hold only within the builder that made them. FinishMetricList closes a
 * buffer over metrics already packed.
 */
#include "wire/plix.h"

#include "wire/pack.h"

namespace wire::plix {

// A new union member needs an entry here, one in the reverse map below and a case in
// MetricValueUnionPack, whose default writes no member.
const std::map<MetricValueUnion, std::string_view> EnumNamesMetricValueUnion = {
    {MetricValueUnionNONE, "NONE"},
    {MetricValueUnionIntValue, "IntValue"},
    {MetricValueUnionUintValue, "UintValue"},
    {MetricValueUnionLongValue, "LongValue"},
    {MetricValueUnionUlongValue, "UlongValue"},
    {MetricValueUnionDoubleValue, "DoubleValue"},
    {MetricValueUnionStringValue, "StringValue"},
    {MetricValueUnionHistogram, "Histogram"},
    {MetricValueUnionAbsentNumericValue, "AbsentNumericValue"},
    {MetricValueUnionAbsentStringValue, "AbsentStringValue"},
    {MetricValueUnionAbsentHistogramValue, "AbsentHistogramValue"},
};

// Must stay the exact inverse of the map above. The lookup compares names byte for byte, so case
// matters.
const std::map<std::string_view, MetricValueUnion> EnumValuesMetricValueUnion = {
    {"NONE", MetricValueUnionNONE},
    {"IntValue", MetricValueUnionIntValue},
    {"UintValue", MetricValueUnionUintValue},
    {"LongValue", MetricValueUnionLongValue},
    {"UlongValue", MetricValueUnionUlongValue},
    {"DoubleValue", MetricValueUnionDoubleValue},
    {"StringValue", MetricValueUnionStringValue},
    {"Histogram", MetricValueUnionHistogram},
    {"AbsentNumericValue", MetricValueUnionAbsentNumericValue},
    {"AbsentStringValue", MetricValueUnionAbsentStringValue},
    {"AbsentHistogramValue", MetricValueUnionAbsentHistogramValue},
};

namespace {

using wire::AddRef;
using wire::FlatBufferBuilder;
using wire::OffsetVector;
using wire::PackList;
using wire::ScalarValuePack;
using wire::Slot;
using wire::uoffset_t;

// Fixes the label that is printed before the program stops when the record held is not the kind
// that Type names.
template <typename T>
const T* Member(const MetricValueUnionT& u) {
  return wire::Member<T>(u, "plix: union value");
}

}  // namespace

// An absent Metrics list leaves the slot out, while an empty one writes a vector of length 0, so a
// reader can tell them apart. The buffer isn't finished here.
uoffset_t MetricListPack(FlatBufferBuilder& b, const MetricListT* t) {
  if (t == nullptr) return 0;
  uoffset_t metrics = 0;
  if (t->Metrics) {
    // A batch holds up to a metric's whole history: keep the offset list's
    // storage between calls instead of allocating it anew every time.
    thread_local std::vector<flatbuffers::Offset<void>> offs;
    // The offsets of the last call mean nothing in this buffer; clear() drops them but keeps the
    // storage. As the list is shared by all calls on a thread, nothing reached from MetricPack may
    // call MetricListPack while the loop fills it.
    offs.clear();
    offs.reserve(t->Metrics->size());
    for (const MetricT& m : *t->Metrics) offs.emplace_back(MetricPack(b, &m));
    metrics = OffsetVector(b, offs);
    if (offs.capacity() > (size_t{1} << 20)) offs = {};  // don't hold on to outsized lists
  }
  uoffset_t start = b.StartTable();
  AddRef(b, 0, metrics);
  return MetricListEnd(b, start);
}

namespace {

// The Metric table over its already written parts.
uoffset_t MetricTable(FlatBufferBuilder& b, uint64_t timestamp, uoffset_t checkName, uoffset_t checkUuid,
                      int32_t accountId, uoffset_t value) {
  uoffset_t start = b.StartTable();
  // Scalars equal to the default given, here 0, are normally not stored and read back as 0. The
  // slot number fixes the place in the vtable, such as 4 + 2 * 3 = 10 for slot 3, so readers
  // depend on these numbers staying as they are.
  b.AddElement<uint64_t>(Slot(0), timestamp, 0);
  AddRef(b, 1, checkName);
  AddRef(b, 2, checkUuid);
  b.AddElement<int32_t>(Slot(3), accountId, 0);
  AddRef(b, 4, value);
  return MetricEnd(b, start);
}

// The MetricValue table over its already written parts.
uoffset_t MetricValueTable(FlatBufferBuilder& b, uoffset_t name, uint64_t timestamp, uint8_t valueType, uoffset_t value,
                           int16_t generation, uoffset_t tags) {
  uoffset_t start = b.StartTable();
  AddRef(b, 0, name);
  b.AddElement<uint64_t>(Slot(1), timestamp, 0);
  // A union takes two slots, the type number here and the member in the next. They are written
  // independently, so a type can be stored without a member.
  b.AddElement<uint8_t>(Slot(2), valueType, 0);
  AddRef(b, 3, value);
  b.AddElement<int16_t>(Slot(4), generation, 0);
  AddRef(b, 5, tags);
  return MetricValueEnd(b, start);
}

}  // namespace

// The flatten attribute asks the compiler to inline the calls in the body where it can. Both
// strings are written even when empty, so their slots are present in the table; only a missing
// Value leaves its slot out.
[[gnu::flatten]] uoffset_t MetricPack(FlatBufferBuilder& b, const MetricT* t) {
  if (t == nullptr) return 0;
  uoffset_t checkName = b.CreateString(t->CheckName).o;
  uoffset_t checkUuid = b.CreateString(t->CheckUuid).o;
  uoffset_t value = t->Value ? MetricValuePack(b, &*t->Value) : 0;
  return MetricTable(b, t->Timestamp, checkName, checkUuid, t->AccountId, value);
}

[[gnu::flatten]] uoffset_t MetricValuePack(FlatBufferBuilder& b, const MetricValueT* t) {
  if (t == nullptr) return 0;
  uoffset_t name = b.CreateString(t->Name).o;
  // Gives 0 for a type without a member. The type number is still passed on below, so such a value
  // keeps its number and loses only the member.
  uoffset_t value = t->Value ? MetricValueUnionPack(b, &*t->Value) : 0;
  // Absent tags give 0 and no slot; an empty list gives a vector of length 0.
  uoffset_t tags =
      PackList(b, t->StreamTags, [](FlatBufferBuilder& fb, const std::string* tag) { return fb.CreateString(*tag).o; });
  return MetricValueTable(b, name, t->Timestamp, t->Value ? static_cast<uint8_t>(t->Value->Type) : 0, value,
                          t->Generation, tags);
}

// Makes the same sequence of writes as MetricPack would for a record with an empty check name, a
// value timestamp and generation of 0 and no tags, without building that record. Keep the two in
// step if the table layout changes.
[[gnu::flatten]] uoffset_t NumericSamplePack(FlatBufferBuilder& b, uint64_t timestamp, std::string_view checkUuid,
                                             int32_t accountId, std::string_view name, std::optional<double> value) {
  uoffset_t checkName = b.CreateString("", 0).o;
  uoffset_t uuid = b.CreateString(checkUuid.data(), checkUuid.size()).o;
  uoffset_t nameOff = b.CreateString(name.data(), name.size()).o;
  // The type, not the number, tells a missing sample from a zero one. A value of 0.0 becomes a
  // DoubleValue table whose field is left out and reads back as 0, while std::nullopt becomes an
  // AbsentNumericValue table.
  uoffset_t member =
      value ? ScalarValuePack<double>(b, *value, DoubleValueEnd) : AbsentNumericValueEnd(b, b.StartTable());
  const auto type = value ? MetricValueUnionDoubleValue : MetricValueUnionAbsentNumericValue;
  // The zeros are the value's own timestamp, its generation and its tags, all left out; the
  // sample's time goes into the Metric table below.
  uoffset_t v = MetricValueTable(b, nameOff, 0, static_cast<uint8_t>(type), member, 0, 0);
  return MetricTable(b, timestamp, checkName, uuid, accountId, v);
}

// Type alone picks the packer, and Member then insists that the record held is of that kind. A
// Type of IntValue over a DoubleValueT therefore aborts instead of writing a mislabelled value.
[[gnu::flatten]] uoffset_t MetricValueUnionPack(FlatBufferBuilder& b, const MetricValueUnionT* t) {
  if (t == nullptr) return 0;
  switch (t->Type) {
    case MetricValueUnionIntValue:
      return IntValuePack(b, Member<IntValueT>(*t));
    case MetricValueUnionUintValue:
      return UintValuePack(b, Member<UintValueT>(*t));
    case MetricValueUnionLongValue:
      return LongValuePack(b, Member<LongValueT>(*t));
    case MetricValueUnionUlongValue:
      return UlongValuePack(b, Member<UlongValueT>(*t));
    case MetricValueUnionDoubleValue:
      return DoubleValuePack(b, Member<DoubleValueT>(*t));
    case MetricValueUnionStringValue:
      return StringValuePack(b, Member<StringValueT>(*t));
    case MetricValueUnionHistogram:
      return HistogramPack(b, Member<HistogramT>(*t));
    case MetricValueUnionAbsentNumericValue:
      return AbsentNumericValuePack(b, Member<AbsentNumericValueT>(*t));
    case MetricValueUnionAbsentStringValue:
      return AbsentStringValuePack(b, Member<AbsentStringValueT>(*t));
    case MetricValueUnionAbsentHistogramValue:
      return AbsentHistogramValuePack(b, Member<AbsentHistogramValueT>(*t));
    default:
      return 0;
  }
}

// A value of 0 still yields a table, only without a stored field, so the offset is not 0 and the
// union keeps its member. Offset 0 comes back just for a null record. The other scalar packers
// follow the same rule.
uoffset_t IntValuePack(FlatBufferBuilder& b, const IntValueT* t) {
  return t ? ScalarValuePack<int32_t>(b, t->Value, IntValueEnd) : 0;
}
uoffset_t UintValuePack(FlatBufferBuilder& b, const UintValueT* t) {
  return t ? ScalarValuePack<uint32_t>(b, t->Value, UintValueEnd) : 0;
}
uoffset_t LongValuePack(FlatBufferBuilder& b, const LongValueT* t) {
  return t ? ScalarValuePack<int64_t>(b, t->Value, LongValueEnd) : 0;
}
uoffset_t UlongValuePack(FlatBufferBuilder& b, const UlongValueT* t) {
  return t ? ScalarValuePack<uint64_t>(b, t->Value, UlongValueEnd) : 0;
}
uoffset_t DoubleValuePack(FlatBufferBuilder& b, const DoubleValueT* t) {
  return t ? ScalarValuePack<double>(b, t->Value, DoubleValueEnd) : 0;
}

uoffset_t StringValuePack(FlatBufferBuilder& b, const StringValueT* t) {
  if (t == nullptr) return 0;
  uoffset_t value = b.CreateString(t->Value).o;
  uoffset_t start = b.StartTable();
  AddRef(b, 0, value);
  return StringValueEnd(b, start);
}

uoffset_t HistogramPack(FlatBufferBuilder& b, const HistogramT* t) {
  if (t == nullptr) return 0;
  // Each bucket is a table of its own, finished before the histogram's table starts. The vector
  // keeps the order of the list.
  uoffset_t buckets = PackList(b, t->Buckets, HistogramBucketPack);
  uoffset_t start = b.StartTable();
  AddRef(b, 0, buckets);
  // Stored as one byte; false equals the default and is normally left out.
  b.AddElement<uint8_t>(Slot(1), t->Cumulative ? 1 : 0, 0);
  return HistogramEnd(b, start);
}

uoffset_t HistogramBucketPack(FlatBufferBuilder& b, const HistogramBucketT* t) {
  if (t == nullptr) return 0;
  uoffset_t start = b.StartTable();
  // This field and the next take one signed byte each, so they span -128 to 127; Count has the
  // full 64 bits.
  b.AddElement<int8_t>(Slot(0), t->Val, 0);
  b.AddElement<int8_t>(Slot(1), t->Exp, 0);
  b.AddElement<uint64_t>(Slot(2), t->Count, 0);
  return HistogramBucketEnd(b, start);
}

// The table has no fields: its presence fills the member slot, and the union's type says which
// kind of value is absent. The two packers below work alike.
uoffset_t AbsentNumericValuePack(FlatBufferBuilder& b, const AbsentNumericValueT* t) {
  return t ? AbsentNumericValueEnd(b, b.StartTable()) : 0;
}
uoffset_t AbsentStringValuePack(FlatBufferBuilder& b, const AbsentStringValueT* t) {
  return t ? AbsentStringValueEnd(b, b.StartTable()) : 0;
}
uoffset_t AbsentHistogramValuePack(FlatBufferBuilder& b, const AbsentHistogramValueT* t) {
  return t ? AbsentHistogramValueEnd(b, b.StartTable()) : 0;
}

// Takes offsets of metrics packed earlier into this same builder. Unlike MetricListPack it writes
// the vector even when there are no metrics, and it finishes the buffer.
void FinishMetricList(FlatBufferBuilder& b, const std::vector<flatbuffers::Offset<void>>& metrics) {
  auto vec = b.CreateVector(metrics);
  uoffset_t start = b.StartTable();
  AddRef(b, 0, vec.o);
  // Finish adds the root offset and the file identifier. The builder takes no further tables after
  // this until it is cleared.
  b.Finish(flatbuffers::Offset<void>(MetricListEnd(b, start)), metricListFileIdentifier);
}

// `start` must be what StartTable returned for the table still open in this builder. EndTable
// writes the vtable, or shares an identical earlier one, so a long run of tables with the same
// layout stores it once. All the End functions do the same; their common signature lets
// ScalarValuePack take one as its `end` argument.
uoffset_t MetricListEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t MetricEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t MetricValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t IntValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t UintValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t LongValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t UlongValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t DoubleValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t StringValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t HistogramEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t HistogramBucketEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t AbsentNumericValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t AbsentStringValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t AbsentHistogramValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }

}  // namespace wire::plix
