/*
 * Checks finished merge buffers, copies them into plain records and rewrites the account where it
 * is stored. Unpacking goes from the root down: UnpackNNTMerge hands each op to Info and Series,
 * Series leads to Block, Block to Datum and Datum to ValueOf, with List copying the vectors of
 * tables and tags. The walk follows stored offsets without bounds checks of its own, so the bytes
 * must have passed a check first. NNTDatum::Value shares ValueOf with the unpacking, so both read
 * a value alike.
 */
#include "wire/nntbs_read.h"

#include <memory>

namespace wire::nntbs {

BufferCheck CheckNNTMergeBuffer(std::string_view bytes) {
  return CheckBuffer(bytes, nntMergeFileIdentifier,
                     [](flatbuffers::Verifier& v) { return fb::VerifyNNTMergeBuffer(v); });
}

bool VerifyNNTMergeBuffer(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  flatbuffers::Verifier v(data, size);
  // A null identifier makes the verifier skip the identifier test; the offsets are still checked.
  return v.VerifyBuffer<fb::NNTMerge>(nullptr);
}

namespace {

template <typename T>
T ScalarMember(const auto* table) {
  T out;
  if (table) out.V = table->v();
  return out;
}

// The type number is copied before the switch, so it survives even when no case matches and no
// member is set.
NumericValueT ValueOf(const fb::NNTDatum& d) {
  NumericValueT v;
  v.Type = static_cast<NumericValue>(d.value_type());
  switch (v.Type) {
    case NumericValueIntValue:
      v.Value = ScalarMember<IntValueT>(d.value_as_IntValue());
      break;
    case NumericValueUintValue:
      v.Value = ScalarMember<UintValueT>(d.value_as_UintValue());
      break;
    case NumericValueLongValue:
      v.Value = ScalarMember<LongValueT>(d.value_as_LongValue());
      break;
    case NumericValueUlongValue:
      v.Value = ScalarMember<UlongValueT>(d.value_as_UlongValue());
      break;
    case NumericValueDoubleValue:
      v.Value = ScalarMember<DoubleValueT>(d.value_as_DoubleValue());
      break;
    case NumericValueAbsentValue:
      v.Value = ScalarMember<AbsentValueT>(d.value_as_AbsentValue());
      break;
    case NumericValueNullValue: {
      NullValueT n;
      if (const auto* t = d.value_as_NullValue()) {
        n.V = t->v();
        n.OrigType = t->orig_type();
      }
      v.Value = n;
      break;
    }
    default:
      break;  // an unknown member: its type number alone is kept
  }
  return v;
}

// The walk that turns a checked buffer back into records.
template <typename R, typename V, typename F>
std::optional<std::vector<R>> List(const V* v, F each) {
  // An absent vector and one of length 0 stay apart: std::nullopt here, an empty vector below.
  if (v == nullptr) return std::nullopt;
  std::vector<R> out;
  out.reserve(v->size());
  for (const auto* item : *v) out.push_back(each(*item));
  return out;
}

NNTDatumT Datum(const fb::NNTDatum& d) {
  NNTDatumT t;
  t.Zero = d.zero();
  t.Count = d.count();
  t.Stddev = d.stddev();
  // Either half of the union is enough for a record. Type 9 without a member table yields a value
  // that holds just the number 9; type 0 without one leaves Value null.
  if (d.value_type() != fb::NumericValue_NONE || d.value() != nullptr) {
    t.Value = std::make_shared<const NumericValueT>(ValueOf(d));
  }
  t.Derivative = d.derivative();
  t.DerivativeStddev = d.derivative_stddev();
  t.Counter = d.counter();
  t.CounterStddev = d.counter_stddev();
  return t;
}

NNTBlockT Block(const fb::NNTBlock& b) {
  NNTBlockT t;
  t.Type = static_cast<BlockType>(b.type());
  t.Crc = b.crc();
  t.Version = b.version();
  t.BlockFloor = b.block_floor();
  t.CreationUs = b.creation_us();
  t.Data = List<NNTDatumT>(b.data(), Datum);
  return t;
}

NNTT Series(const fb::NNT& n) {
  NNTT t;
  t.Epoch = n.epoch();
  t.Apocalypse = n.apocalypse();
  t.Period = n.period();
  t.Blocks = List<NNTBlockT>(n.blocks(), Block);
  return t;
}

MetricInfoT Info(const fb::MetricInfo& m) {
  MetricInfoT t;
  if (const auto* l = m.metric_locator()) {
    MetricLocatorT loc;
    if (l->check_uuid()) loc.CheckUuid.emplace(l->check_uuid()->begin(), l->check_uuid()->end());
    // Text gives an absent name and an empty one alike, so unlike the UUID and the tags, the
    // record can't tell the two apart.
    loc.MetricName = std::string(detail::Text(l->metric_name()));
    loc.StreamTags = List<std::string>(l->stream_tags(), [](const flatbuffers::String& s) { return s.str(); });
    t.MetricLocator = std::move(loc);
  }
  t.AccountId = m.account_id();
  t.CheckName = std::string(detail::Text(m.check_name()));
  t.CheckCategory = m.check_category();
  return t;
}

}  // namespace

NumericValueT NNTDatum::Value() const { return ValueOf(*t_); }

NNTMergeT UnpackNNTMerge(std::string_view bytes) {
  const fb::NNTMerge* root = fb::GetNNTMerge(bytes.data());
  NNTMergeT t;
  t.Ops = List<NNTMergeOpT>(root->ops(), [](const fb::NNTMergeOp& op) {
    NNTMergeOpT o;
    if (op.metric()) o.Metric = Info(*op.metric());
    o.Nnt = List<NNTT>(op.nnt(), Series);
    return o;
  });
  return t;
}

// The loop goes on after a failed store, so on false other ops may already carry the new account.
// Take two metrics, one storing 7 and one storing none, and a new account 9: the first becomes 9,
// the second reads as 0 and has no field to overwrite, so the result is false. With a new account
// 0 the second already matches and the result is true.
bool SetNNTMergeAccountInPlace(uint8_t* buf, int32_t account) {
  fb::NNTMerge* root = flatbuffers::GetMutableRoot<fb::NNTMerge>(buf);
  if (root->ops() == nullptr) return true;
  bool stored = true;
  auto* ops = root->mutable_ops();
  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    fb::MetricInfo* m = ops->GetMutableObject(i)->mutable_metric();
    // mutate_ fails only when the field is not in the table and the new value
    // is not its default.
    if (m && m->account_id() != account && !m->mutate_account_id(account)) stored = false;
  }
  return stored;
}

}  // namespace wire::nntbs
