#include "sim/batch.h"

#include <flatbuffers/flatbuffers.h>

#include <map>

#include "wire/plix_fbs.h"
#include "sim/codec.h"

namespace sim {

static_assert(sizeof(BatchRecord) == 32, "a batch record grew");

namespace {

// The name of a batch record as stored: the name, then its stream tags as
// "|ST[a,b]".
std::string FullName(const plix::MetricValue* v) {
  std::string name = v->name()->str();
  if (v->stream_tags() && v->stream_tags()->size() > 0) {
    name += "|ST[";
    bool first = true;
    for (const flatbuffers::String* t : *v->stream_tags()) {
      if (!first) name += ',';
      first = false;
      name += t->string_view();
    }
    name += ']';
  }
  return name;
}

// True when two records name the same metric in the same words, so the key
// made for the first serves the second.
bool SameNaming(const plix::Metric* a, const plix::Metric* b) {
  if (a->check_uuid()->string_view() != b->check_uuid()->string_view()) return false;
  const plix::MetricValue* va = a->value();
  const plix::MetricValue* vb = b->value();
  if (va->name()->string_view() != vb->name()->string_view()) return false;
  const auto* ta = va->stream_tags();
  const auto* tb = vb->stream_tags();
  const size_t na = ta ? ta->size() : 0, nb = tb ? tb->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    if (ta->Get(static_cast<flatbuffers::uoffset_t>(i))->string_view() !=
        tb->Get(static_cast<flatbuffers::uoffset_t>(i))->string_view()) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<MetricBatch> DecodeMetricBatch(std::string_view bytes) {
  if (bytes.size() < 8 || !flatbuffers::BufferHasIdentifier(bytes.data(), plix::MetricListIdentifier())) {
    return base::Failf("invalid metric batch: no \"VEML\" identifier");
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!plix::VerifyMetricListBuffer(verifier)) return base::Failf("invalid metric batch: the buffer does not verify");
  const plix::MetricList* list = plix::GetMetricList(bytes.data());
  MetricBatch batch;
  std::vector<BatchRecord>& out = batch.records;
  if (!list->metrics()) return batch;
  out.reserve(list->metrics()->size());
  // The last record whose key was made, and where that key is.
  const plix::Metric* keyed = nullptr;
  uint32_t key_of_keyed = 0;
  std::map<MetricKey, uint32_t> key_index;
  for (const plix::Metric* m : *list->metrics()) {
    BatchRecord& r = out.emplace_back();
    auto fail = [&](std::string why) {
      batch.errors.push_back(std::move(why));
      r.error = static_cast<uint32_t>(batch.errors.size());
    };
    r.account_id = m->account_id();
    r.ms = static_cast<int64_t>(m->timestamp());
    const plix::MetricValue* v = m->value();
    const bool named = m->check_uuid() && v && v->name() && v->name()->size() > 0;
    const bool same = named && keyed && SameNaming(keyed, m);
    auto uuid = same                ? std::optional<std::string>(std::string())
                : m->check_uuid() ? CanonicalUUID(m->check_uuid()->string_view())
                                  : std::nullopt;
    if (!uuid) {
      fail("missing or invalid check UUID");
    } else if (!v || !v->name() || v->name()->size() == 0) {
      fail("missing metric name");
    } else if (m->timestamp() > static_cast<uint64_t>(INT64_MAX)) {
      fail("timestamp out of range");
    } else {
      if (same) {
        r.key = key_of_keyed;
      } else {
        MetricKey key{std::move(*uuid), FullName(v)};
        auto [it, added] = key_index.try_emplace(key, static_cast<uint32_t>(batch.keys.size()));
        if (added) batch.keys.push_back(std::move(key));
        r.key = it->second;
        keyed = m;
        key_of_keyed = r.key;
      }
      const plix::MetricValueUnion type = v->value_type();
      const bool absent_kind = type == plix::MetricValueUnion_AbsentNumericValue ||
                               type == plix::MetricValueUnion_AbsentStringValue ||
                               type == plix::MetricValueUnion_AbsentHistogramValue;
      auto number = [&](double x) {
        r.has_value = true;
        r.number = x;
      };
      if (type == plix::MetricValueUnion_NONE) {
        fail("no value");
      } else if (!v->value() && !absent_kind) {
        fail("value table missing");
      } else switch (type) {
        case plix::MetricValueUnion_IntValue: number(v->value_as_IntValue()->value()); break;
        case plix::MetricValueUnion_UintValue: number(v->value_as_UintValue()->value()); break;
        case plix::MetricValueUnion_LongValue: number(static_cast<double>(v->value_as_LongValue()->value())); break;
        case plix::MetricValueUnion_UlongValue: number(static_cast<double>(v->value_as_UlongValue()->value())); break;
        case plix::MetricValueUnion_DoubleValue: number(v->value_as_DoubleValue()->value()); break;
        case plix::MetricValueUnion_AbsentNumericValue: break;
        case plix::MetricValueUnion_StringValue: {
          r.kind = BatchRecord::Kind::kText;
          const auto* s = v->value_as_StringValue()->value();
          // The text reply carries a value length of 15 bits.
          if (s && s->size() > 0x7FFF) {
            fail("text value longer than 32767 bytes");
            break;
          }
          r.has_value = true;
          r.payload = static_cast<uint32_t>(batch.texts.size());
          batch.texts.push_back(s ? s->str() : std::string());
          break;
        }
        case plix::MetricValueUnion_AbsentStringValue: r.kind = BatchRecord::Kind::kText; break;
        case plix::MetricValueUnion_Histogram: {
          r.kind = BatchRecord::Kind::kHistogram;
          HistogramSample h;
          if (const auto* buckets = v->value_as_Histogram()->buckets()) {
            for (const plix::HistogramBucket* b : *buckets) h.push_back(HistogramBucket{b->val(), b->exp(), b->count()});
          }
          r.has_value = true;
          r.payload = static_cast<uint32_t>(batch.histograms.size());
          batch.histograms.push_back(std::move(h));
          break;
        }
        case plix::MetricValueUnion_AbsentHistogramValue: r.kind = BatchRecord::Kind::kHistogram; break;
        default: fail(fmt::format("value of unknown type {}", static_cast<int>(v->value_type()))); break;
      }
    }
  }
  return batch;
}

}  // namespace sim
