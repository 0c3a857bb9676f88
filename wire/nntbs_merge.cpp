/*
 * Encodes a tree of NNTMerge records as a FlatBuffers buffer. writeNNTMerge starts at the root,
 * and the pack functions descend through operations, metric, NNTs, blocks and datums to the
 * numeric values, each returning the offset that its parent stores. FlatBuffers cannot build one
 * object inside another, so every child has to be finished before its parent's StartTable. The
 * order in which children are packed also decides where they lie in the buffer, so swapping two of
 * them changes the bytes even though the content stays the same.
 */
#include "wire/nntbs_merge.h"

#include "wire/pack.h"

namespace wire::nntbs {

const std::map<BlockType, std::string_view> EnumNamesBlockType = {
    {BlockTypeAll, "All"},
    {BlockTypeAverage, "Average"},
    {BlockTypeCounter, "Counter"},
    {BlockTypeDerivative, "Derivative"},
};

const std::map<std::string_view, BlockType> EnumValuesBlockType = {
    {"All", BlockTypeAll},
    {"Average", BlockTypeAverage},
    {"Counter", BlockTypeCounter},
    {"Derivative", BlockTypeDerivative},
};

const std::map<NumericValue, std::string_view> EnumNamesNumericValue = {
    {NumericValueNONE, "NONE"},
    {NumericValueIntValue, "IntValue"},
    {NumericValueUintValue, "UintValue"},
    {NumericValueLongValue, "LongValue"},
    {NumericValueUlongValue, "UlongValue"},
    {NumericValueDoubleValue, "DoubleValue"},
    {NumericValueAbsentValue, "AbsentValue"},
    {NumericValueNullValue, "NullValue"},
};

// The reverse of the table above; both need an entry when a union member is added, as does the
// switch in NumericValuePack.
const std::map<std::string_view, NumericValue> EnumValuesNumericValue = {
    {"NONE", NumericValueNONE},
    {"IntValue", NumericValueIntValue},
    {"UintValue", NumericValueUintValue},
    {"LongValue", NumericValueLongValue},
    {"UlongValue", NumericValueUlongValue},
    {"DoubleValue", NumericValueDoubleValue},
    {"AbsentValue", NumericValueAbsentValue},
    {"NullValue", NumericValueNullValue},
};

namespace {

using wire::AddRef;
using wire::FlatBufferBuilder;
using wire::PackList;
using wire::ScalarValuePack;
using wire::Slot;
using wire::uoffset_t;

// Callers pick T from the record's Type, so T and the stored member must agree. The inner call is
// qualified because the plain name would find this template again.
template <typename T>
const T* Member(const NumericValueT& u) {
  return wire::Member<T>(u, "nntbs: numeric value");
}

}  // namespace

// A null record yields offset 0, which stands for "no child" in the table above it; the other pack
// functions do the same.
uoffset_t NNTMergePack(FlatBufferBuilder& b, const NNTMergeT* t) {
  if (t == nullptr) return 0;
  uoffset_t ops = PackList(b, t->Ops, NNTMergeOpPack);
  uoffset_t start = b.StartTable();
  AddRef(b, 0, ops);
  return NNTMergeEnd(b, start);
}

uoffset_t NNTMergeOpPack(FlatBufferBuilder& b, const NNTMergeOpT* t) {
  if (t == nullptr) return 0;
  uoffset_t metric = t->Metric ? MetricInfoPack(b, &*t->Metric) : 0;
  uoffset_t nnt = PackList(b, t->Nnt, NNTPack);
  uoffset_t start = b.StartTable();
  // The numbers given to AddRef and Slot are field positions in the schema. They are part of the
  // format, so renumbering them would make readers take one field for another.
  AddRef(b, 0, metric);
  AddRef(b, 1, nnt);
  return NNTMergeOpEnd(b, start);
}

uoffset_t NNTPack(FlatBufferBuilder& b, const NNTT* t) {
  if (t == nullptr) return 0;
  uoffset_t blocks = PackList(b, t->Blocks, NNTBlockPack);
  uoffset_t start = b.StartTable();
  // The template argument sets the stored width, which readers rely on: the two times take 64
  // bits, the period 32.
  b.AddElement<uint64_t>(Slot(0), t->Epoch, 0);
  b.AddElement<uint64_t>(Slot(1), t->Apocalypse, 0);
  b.AddElement<uint32_t>(Slot(2), t->Period, 0);
  AddRef(b, 3, blocks);
  return NNTEnd(b, start);
}

uoffset_t NNTBlockPack(FlatBufferBuilder& b, const NNTBlockT* t) {
  if (t == nullptr) return 0;
  uoffset_t data = PackList(b, t->Data, NNTDatumPack);
  uoffset_t start = b.StartTable();
  // BlockTypeAll is 0, the default passed here, so a block of that type stores no type field.
  b.AddElement<int8_t>(Slot(0), t->Type, 0);
  // Written as the record has it; nothing in this function computes or checks it against the data.
  b.AddElement<uint32_t>(Slot(1), t->Crc, 0);
  b.AddElement<uint32_t>(Slot(2), t->Version, 0);
  b.AddElement<uint64_t>(Slot(3), t->BlockFloor, 0);
  b.AddElement<uint64_t>(Slot(4), t->CreationUs, 0);
  AddRef(b, 5, data);
  return NNTBlockEnd(b, start);
}

uoffset_t NNTDatumPack(FlatBufferBuilder& b, const NNTDatumT* t) {
  if (t == nullptr) return 0;
  // A value record shared by several datums is packed again for each of them, since no offset is
  // remembered between calls.
  uoffset_t value = NumericValuePack(b, t->Value.get());
  uoffset_t start = b.StartTable();
  b.AddElement<uint8_t>(Slot(0), t->Zero ? 1 : 0, 0);
  b.AddElement<uint32_t>(Slot(1), t->Count, 0);
  b.AddElement<float>(Slot(2), t->Stddev, 0);
  // A union takes two fields, the type number here and the reference in slot 4. A double, for
  // example, stores 5 here and refers to a DoubleValue table there. The test guards the
  // dereference: a datum without a value stores neither.
  if (t->Value) b.AddElement<uint8_t>(Slot(3), t->Value->Type, 0);
  AddRef(b, 4, value);
  b.AddElement<float>(Slot(5), t->Derivative, 0);
  b.AddElement<float>(Slot(6), t->DerivativeStddev, 0);
  b.AddElement<float>(Slot(7), t->Counter, 0);
  b.AddElement<float>(Slot(8), t->CounterStddev, 0);
  return NNTDatumEnd(b, start);
}

// Type alone selects the table to write, and Member then checks that the variant really holds that
// kind.
uoffset_t NumericValuePack(FlatBufferBuilder& b, const NumericValueT* t) {
  if (t == nullptr) return 0;
  switch (t->Type) {
    case NumericValueIntValue:
      return IntValuePack(b, Member<IntValueT>(*t));
    case NumericValueUintValue:
      return UintValuePack(b, Member<UintValueT>(*t));
    case NumericValueLongValue:
      return LongValuePack(b, Member<LongValueT>(*t));
    case NumericValueUlongValue:
      return UlongValuePack(b, Member<UlongValueT>(*t));
    case NumericValueDoubleValue:
      return DoubleValuePack(b, Member<DoubleValueT>(*t));
    case NumericValueAbsentValue:
      return AbsentValuePack(b, Member<AbsentValueT>(*t));
    case NumericValueNullValue:
      return NullValuePack(b, Member<NullValueT>(*t));
    // Reached for NONE and for numbers above 7, which the enumeration's uint8_t can hold. The
    // datum then gets no value reference.
    default:
      return 0;
  }
}

uoffset_t MetricInfoPack(FlatBufferBuilder& b, const MetricInfoT* t) {
  if (t == nullptr) return 0;
  uoffset_t locator = t->MetricLocator ? MetricLocatorPack(b, &*t->MetricLocator) : 0;
  // The string has to be complete before StartTable below. The .o takes the plain number out of
  // the typed offset.
  uoffset_t checkName = b.CreateString(t->CheckName).o;
  uoffset_t start = b.StartTable();
  AddRef(b, 0, locator);
  b.AddElement<int32_t>(Slot(1), t->AccountId, 0);
  AddRef(b, 2, checkName);
  b.AddElement<int32_t>(Slot(3), t->CheckCategory, 0);
  return MetricInfoEnd(b, start);
}

uoffset_t MetricLocatorPack(FlatBufferBuilder& b, const MetricLocatorT* t) {
  if (t == nullptr) return 0;
  // Stays 0 when the record has no UUID, and the field is then left out.
  uoffset_t uuid = 0;
  if (t->CheckUuid) {
    // A byte vector in string form: length, the bytes, a terminating zero.
    uuid = b.CreateString(reinterpret_cast<const char*>(t->CheckUuid->data()), t->CheckUuid->size()).o;
  }
  uoffset_t name = b.CreateString(t->MetricName).o;
  // Each tag becomes a string of its own, and the list holds their offsets. The tags are stored by
  // value, so the pointer handed to the lambda refers to an existing string.
  uoffset_t tags =
      PackList(b, t->StreamTags, [](FlatBufferBuilder& fb, const std::string* tag) { return fb.CreateString(*tag).o; });
  uoffset_t start = b.StartTable();
  AddRef(b, 0, uuid);
  AddRef(b, 1, name);
  AddRef(b, 2, tags);
  return MetricLocatorEnd(b, start);
}

// This and the similar functions below write a table with a single field V. A V of 0 leaves out
// the field but not the table, so a value of zero remains distinct from no value.
uoffset_t IntValuePack(FlatBufferBuilder& b, const IntValueT* t) {
  return t ? ScalarValuePack<int32_t>(b, t->V, IntValueEnd) : 0;
}
uoffset_t UintValuePack(FlatBufferBuilder& b, const UintValueT* t) {
  return t ? ScalarValuePack<uint32_t>(b, t->V, UintValueEnd) : 0;
}
uoffset_t LongValuePack(FlatBufferBuilder& b, const LongValueT* t) {
  return t ? ScalarValuePack<int64_t>(b, t->V, LongValueEnd) : 0;
}
uoffset_t UlongValuePack(FlatBufferBuilder& b, const UlongValueT* t) {
  return t ? ScalarValuePack<uint64_t>(b, t->V, UlongValueEnd) : 0;
}
uoffset_t DoubleValuePack(FlatBufferBuilder& b, const DoubleValueT* t) {
  return t ? ScalarValuePack<double>(b, t->V, DoubleValueEnd) : 0;
}
// The flag is stored as one byte, 1 or 0.
uoffset_t AbsentValuePack(FlatBufferBuilder& b, const AbsentValueT* t) {
  return t ? ScalarValuePack<uint8_t>(b, t->V ? 1 : 0, AbsentValueEnd) : 0;
}

// Has two fields, so it builds its table directly instead of going through ScalarValuePack.
uoffset_t NullValuePack(FlatBufferBuilder& b, const NullValueT* t) {
  if (t == nullptr) return 0;
  uoffset_t start = b.StartTable();
  b.AddElement<uint8_t>(Slot(0), t->V ? 1 : 0, 0);
  b.AddElement<int32_t>(Slot(1), t->OrigType, 0);
  return NullValueEnd(b, start);
}

// Each closer takes the start that StartTable returned for the same table. Those of the
// single-field values are also passed to ScalarValuePack, so they must keep this signature.
uoffset_t NNTMergeEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t NNTMergeOpEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t NNTEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t NNTBlockEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t NNTDatumEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t MetricInfoEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t MetricLocatorEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t IntValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t UintValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t LongValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t UlongValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t DoubleValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t NullValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }
uoffset_t AbsentValueEnd(FlatBufferBuilder& b, uoffset_t start) { return b.EndTable(start); }

std::vector<uint8_t> writeNNTMerge(const NNTMergeT& merge, FlatBufferBuilder& builder) {
  // Without this, content left by an earlier use of the builder would carry over into the new
  // buffer.
  builder.Clear();
  uoffset_t root = NNTMergePack(builder, &merge);
  // Must come before the bytes are read, as it adds the root offset and the identifier at the
  // front. The root is a plain number, hence the wrapping in Offset<void>.
  builder.Finish(flatbuffers::Offset<void>(root), nntMergeFileIdentifier);
  // Points into the builder's own storage and holds only until the builder is used again, so the
  // bytes are copied out.
  const uint8_t* p = builder.GetBufferPointer();
  return std::vector<uint8_t>(p, p + builder.GetSize());
}

}  // namespace wire::nntbs
