#include "sim/batch.h"

#include <flatbuffers/flatbuffers.h>

#include "wire/plix_fbs.h"
#include "sim/codec.h"

namespace sim {

base::Result<std::vector<BatchRecord>> DecodeMetricBatch(std::string_view bytes) {
  if (bytes.size() < 8 || !flatbuffers::BufferHasIdentifier(bytes.data(), plix::MetricListIdentifier())) {
    return base::Failf("invalid metric batch: no \"VEML\" identifier");
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!plix::VerifyMetricListBuffer(verifier)) return base::Failf("invalid metric batch: the buffer does not verify");
  const plix::MetricList* list = plix::GetMetricList(bytes.data());
  std::vector<BatchRecord> out;
  if (!list->metrics()) return out;
  out.reserve(list->metrics()->size());
  for (const plix::Metric* m : *list->metrics()) {
    BatchRecord r;
    r.account_id = m->account_id();
    r.ms = static_cast<int64_t>(m->timestamp());
    auto uuid = m->check_uuid() ? CanonicalUUID(m->check_uuid()->string_view()) : std::nullopt;
    const plix::MetricValue* v = m->value();
    if (!uuid) {
      r.error = "missing or invalid check UUID";
    } else if (!v || !v->name() || v->name()->size() == 0) {
      r.error = "missing metric name";
    } else if (m->timestamp() > static_cast<uint64_t>(INT64_MAX)) {
      r.error = "timestamp out of range";
    } else {
      r.key.uuid = *uuid;
      r.key.name = v->name()->str();
      if (v->stream_tags() && v->stream_tags()->size() > 0) {
        r.key.name += "|ST[";
        bool first = true;
        for (const flatbuffers::String* t : *v->stream_tags()) {
          if (!first) r.key.name += ',';
          first = false;
          r.key.name += t->str();
        }
        r.key.name += ']';
      }
      const plix::MetricValueUnion type = v->value_type();
      const bool absent_kind = type == plix::MetricValueUnion_AbsentNumericValue ||
                               type == plix::MetricValueUnion_AbsentStringValue ||
                               type == plix::MetricValueUnion_AbsentHistogramValue;
      if (type == plix::MetricValueUnion_NONE) {
        r.error = "no value";
      } else if (!v->value() && !absent_kind) {
        r.error = "value table missing";
      } else switch (type) {
        case plix::MetricValueUnion_IntValue: r.number = v->value_as_IntValue()->value(); break;
        case plix::MetricValueUnion_UintValue: r.number = v->value_as_UintValue()->value(); break;
        case plix::MetricValueUnion_LongValue: r.number = static_cast<double>(v->value_as_LongValue()->value()); break;
        case plix::MetricValueUnion_UlongValue: r.number = static_cast<double>(v->value_as_UlongValue()->value()); break;
        case plix::MetricValueUnion_DoubleValue: r.number = v->value_as_DoubleValue()->value(); break;
        case plix::MetricValueUnion_AbsentNumericValue: break;
        case plix::MetricValueUnion_StringValue: {
          r.kind = BatchRecord::Kind::kText;
          const auto* s = v->value_as_StringValue()->value();
          r.text = s ? s->str() : std::string();
          // The text reply carries a value length of 15 bits.
          if (r.text->size() > 0x7FFF) r.error = "text value longer than 32767 bytes";
          break;
        }
        case plix::MetricValueUnion_AbsentStringValue: r.kind = BatchRecord::Kind::kText; break;
        case plix::MetricValueUnion_Histogram: {
          r.kind = BatchRecord::Kind::kHistogram;
          HistogramSample h;
          if (const auto* buckets = v->value_as_Histogram()->buckets()) {
            for (const plix::HistogramBucket* b : *buckets) h.push_back(HistogramBucket{b->val(), b->exp(), b->count()});
          }
          r.histogram = std::move(h);
          break;
        }
        case plix::MetricValueUnion_AbsentHistogramValue: r.kind = BatchRecord::Kind::kHistogram; break;
        default: r.error = fmt::format("value of unknown type {}", static_cast<int>(v->value_type())); break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sim
