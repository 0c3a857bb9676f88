// Reading a finished rollup merge buffer: a check for buffers from outside,
// views that walk it by index, the records it holds, and the one change made
// where the bytes lie (the account). The views read through flatc's generated
// readers; nothing outside wire/ touches those.
//
// A buffer from outside must pass CheckNNTMergeBuffer first. Absent scalar
// fields read as 0, absent texts as empty, absent lists as length 0.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "wire/buffer.h"
#include "wire/nntbs_fbs.h"
#include "wire/nntbs_merge.h"

namespace wire::nntbs {

namespace fb = ::nntbs;

// Length, identifier "VENN" and flatc's verifier: every offset, table, vector
// and string lies inside the bytes, so any walk of the buffer stays in bounds.
BufferCheck CheckNNTMergeBuffer(std::string_view bytes);

// Whether `size` bytes at `data` hold a well-formed NNTMerge buffer, the
// identifier not required.
bool VerifyNNTMergeBuffer(const uint8_t* data, size_t size);

namespace detail {
template <typename V>
size_t Length(const V* v) {
  return v ? v->size() : 0;
}
inline std::string_view Text(const flatbuffers::String* s) { return s ? s->string_view() : std::string_view(); }
}  // namespace detail

class NNTDatum {
 public:
  bool Zero() const { return t_->zero(); }
  uint32_t Count() const { return t_->count(); }
  float Stddev() const { return t_->stddev(); }
  uint8_t ValueType() const { return static_cast<uint8_t>(t_->value_type()); }
  // Whether the value's member table is stored.
  bool HasValue() const { return t_->value() != nullptr; }
  // The value by its type: a member table that is missing reads as one with
  // default fields; a type without a member (0, above 7) holds no member.
  NumericValueT Value() const;
  float Derivative() const { return t_->derivative(); }
  float DerivativeStddev() const { return t_->derivative_stddev(); }
  float Counter() const { return t_->counter(); }
  float CounterStddev() const { return t_->counter_stddev(); }

 private:
  friend class NNTBlock;
  const fb::NNTDatum* t_ = nullptr;
};

class NNTBlock {
 public:
  int8_t Type() const { return static_cast<int8_t>(t_->type()); }
  uint32_t Crc() const { return t_->crc(); }
  uint32_t Version() const { return t_->version(); }
  uint64_t BlockFloor() const { return t_->block_floor(); }
  uint64_t CreationUs() const { return t_->creation_us(); }
  bool HasData() const { return t_->data() != nullptr; }
  size_t DataLength() const { return detail::Length(t_->data()); }
  // Points `out` at the j-th datum; false (`out` unchanged) past the end.
  bool Data(NNTDatum& out, size_t j) const {
    if (j >= DataLength()) return false;
    out.t_ = t_->data()->Get(static_cast<flatbuffers::uoffset_t>(j));
    return true;
  }

 private:
  friend class NNT;
  const fb::NNTBlock* t_ = nullptr;
};

class NNT {
 public:
  uint64_t Epoch() const { return t_ ? t_->epoch() : 0; }
  uint64_t Apocalypse() const { return t_ ? t_->apocalypse() : 0; }
  uint32_t Period() const { return t_ ? t_->period() : 0; }
  bool HasBlocks() const { return t_ && t_->blocks() != nullptr; }
  size_t BlocksLength() const { return t_ ? detail::Length(t_->blocks()) : 0; }
  bool Blocks(NNTBlock& out, size_t j) const {
    if (j >= BlocksLength()) return false;
    out.t_ = t_->blocks()->Get(static_cast<flatbuffers::uoffset_t>(j));
    return true;
  }

 private:
  friend class NNTMergeOp;
  const fb::NNT* t_ = nullptr;
};

class MetricLocator {
 public:
  // The stored bytes of the check UUID; empty when absent.
  bool HasCheckUuid() const { return t_->check_uuid() != nullptr; }
  std::span<const uint8_t> CheckUuid() const {
    const auto* v = t_->check_uuid();
    return v ? std::span<const uint8_t>(v->data(), v->size()) : std::span<const uint8_t>();
  }
  bool HasMetricName() const { return t_->metric_name() != nullptr; }
  std::string_view MetricName() const { return detail::Text(t_->metric_name()); }
  size_t StreamTagsLength() const { return detail::Length(t_->stream_tags()); }
  // The j-th stream tag; j must be below StreamTagsLength().
  std::string_view StreamTags(size_t j) const {
    return t_->stream_tags()->Get(static_cast<flatbuffers::uoffset_t>(j))->string_view();
  }

 private:
  friend class MetricInfo;
  const fb::MetricLocator* t_ = nullptr;
};

class MetricInfo {
 public:
  // Points `out` at the metric's locator; false when it has none.
  bool Locator(MetricLocator& out) const {
    if (t_->metric_locator() == nullptr) return false;
    out.t_ = t_->metric_locator();
    return true;
  }
  int32_t AccountId() const { return t_->account_id(); }
  std::string_view CheckName() const { return detail::Text(t_->check_name()); }
  int32_t CheckCategory() const { return t_->check_category(); }

 private:
  friend class NNTMergeOp;
  const fb::MetricInfo* t_ = nullptr;
};

class NNTMergeOp {
 public:
  // Points `out` at the op's metric; false when it names none.
  bool Metric(MetricInfo& out) const {
    if (t_ == nullptr || t_->metric() == nullptr) return false;
    out.t_ = t_->metric();
    return true;
  }
  // Points `out` at the j-th NNT. False (and `out` unchanged) when the list
  // is absent or j is not below its length.
  bool Nnt(NNT& out, size_t j) const {
    if (j >= NntLength()) return false;
    out.t_ = t_->nnt()->Get(static_cast<flatbuffers::uoffset_t>(j));
    return true;
  }
  size_t NntLength() const { return t_ ? detail::Length(t_->nnt()) : 0; }

 private:
  friend class NNTMerge;
  const fb::NNTMergeOp* t_ = nullptr;
};

class NNTMerge {
 public:
  // Points `out` at the j-th op. False (and `out` unchanged) when the list is
  // absent or j is not below its length.
  bool Ops(NNTMergeOp& out, size_t j) const {
    if (j >= OpsLength()) return false;
    out.t_ = t_->ops()->Get(static_cast<flatbuffers::uoffset_t>(j));
    return true;
  }
  size_t OpsLength() const { return t_ ? detail::Length(t_->ops()) : 0; }

 private:
  friend NNTMerge GetRootAsNNTMerge(const uint8_t* buf, size_t offset);
  const fb::NNTMerge* t_ = nullptr;
};

// The root table of the buffer at `buf` + `offset`. The file identifier is
// not checked.
inline NNTMerge GetRootAsNNTMerge(const uint8_t* buf, size_t offset) {
  NNTMerge root;
  root.t_ = flatbuffers::GetRoot<fb::NNTMerge>(buf + offset);
  return root;
}
inline NNTMerge GetRootAsNNTMerge(std::string_view bytes) {
  return GetRootAsNNTMerge(reinterpret_cast<const uint8_t*>(bytes.data()), 0);
}

// Calls f(nnt, block) for every block of every NNT of every op, in order.
template <typename F>
void ForEachBlock(const NNTMerge& root, F&& f) {
  NNTMergeOp op;
  for (size_t i = 0; root.Ops(op, i); ++i) {
    NNT nnt;
    for (size_t j = 0; op.Nnt(nnt, j); ++j) {
      NNTBlock block;
      for (size_t k = 0; nnt.Blocks(block, k); ++k) f(nnt, block);
    }
  }
}

// The records of a checked buffer, for encoding it again: absent texts read
// as empty, absent lists stay absent, an unknown value member keeps only its
// type number.
NNTMergeT UnpackNNTMerge(std::string_view bytes);

// Writes `account` over the account of every op's metric where the buffer
// stores one. False when some metric left the field out (account 0 is not
// stored) and needs another: such a buffer must be encoded again. The buffer
// must have been checked.
bool SetNNTMergeAccountInPlace(uint8_t* buf, int32_t account);

}  // namespace wire::nntbs
