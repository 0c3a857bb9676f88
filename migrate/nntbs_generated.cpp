/*
 * Writes a tree of NNT merge objects as one FlatBuffers message, reads parts of such a message in
 * place, and checks bytes against the same layout. Packing goes depth first from writeNNTMerge:
 * children are finished before their parent's StartTable, since FlatBuffers cannot nest table
 * building, and offset 0 stands for an absent child. The readers are views of a buffer pointer
 * plus a table position and do not know the buffer's size, so VerifyNNTMergeBuffer has to come
 * before GetRootAsNNTMerge for bytes that may be damaged. Slot numbers are repeated in packers,
 * readers and verifiers and must change together.
 */
#include "migrate/nntbs_generated.h"

#include <cstdio>
#include <cstdlib>

namespace migrate {

// The names are views of string literals, so they stay valid for the whole run. The map itself is
// built during static initialisation, so initialisers in other source files cannot rely on it. A
// new block type needs an entry here and in the reverse map below.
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

// Lookup is exact and case-sensitive: "IntValue" is found, "intvalue" is not. The map is const, so
// callers need find or at; operator[] does not compile.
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

using flatbuffers::FlatBufferBuilder;
using flatbuffers::uoffset_t;

// Vtable position of slot n.
constexpr flatbuffers::voffset_t Slot(int n) { return static_cast<flatbuffers::voffset_t>(4 + 2 * n); }

// AddOffset stores nothing for a null offset, so callers can pass 0 for an absent child and the
// field is simply left out. Slot 3, for example, has its vtable entry at byte 4 + 2 * 3 = 10,
// after the two 16-bit sizes that open a vtable.
void AddRef(FlatBufferBuilder& b, int slot, uoffset_t off) {
  b.AddOffset(Slot(slot), flatbuffers::Offset<void>(off));
}

// Packs every element in list order, then writes the vector of their offsets
// (prepended last to first, so it reads in list order).
template <typename T, typename Pack>
uoffset_t PackList(FlatBufferBuilder& b, const std::optional<std::vector<T>>& list, Pack pack) {
  // An absent list gives 0 and its field is omitted, while a present but empty list still writes a
  // vector of length 0, so the bytes keep the two apart.
  if (!list) return 0;
  std::vector<flatbuffers::Offset<void>> offs;
  offs.reserve(list->size());
  for (const T& e : *list) offs.emplace_back(pack(b, &e));
  return b.CreateVector(offs.data(), offs.size()).o;
}

// Does not return, which is what lets Member promise a non-null pointer. Carrying on would store
// one member's table under another member's type.
[[noreturn]] void UnionMismatch(unsigned type) {
  std::fprintf(stderr, "nntbs: numeric value does not match its type %u\n", type);
  std::abort();
}

template <typename T>
const T* Member(const NumericValueT& u) {
  const T* m = std::get_if<T>(&u.Value);
  if (m == nullptr) UnionMismatch(u.Type);
  return m;
}

}  // namespace

// Returns the table's offset in the builder, or 0 for null, as the other packers do. The offset
// means something only for this builder and until it is cleared.
uoffset_t NNTMergePack(FlatBufferBuilder& b, const NNTMergeT* t) {
  if (t == nullptr) return 0;
  uoffset_t ops = PackList(b, t->Ops, NNTMergeOpPack);
  uoffset_t start = b.StartTable();
  AddRef(b, 0, ops);
  return NNTMergeEnd(b, start);
}

uoffset_t NNTMergeOpPack(FlatBufferBuilder& b, const NNTMergeOpT* t) {
  if (t == nullptr) return 0;
  // Metric and list are both built before StartTable; creating either inside the open table would
  // trip the builder's nesting check.
  uoffset_t metric = t->Metric ? MetricInfoPack(b, &*t->Metric) : 0;
  uoffset_t nnt = PackList(b, t->Nnt, NNTPack);
  uoffset_t start = b.StartTable();
  AddRef(b, 0, metric);
  AddRef(b, 1, nnt);
  return NNTMergeOpEnd(b, start);
}

uoffset_t NNTPack(FlatBufferBuilder& b, const NNTT* t) {
  if (t == nullptr) return 0;
  uoffset_t blocks = PackList(b, t->Blocks, NNTBlockPack);
  uoffset_t start = b.StartTable();
  // AddElement omits a value equal to the default given last, and GetField in Epoch() supplies the
  // same 0 on reading. The defaults on both sides must agree, or omitted fields change their
  // meaning.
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
  b.AddElement<int8_t>(Slot(0), t->Type, 0);
  b.AddElement<uint32_t>(Slot(1), t->Crc, 0);
  b.AddElement<uint32_t>(Slot(2), t->Version, 0);
  b.AddElement<uint64_t>(Slot(3), t->BlockFloor, 0);
  b.AddElement<uint64_t>(Slot(4), t->CreationUs, 0);
  AddRef(b, 5, data);
  return NNTBlockEnd(b, start);
}

uoffset_t NNTDatumPack(FlatBufferBuilder& b, const NNTDatumT* t) {
  if (t == nullptr) return 0;
  // A datum without a value gives 0 here, and then neither slot 3 nor slot 4 is written.
  uoffset_t value = NumericValuePack(b, t->Value.get());
  uoffset_t start = b.StartTable();
  b.AddElement<uint8_t>(Slot(0), t->Zero ? 1 : 0, 0);
  b.AddElement<uint32_t>(Slot(1), t->Count, 0);
  b.AddElement<float>(Slot(2), t->Stddev, 0);
  // The union takes two slots, the type in 3 and the member table in 4. Both come from the same
  // t->Value, because a reader needs the type to know the table's layout.
  if (t->Value) b.AddElement<uint8_t>(Slot(3), t->Value->Type, 0);
  AddRef(b, 4, value);
  b.AddElement<float>(Slot(5), t->Derivative, 0);
  b.AddElement<float>(Slot(6), t->DerivativeStddev, 0);
  b.AddElement<float>(Slot(7), t->Counter, 0);
  b.AddElement<float>(Slot(8), t->CounterStddev, 0);
  return NNTDatumEnd(b, start);
}

uoffset_t NumericValuePack(FlatBufferBuilder& b, const NumericValueT* t) {
  if (t == nullptr) return 0;
  // Member aborts when the variant held is not the one Type names, so tag and table agree for the
  // seven listed kinds. Other types, NONE included, have no table and give 0.
  switch (t->Type) {
    case NumericValueIntValue: return IntValuePack(b, Member<IntValueT>(*t));
    case NumericValueUintValue: return UintValuePack(b, Member<UintValueT>(*t));
    case NumericValueLongValue: return LongValuePack(b, Member<LongValueT>(*t));
    case NumericValueUlongValue: return UlongValuePack(b, Member<UlongValueT>(*t));
    case NumericValueDoubleValue: return DoubleValuePack(b, Member<DoubleValueT>(*t));
    case NumericValueAbsentValue: return AbsentValuePack(b, Member<AbsentValueT>(*t));
    case NumericValueNullValue: return NullValuePack(b, Member<NullValueT>(*t));
    default: return 0;
  }
}

uoffset_t MetricInfoPack(FlatBufferBuilder& b, const MetricInfoT* t) {
  if (t == nullptr) return 0;
  uoffset_t locator = t->MetricLocator ? MetricLocatorPack(b, &*t->MetricLocator) : 0;
  // The name is written even when empty, so slot 2 is present in tables packed here, whereas an
  // unset locator leaves slot 0 out.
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
  uoffset_t uuid = 0;
  if (t->CheckUuid) {
    // A byte vector in string form: length, the bytes, a terminating zero.
    uuid = b.CreateString(reinterpret_cast<const char*>(t->CheckUuid->data()), t->CheckUuid->size()).o;
  }
  uoffset_t name = b.CreateString(t->MetricName).o;
  // The elements are strings, not tables; PackList works with untyped offsets, so the same code
  // serves both.
  uoffset_t tags = PackList(b, t->StreamTags, [](FlatBufferBuilder& fb, const std::string* tag) {
    return fb.CreateString(*tag).o;
  });
  uoffset_t start = b.StartTable();
  AddRef(b, 0, uuid);
  AddRef(b, 1, name);
  AddRef(b, 2, tags);
  return MetricLocatorEnd(b, start);
}

namespace {

// The single-scalar value tables share one shape.
template <typename V>
uoffset_t ScalarValuePack(FlatBufferBuilder& b, V v, uoffset_t (*end)(FlatBufferBuilder&, uoffset_t)) {
  uoffset_t start = b.StartTable();
  // A zero value is not stored, but its table still is and has a nonzero offset. An integer 0 thus
  // reaches the datum as a member without fields, distinct from no member at all.
  b.AddElement<V>(Slot(0), v, V{});
  return end(b, start);
}

}  // namespace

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
uoffset_t AbsentValuePack(FlatBufferBuilder& b, const AbsentValueT* t) {
  return t ? ScalarValuePack<uint8_t>(b, t->V ? 1 : 0, AbsentValueEnd) : 0;
}

// This table has two fields, so it cannot go through ScalarValuePack; VerifyNumericValue checks
// them in the same order, uint8_t then int32_t.
uoffset_t NullValuePack(FlatBufferBuilder& b, const NullValueT* t) {
  if (t == nullptr) return 0;
  uoffset_t start = b.StartTable();
  b.AddElement<uint8_t>(Slot(0), t->V ? 1 : 0, 0);
  b.AddElement<int32_t>(Slot(1), t->OrigType, 0);
  return NullValueEnd(b, start);
}

// EndTable writes the vtable, or reuses an identical earlier one, and returns the finished table's
// offset. The scalar packers pass these functions as pointers, so their signatures must stay
// alike.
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
  // Drops whatever the builder held but lets its memory be reused, so one builder can serve many
  // merges in turn.
  builder.Clear();
  uoffset_t root = NNTMergePack(builder, &merge);
  // Finish places the root offset in the first 4 bytes and the identifier in the next 4.
  builder.Finish(flatbuffers::Offset<void>(root), "VENN");
  // The builder fills its memory from the end downwards, so the message starts at this pointer,
  // which lasts only until the builder is used again. The returned copy is independent of it.
  const uint8_t* p = builder.GetBufferPointer();
  return std::vector<uint8_t>(p, p + builder.GetSize());
}

// Readers.

namespace {

using flatbuffers::Table;
using TableVector = flatbuffers::Vector<flatbuffers::Offset<Table>>;

const TableVector* Tables(const Table* t, int slot) {
  return t ? t->GetPointer<const TableVector*>(Slot(slot)) : nullptr;
}

// A missing vector and an index past the end both give null, which the callers turn into false.
const Table* Element(const TableVector* v, size_t j) {
  if (v == nullptr || j >= v->size()) return nullptr;
  return v->Get(static_cast<flatbuffers::uoffset_t>(j));
}

const Table* AsTable(const uint8_t* p) { return reinterpret_cast<const Table*>(p); }

}  // namespace

// A view not yet bound to a buffer reads as 0, the same as a field that was not stored.
uint64_t NNT::Epoch() const { return buf_ ? AsTable(buf_ + pos_)->GetField<uint64_t>(Slot(0), 0) : 0; }
uint64_t NNT::Apocalypse() const {
  return buf_ ? AsTable(buf_ + pos_)->GetField<uint64_t>(Slot(1), 0) : 0;
}

// On false, out is left unchanged. On true it shares this view's buffer without owning it, so the
// bytes must outlive both.
bool NNTMergeOp::Nnt(NNT& out, size_t j) const {
  const Table* e = Element(Tables(buf_ ? AsTable(buf_ + pos_) : nullptr, 1), j);
  if (e == nullptr) return false;
  out.buf_ = buf_;
  // Positions count from the start of the buffer, not from the parent table, so buf_ + pos_ works
  // at any depth.
  out.pos_ = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(e) - buf_);
  return true;
}

size_t NNTMergeOp::NntLength() const {
  const TableVector* v = Tables(buf_ ? AsTable(buf_ + pos_) : nullptr, 1);
  return v ? v->size() : 0;
}

bool NNTMerge::Ops(NNTMergeOp& out, size_t j) const {
  const Table* e = Element(Tables(buf_ ? AsTable(buf_ + pos_) : nullptr, 0), j);
  if (e == nullptr) return false;
  out.buf_ = buf_;
  out.pos_ = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(e) - buf_);
  return true;
}

size_t NNTMerge::OpsLength() const {
  const TableVector* v = Tables(buf_ ? AsTable(buf_ + pos_) : nullptr, 0);
  return v ? v->size() : 0;
}

// The bytes are neither copied nor checked, and must stay alive as long as the views made from
// them.
NNTMerge GetRootAsNNTMerge(const uint8_t* buf, size_t offset) {
  NNTMerge root;
  root.buf_ = buf;
  // The stored root offset is relative to where it stands: with offset 8 and a stored 16, the root
  // table is at 24.
  root.pos_ = static_cast<uint32_t>(offset + flatbuffers::ReadScalar<uoffset_t>(buf + offset));
  return root;
}

// Verification: every table, with each field checked at its slot and type,
// and every vector, string and union member inside the bytes.

namespace {

using flatbuffers::Verifier;

template <typename... Scalars>
bool VerifyScalars(Verifier& v, const Table* t) {
  // The && fold runs left to right, so the types are matched to slots 0, 1 and so on in the order
  // they are listed.
  int slot = 0;
  return t->VerifyTableStart(v) &&
         (t->VerifyField<Scalars>(v, Slot(slot++), sizeof(Scalars)) && ...) && v.EndTable();
}

template <typename Check>
bool VerifyTables(Verifier& v, const Table* t, int slot, Check check) {
  // The offset must pass before Tables follows it, and the vector before its elements are read. An
  // absent field passes both checks and ends as valid.
  if (!t->VerifyOffset(v, Slot(slot))) return false;
  const TableVector* vec = Tables(t, slot);
  if (!v.VerifyVector(vec)) return false;
  if (vec == nullptr) return true;
  for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
    if (!check(v, vec->Get(i))) return false;
  }
  return true;
}

bool VerifyNumericValue(Verifier& v, const Table* member, uint8_t type) {
  // An absent member is valid whatever the type says.
  if (member == nullptr) return true;
  switch (type) {
    case NumericValueIntValue: return VerifyScalars<int32_t>(v, member);
    case NumericValueUintValue: return VerifyScalars<uint32_t>(v, member);
    case NumericValueLongValue: return VerifyScalars<int64_t>(v, member);
    case NumericValueUlongValue: return VerifyScalars<uint64_t>(v, member);
    case NumericValueDoubleValue: return VerifyScalars<double>(v, member);
    case NumericValueAbsentValue: return VerifyScalars<uint8_t>(v, member);
    case NumericValueNullValue: return VerifyScalars<uint8_t, int32_t>(v, member);
    default: return true;  // a member kind this reader does not know
  }
}

// The order of the && chain matters: the type byte and the member's offset are checked before both
// are read for VerifyNumericValue. EndTable undoes the depth count that VerifyTableStart raised.
bool VerifyDatum(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<uint8_t>(v, Slot(0), 1) &&
         t->VerifyField<uint32_t>(v, Slot(1), 4) && t->VerifyField<float>(v, Slot(2), 4) &&
         t->VerifyField<uint8_t>(v, Slot(3), 1) && t->VerifyOffset(v, Slot(4)) &&
         VerifyNumericValue(v, t->GetPointer<const Table*>(Slot(4)), t->GetField<uint8_t>(Slot(3), 0)) &&
         t->VerifyField<float>(v, Slot(5), 4) && t->VerifyField<float>(v, Slot(6), 4) &&
         t->VerifyField<float>(v, Slot(7), 4) && t->VerifyField<float>(v, Slot(8), 4) && v.EndTable();
}

bool VerifyBlock(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int8_t>(v, Slot(0), 1) &&
         t->VerifyField<uint32_t>(v, Slot(1), 4) && t->VerifyField<uint32_t>(v, Slot(2), 4) &&
         t->VerifyField<uint64_t>(v, Slot(3), 8) && t->VerifyField<uint64_t>(v, Slot(4), 8) &&
         VerifyTables(v, t, 5, VerifyDatum) && v.EndTable();
}

bool VerifyNNT(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<uint64_t>(v, Slot(0), 8) &&
         t->VerifyField<uint64_t>(v, Slot(1), 8) && t->VerifyField<uint32_t>(v, Slot(2), 4) &&
         VerifyTables(v, t, 3, VerifyBlock) && v.EndTable();
}

// Null means the info table has no locator, which is allowed.
bool VerifyLocator(Verifier& v, const Table* t) {
  if (t == nullptr) return true;
  using Strings = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;
  // Each pointer is read only after its table and offset passed.
  return t->VerifyTableStart(v) && t->VerifyOffset(v, Slot(0)) &&
         v.VerifyVector(t->GetPointer<const flatbuffers::Vector<uint8_t>*>(Slot(0))) &&
         t->VerifyOffset(v, Slot(1)) && v.VerifyString(t->GetPointer<const flatbuffers::String*>(Slot(1))) &&
         t->VerifyOffset(v, Slot(2)) && v.VerifyVector(t->GetPointer<const Strings*>(Slot(2))) &&
         v.VerifyVectorOfStrings(t->GetPointer<const Strings*>(Slot(2))) && v.EndTable();
}

bool VerifyInfo(Verifier& v, const Table* t) {
  if (t == nullptr) return true;
  return t->VerifyTableStart(v) && t->VerifyOffset(v, Slot(0)) &&
         VerifyLocator(v, t->GetPointer<const Table*>(Slot(0))) && t->VerifyField<int32_t>(v, Slot(1), 4) &&
         t->VerifyOffset(v, Slot(2)) && v.VerifyString(t->GetPointer<const flatbuffers::String*>(Slot(2))) &&
         t->VerifyField<int32_t>(v, Slot(3), 4) && v.EndTable();
}

// Metric info may be absent, but the elements of the NNT list are checked down to their data
// through VerifyNNT, VerifyBlock and VerifyDatum.
bool VerifyOp(Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyOffset(v, Slot(0)) &&
         VerifyInfo(v, t->GetPointer<const Table*>(Slot(0))) && VerifyTables(v, t, 1, VerifyNNT) &&
         v.EndTable();
}

}  // namespace

bool VerifyNNTMergeBuffer(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  Verifier v(data, size);
  // Gives 0 when the buffer is too short for an offset or the offset is zero or leads outside, so
  // data + o is formed only for a position inside the bytes.
  flatbuffers::uoffset_t o = v.VerifyOffset(0);
  if (o == 0) return false;
  const Table* root = AsTable(data + o);
  return root->VerifyTableStart(v) && VerifyTables(v, root, 0, VerifyOp) && v.EndTable();
}

}  // namespace migrate
