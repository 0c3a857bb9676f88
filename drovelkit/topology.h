// Cluster topology and placement: the topology document, its hash, the ring
// of weighted slots and the search for the nodes that own a key. Usable on its
// own (the substitute cluster places metrics with it too).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.h"
#include "drovelkit/inline_string.h"

namespace drovelkit {

// Side of a two-sided cluster.
using TopoSide = uint8_t;
inline constexpr TopoSide TopoSideNone = 0;
inline constexpr TopoSide TopoSideA = 1;
inline constexpr TopoSide TopoSideB = 2;

// Reads a "side" attribute: "a"/"A" is side a, "b"/"B" side b, anything else
// no side. Never fails.
TopoSide ParseTopoSide(std::string_view value);

struct TopologyNode {
  InlineString XMLName = "node";
  InlineString ID;
  InlineString Address;
  uint16_t Port = 0;
  uint16_t APIPort = 0;
  uint16_t Weight = 0;
  TopoSide Side = TopoSideNone;
  uint8_t WriteCopies = 0;

  bool operator==(const TopologyNode&) const = default;
};

using RingLocation = std::array<uint8_t, 32>;

struct topologyNodeSlot {
  RingLocation Location{};
  const TopologyNode* Node = nullptr;  // entry of the same topology's Nodes
  uint16_t Idx = 0;
};

class Topology {
 public:
  Topology() = default;
  // Slots point into Nodes; copies rebuild those references.
  Topology(const Topology& o);
  Topology& operator=(const Topology& o);
  Topology(Topology&&) noexcept = default;
  Topology& operator=(Topology&&) noexcept = default;

  std::string XMLName = "nodes";
  uint8_t OldWriteCopies = 0;
  uint8_t WriteCopies = 0;
  std::string Hash;
  std::vector<TopologyNode> Nodes;

  // Fills a topology from a parsed "nodes" element (not compiled).
  static base::Result<Topology> FromXML(pugi::xml_node root);
  // Decodes a topology document (not compiled); errors read
  // "failed to decode XML: %w".
  static base::Result<Topology> Decode(const std::string& xml);
  // Decodes and compiles a topology document.
  static base::Result<Topology> Parse(const std::string& xml);
  // The document form: a "nodes" element with one "node" per entry.
  std::string ToXML() const;

  // Copy-count default: WriteCopies takes OldWriteCopies when 0, then both
  // hold the same value.
  void applyCopyDefault();

  // Applies the copy-count default, computes the hash (checked against a
  // preset Hash: "bad topology hash"), builds and sorts the ring.
  base::Result<void> compile();

  bool useSide() const { return useSide_; }
  const std::vector<topologyNodeSlot>& ring() const { return ring_; }

  // Up to n distinct owners of the placement key s.
  base::Result<std::vector<TopologyNode>> FindN(std::string_view s, int n) const;
  // FindN of the metric's key with n = WriteCopies.
  base::Result<std::vector<TopologyNode>> FindMetric(std::string_view uuid, std::string_view metric) const;
  base::Result<std::vector<std::string>> FindMetricNodeIDs(std::string_view uuid, std::string_view metric) const;

  // The ring as a sortable sequence.
  size_t Len() const { return ring_.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);

  // Index of a slot at `location` (or -1) and of the first slot after it,
  // wrapping to 0.
  std::pair<int64_t, int64_t> binSearchNext(const RingLocation& location) const;
  const TopologyNode* findNext(const RingLocation& location, const std::vector<TopologyNode>& found) const;
  static bool nodeListContains(const std::vector<TopologyNode>& found, const TopologyNode& node);

 private:
  // What the search reads, built from the ring.
  struct SearchIndex {
    // One entry per slot, in ring order: the leading bits of its location
    // (big-endian) above the index of its node in Nodes, which takes the low
    // `nodeBits` bits; then `window` entries of all ones. The search probes
    // this compact array and reads a whole location only when the leading
    // bits tie.
    std::vector<uint64_t> entry;
    int nodeBits = 1;
    uint64_t nodeMask = 1;
    // owner[n] is the first entry of Nodes with the ID of entry n: it stands
    // for all of them when the search records the owners it has found.
    std::vector<uint32_t> owner;
    // bucket[b] is the first slot whose location has `b` or more in its top
    // `bucketBits` bits, so a search starts right next to its answer.
    std::vector<uint32_t> bucket;
    int bucketBits = 0;
    // Entries examined from a bucket's start: at least the largest bucket
    // (4, 8 or 16), or 0 when buckets are larger and are binary-searched.
    uint32_t window = 0;
  };

  void rebindSlots(const Topology& from);
  void rebuildIndex();
  // The first slot whose location is not less than `location` with its
  // first byte taken exclusive-or `flip` (whose first 8 bytes, big-endian,
  // are `key`), or Len() when there is none.
  size_t lowerBound(const RingLocation& location, uint8_t flip, uint64_t key) const;
  // The first slot, scanning circularly from `start`, on the side of `key`
  // (when sides are in use) whose node index `skip` does not reject, or -1.
  template <typename Skip>
  int64_t scanFrom(size_t start, uint64_t key, Skip skip) const;
  base::Result<std::vector<TopologyNode>> findN(const void* key, size_t size, int n) const;

  bool useSide_ = false;
  std::vector<topologyNodeSlot> ring_;
  SearchIndex index_;
};

// The placement key of a metric: lower-cased check UUID, "-", metric name.
std::string metricPlacementKey(std::string_view uuid, std::string_view metric);

// The bytes hashed for a topology (exposed for checking the format).
std::string topologyHashInput(const Topology& t, bool useSide);

}  // namespace drovelkit
