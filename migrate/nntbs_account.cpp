// Rollup buffers read from a source carry the source's account in every
// metric; the destination files a metric under the account its buffer names,
// so a buffer is given the run's destination account before it is written.
#include <memory>

#include <flatbuffers/flatbuffers.h>

#include "migrate/nntbs.h"
#include "wire/nntbs_fbs.h"
#include "wire/nntbs_merge.h"

namespace migrate {
namespace {

// Records of a verified buffer, for encoding it again. Absent strings read as
// empty; absent lists stay absent.
std::string text(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

template <typename T>
T scalarMember(const auto* table) {
  T out;
  if (table) out.V = table->v();
  return out;
}

std::shared_ptr<const NumericValueT> numericValue(const nntbs::NNTDatum& d) {
  const auto type = static_cast<NumericValue>(d.value_type());
  if (type == NumericValueNONE && d.value() == nullptr) return nullptr;
  auto v = std::make_shared<NumericValueT>();
  v->Type = type;
  switch (type) {
    case NumericValueIntValue: v->Value = scalarMember<IntValueT>(d.value_as_IntValue()); break;
    case NumericValueUintValue: v->Value = scalarMember<UintValueT>(d.value_as_UintValue()); break;
    case NumericValueLongValue: v->Value = scalarMember<LongValueT>(d.value_as_LongValue()); break;
    case NumericValueUlongValue: v->Value = scalarMember<UlongValueT>(d.value_as_UlongValue()); break;
    case NumericValueDoubleValue: v->Value = scalarMember<DoubleValueT>(d.value_as_DoubleValue()); break;
    case NumericValueAbsentValue: v->Value = scalarMember<AbsentValueT>(d.value_as_AbsentValue()); break;
    case NumericValueNullValue: {
      NullValueT n;
      if (const auto* t = d.value_as_NullValue()) {
        n.V = t->v();
        n.OrigType = t->orig_type();
      }
      v->Value = n;
      break;
    }
    default: break;  // an unknown member: its type number alone is kept
  }
  return v;
}

NNTDatumT datum(const nntbs::NNTDatum& d) {
  NNTDatumT t;
  t.Zero = d.zero();
  t.Count = d.count();
  t.Stddev = d.stddev();
  t.Value = numericValue(d);
  t.Derivative = d.derivative();
  t.DerivativeStddev = d.derivative_stddev();
  t.Counter = d.counter();
  t.CounterStddev = d.counter_stddev();
  return t;
}

template <typename R, typename V, typename F>
std::optional<std::vector<R>> list(const V* v, F each) {
  if (v == nullptr) return std::nullopt;
  std::vector<R> out;
  out.reserve(v->size());
  for (const auto* item : *v) out.push_back(each(*item));
  return out;
}

NNTBlockT block(const nntbs::NNTBlock& b) {
  NNTBlockT t;
  t.Type = static_cast<BlockType>(b.type());
  t.Crc = b.crc();
  t.Version = b.version();
  t.BlockFloor = b.block_floor();
  t.CreationUs = b.creation_us();
  t.Data = list<NNTDatumT>(b.data(), datum);
  return t;
}

NNTT nnt(const nntbs::NNT& n) {
  NNTT t;
  t.Epoch = n.epoch();
  t.Apocalypse = n.apocalypse();
  t.Period = n.period();
  t.Blocks = list<NNTBlockT>(n.blocks(), block);
  return t;
}

MetricInfoT metricInfo(const nntbs::MetricInfo& m) {
  MetricInfoT t;
  if (const auto* l = m.metric_locator()) {
    MetricLocatorT loc;
    if (l->check_uuid()) loc.CheckUuid.emplace(l->check_uuid()->begin(), l->check_uuid()->end());
    loc.MetricName = text(l->metric_name());
    loc.StreamTags = list<std::string>(l->stream_tags(), [](const flatbuffers::String& s) { return s.str(); });
    t.MetricLocator = std::move(loc);
  }
  t.AccountId = m.account_id();
  t.CheckName = text(m.check_name());
  t.CheckCategory = m.check_category();
  return t;
}

NNTMergeT records(const nntbs::NNTMerge& root) {
  NNTMergeT t;
  t.Ops = list<NNTMergeOpT>(root.ops(), [](const nntbs::NNTMergeOp& op) {
    NNTMergeOpT o;
    if (op.metric()) o.Metric = metricInfo(*op.metric());
    o.Nnt = list<NNTT>(op.nnt(), nnt);
    return o;
  });
  return t;
}

}  // namespace

base::Result<> setNNTMergeAccount(rollupBuffer& buffer, int32_t account) {
  if (auto v = buffer.verify(); !v) return base::Fail(v.error());
  nntbs::NNTMerge* root = flatbuffers::GetMutableRoot<nntbs::NNTMerge>(buffer.mutableData());
  if (root->ops() == nullptr) return {};
  bool stored = true;  // every differing account could be written where it lies
  auto* ops = root->mutable_ops();
  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    nntbs::MetricInfo* m = ops->GetMutableObject(i)->mutable_metric();
    // mutate_ fails only when the field is not in the table and the new value
    // is not its default.
    if (m && m->account_id() != account && !m->mutate_account_id(account)) stored = false;
  }
  if (stored) return {};
  NNTMergeT merge = records(*root);
  for (NNTMergeOpT& op : *merge.Ops) {
    if (op.Metric) op.Metric->AccountId = account;
  }
  flatbuffers::FlatBufferBuilder builder(buffer.size() + 1024);
  buffer = rollupBuffer(writeNNTMerge(merge, builder));
  return buffer.verify();
}

}  // namespace migrate
