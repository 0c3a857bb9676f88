// What the hand-written packers of both formats have in common: slot
// positions, reference fields, lists of tables, single-scalar tables and the
// union member check.
#pragma once

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace wire {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::uoffset_t;

// Vtable position of slot n.
constexpr flatbuffers::voffset_t Slot(int n) { return static_cast<flatbuffers::voffset_t>(4 + 2 * n); }

// A reference field; offset 0 (nothing written) leaves the slot out.
inline void AddRef(FlatBufferBuilder& b, int slot, uoffset_t off) {
  b.AddOffset(Slot(slot), flatbuffers::Offset<void>(off));
}

// The vector of already written offsets, in list order.
inline uoffset_t OffsetVector(FlatBufferBuilder& b, const std::vector<flatbuffers::Offset<void>>& offs) {
  return b.CreateVector(offs.data(), offs.size()).o;
}

// Packs every element in list order, then writes the vector of their offsets.
// A list that is std::nullopt writes nothing and returns 0.
template <typename T, typename Pack>
uoffset_t PackList(FlatBufferBuilder& b, const std::optional<std::vector<T>>& list, Pack pack) {
  if (!list) return 0;
  std::vector<flatbuffers::Offset<void>> offs;
  offs.reserve(list->size());
  for (const T& e : *list) offs.emplace_back(pack(b, &e));
  return OffsetVector(b, offs);
}

// A scalar field left out only when its bits are those of the default 0, so
// that -0.0 and every NaN payload read back exactly (a plain comparison with
// the default would drop -0.0 and turn it into +0.0).
template <typename V>
void AddScalar(FlatBufferBuilder& b, int slot, V v) {
  if constexpr (std::is_floating_point_v<V>) {
    using Bits = std::conditional_t<sizeof(V) == 8, uint64_t, uint32_t>;
    if (std::bit_cast<Bits>(v) != 0) {
      b.AddElement<V>(Slot(slot), v);
      return;
    }
  }
  b.AddElement<V>(Slot(slot), v, V{});
}

// A table whose only field is one scalar in slot 0.
template <typename V>
uoffset_t ScalarValuePack(FlatBufferBuilder& b, V v, uoffset_t (*end)(FlatBufferBuilder&, uoffset_t)) {
  uoffset_t start = b.StartTable();
  AddScalar<V>(b, 0, v);
  return end(b, start);
}

[[noreturn]] inline void UnionMismatch(const char* what, unsigned type) {
  std::fprintf(stderr, "%s does not match its type %u\n", what, type);
  std::abort();
}

// The member record a union's Type names; a record of another kind is a
// programming error and stops the program.
template <typename T, typename Union>
const T* Member(const Union& u, const char* what) {
  const T* m = std::get_if<T>(&u.Value);
  if (m == nullptr) UnionMismatch(what, u.Type);
  return m;
}

}  // namespace wire
