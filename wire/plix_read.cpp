/*
 * Verifies a received batch and copies a metric's union value out of it into a record. Value()
 * follows the buffer's offsets without bounds checks, so it relies on the check having passed. Its
 * strings and buckets are copies, so the record may outlive the buffer, unlike the string views
 * the other accessors return.
 */
#include "wire/plix_read.h"

namespace wire::plix {

BufferCheck CheckMetricListBuffer(std::string_view bytes) {
  return CheckBuffer(bytes, metricListFileIdentifier,
                     [](flatbuffers::Verifier& v) { return fb::VerifyMetricListBuffer(v); });
}

namespace {

// A null table leaves T at its default, so Value still holds the kind that Type names.
template <typename T>
T ScalarMember(const auto* table) {
  T out;
  if (table) out.Value = table->value();
  return out;
}

}  // namespace

MetricValueUnionT MetricValue::Value() const {
  MetricValueUnionT u;
  // Numbers without a case are kept: type 12 gives Type 12 and an empty Value.
  u.Type = static_cast<MetricValueUnion>(t_->value_type());
  switch (u.Type) {
    case MetricValueUnionIntValue:
      u.Value = ScalarMember<IntValueT>(t_->value_as_IntValue());
      break;
    case MetricValueUnionUintValue:
      u.Value = ScalarMember<UintValueT>(t_->value_as_UintValue());
      break;
    case MetricValueUnionLongValue:
      u.Value = ScalarMember<LongValueT>(t_->value_as_LongValue());
      break;
    case MetricValueUnionUlongValue:
      u.Value = ScalarMember<UlongValueT>(t_->value_as_UlongValue());
      break;
    case MetricValueUnionDoubleValue:
      u.Value = ScalarMember<DoubleValueT>(t_->value_as_DoubleValue());
      break;
    case MetricValueUnionStringValue: {
      StringValueT s;
      if (const auto* m = t_->value_as_StringValue(); m && m->value()) s.Value = m->value()->str();
      u.Value = std::move(s);
      break;
    }
    case MetricValueUnionHistogram: {
      HistogramT h;
      if (const auto* m = t_->value_as_Histogram()) {
        h.Cumulative = m->cumulative();
        if (const auto* buckets = m->buckets()) {
          // Created before the loop so that a stored vector of length 0 becomes an empty list,
          // while an absent one stays std::nullopt.
          h.Buckets.emplace();
          h.Buckets->reserve(buckets->size());
          for (const fb::HistogramBucket* b : *buckets) h.Buckets->push_back({b->val(), b->exp(), b->count()});
        }
      }
      u.Value = std::move(h);
      break;
    }
    case MetricValueUnionAbsentNumericValue:
      u.Value = AbsentNumericValueT{};
      break;
    case MetricValueUnionAbsentStringValue:
      u.Value = AbsentStringValueT{};
      break;
    case MetricValueUnionAbsentHistogramValue:
      u.Value = AbsentHistogramValueT{};
      break;
    default:
      break;
  }
  return u;
}

}  // namespace wire::plix
