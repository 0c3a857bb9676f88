// Reading a posted metric batch: a check for buffers from outside and views
// that walk it by index. The views read through flatc's generated readers;
// nothing outside wire/ touches those.
//
// A buffer from outside must pass CheckMetricListBuffer first. Absent scalar
// fields read as 0, absent texts as empty, absent lists as length 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/buffer.h"
#include "wire/plix.h"
#include "wire/plix_fbs.h"

namespace wire::plix {

namespace fb = ::plix;

// Length, identifier "VEML" and flatc's verifier.
BufferCheck CheckMetricListBuffer(std::string_view bytes);

class MetricValue {
 public:
  bool HasName() const { return t_->name() != nullptr; }
  std::string_view Name() const { return t_->name() ? t_->name()->string_view() : std::string_view(); }
  uint64_t Timestamp() const { return t_->timestamp(); }
  uint8_t ValueType() const { return static_cast<uint8_t>(t_->value_type()); }
  // Whether the value's member table is stored.
  bool HasValue() const { return t_->value() != nullptr; }
  // The value by its type: a member table that is missing reads as one with
  // default fields (an absent text as empty, absent buckets as none); a type
  // without a member (0, above 10) holds no member.
  MetricValueUnionT Value() const;
  int16_t Generation() const { return t_->generation(); }
  size_t StreamTagsLength() const { return t_->stream_tags() ? t_->stream_tags()->size() : 0; }
  // The j-th stream tag; j must be below StreamTagsLength().
  std::string_view StreamTags(size_t j) const {
    return t_->stream_tags()->Get(static_cast<flatbuffers::uoffset_t>(j))->string_view();
  }

 private:
  friend class Metric;
  const fb::MetricValue* t_ = nullptr;
};

class Metric {
 public:
  uint64_t Timestamp() const { return t_->timestamp(); }
  bool HasCheckName() const { return t_->check_name() != nullptr; }
  std::string_view CheckName() const { return t_->check_name() ? t_->check_name()->string_view() : std::string_view(); }
  bool HasCheckUuid() const { return t_->check_uuid() != nullptr; }
  std::string_view CheckUuid() const { return t_->check_uuid() ? t_->check_uuid()->string_view() : std::string_view(); }
  int32_t AccountId() const { return t_->account_id(); }
  // Points `out` at the metric's value; false when it has none.
  bool Value(MetricValue& out) const {
    if (t_->value() == nullptr) return false;
    out.t_ = t_->value();
    return true;
  }

 private:
  friend class MetricList;
  const fb::Metric* t_ = nullptr;
};

class MetricList {
 public:
  bool HasMetrics() const { return t_->metrics() != nullptr; }
  size_t MetricsLength() const { return t_->metrics() ? t_->metrics()->size() : 0; }
  // Points `out` at the j-th metric; false (`out` unchanged) past the end.
  bool Metrics(Metric& out, size_t j) const {
    if (j >= MetricsLength()) return false;
    out.t_ = t_->metrics()->Get(static_cast<flatbuffers::uoffset_t>(j));
    return true;
  }

 private:
  friend MetricList GetRootAsMetricList(std::string_view bytes);
  const fb::MetricList* t_ = nullptr;
};

// The root table of a buffer. The file identifier is not checked.
inline MetricList GetRootAsMetricList(std::string_view bytes) {
  MetricList root;
  root.t_ = flatbuffers::GetRoot<fb::MetricList>(bytes.data());
  return root;
}

}  // namespace wire::plix
