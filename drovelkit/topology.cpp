/*
 * Turns a topology XML document into a sorted ring of weighted hash slots and looks up the nodes
 * that own a placement key on it. Decoding fills Nodes and the copy counts; compile then settles
 * the copy count, sets or checks the hash, creates one slot per unit of weight and sorts the ring,
 * and rebuildIndex condenses the result into packed integers. Look-ups hash the key, find a start
 * through lowerBound and walk the packed entries with scanFrom, so they need a compiled topology.
 * Slots point into Nodes and the index holds positions in it, so a change to Nodes calls for a new
 * compile.
 */
#include "drovelkit/topology.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "drovelkit/xml.h"

namespace drovelkit {

namespace {

void putBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// SHA-256 through a digest fetched once and a context kept per thread: the
// one-shot call looks the algorithm up again every time, which costs more than
// hashing a placement key.
bool sha256(const void* data, size_t n, uint8_t* out) {
  // Initialised once per process: if the fetch fails, md stays null and later calls return false
  // too.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  // Initialising again resets the kept context, so nothing carries over from the previous digest.
  // `out` must have room for 32 bytes.
  return md != nullptr && ctx.p != nullptr && EVP_DigestInit_ex2(ctx.p, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.p, data, n) == 1 && EVP_DigestFinal_ex(ctx.p, out, nullptr) == 1;
}

base::Error digestError() {
  // Takes the oldest entry off this thread's OpenSSL error queue; with an empty queue the preset
  // text in `buf` is used.
  unsigned long code = ERR_get_error();
  char buf[256] = "digest failed";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Error::Wrap("unable to write hash: ", base::Error(buf));
}

int compareLocation(const RingLocation& a, const RingLocation& b) { return std::memcmp(a.data(), b.data(), a.size()); }

// Compares `a` with `b` whose first byte is taken exclusive-or `flip`.
int compareLocation(const RingLocation& a, const RingLocation& b, uint8_t flip) {
  // Only the first byte can differ through `flip`, so it is compared by itself and the other 31
  // bytes with memcmp. With flip 0x80, a first byte of 0x12 in `b` counts as 0x92.
  const int first = static_cast<int>(a[0]) - static_cast<int>(b[0] ^ flip);
  return first != 0 ? first : std::memcmp(a.data() + 1, b.data() + 1, a.size() - 1);
}

// The first 8 bytes of a location, big-endian.
uint64_t locationPrefix(const RingLocation& l) {
  uint64_t v;
  std::memcpy(&v, l.data(), sizeof v);
  // Big-endian order makes comparing two prefixes as integers agree with memcmp on the same 8
  // bytes, which the packed index relies on.
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}

// The side is the top bit of a location, so the prefixes tell it.
constexpr uint64_t kSideBit = uint64_t{1} << 63;

// An unsigned decimal attribute of at most `maxValue`; absent or empty is 0.
template <typename T>
base::Result<T> uintAttr(const pugi::xml_node& n, const char* name) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return T{0};
  std::string_view v = a.value();
  while (!v.empty() && std::strchr(" \t\r\n", v.front()) != nullptr) v.remove_prefix(1);
  while (!v.empty() && std::strchr(" \t\r\n", v.back()) != nullptr) v.remove_suffix(1);
  if (v.empty()) return T{0};
  uint64_t x = 0;
  for (char c : v) {
    // Signs and inner blanks are rejected here too, so "-1" and "1 2" are errors.
    if (c < '0' || c > '9') return base::Failf("invalid value \"{}\" for attribute {}", a.value(), name);
    x = x * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `x` within T's range before the next multiplication, so the
    // 64-bit value can't overflow however long the text is. For uint8_t, "300" goes 3, 30, 300 and
    // fails at 300 > 255.
    if (x > std::numeric_limits<T>::max()) {
      return base::Failf("value \"{}\" for attribute {} out of range", a.value(), name);
    }
  }
  return static_cast<T>(x);
}

}  // namespace

TopoSide ParseTopoSide(std::string_view value) {
  // Blanks are not trimmed here, unlike in uintAttr: " a" has two characters and gives no side.
  if (value.size() != 1) return TopoSideNone;
  char c = value[0];
  if (c == 'a' || c == 'A') return TopoSideA;
  if (c == 'b' || c == 'B') return TopoSideB;
  return TopoSideNone;
}

namespace {

// Lower-cases the ASCII letters among 8 bytes: a byte gains 0x20 when it lies
// in 'A'..'Z'; bytes of 0x80 and above stay as they are.
uint64_t lowerASCII8(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t high = 0x8080808080808080;
  // Clearing the top bits leaves bytes of at most 0x7F; the larger addend is 0x3F, so a sum
  // reaches at most 0xBE and stays in its byte.
  const uint64_t low7 = x & ~high;
  const uint64_t atLeastA = low7 + (0x80 - 'A') * ones;  // no carry leaves a byte
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * ones;
  // A byte's top bit survives when it is at least 'A', not above 'Z' and below 0x80; shifted right
  // by 2 it becomes 0x20. For 'A' (0x41) the sums are 0x80 and 0x66, so the bit survives and gives
  // 0x61. For '[' (0x5B) the second sum is 0x80, which cancels it. Without ~x, 0xC1 would pass as
  // 0x41.
  return x | ((atLeastA & ~aboveZ & ~x & high) >> 2);
}

// Writes the placement key into `out`, which holds uuid.size() + 1 +
// metric.size() bytes. The UUID is lower-cased eight bytes at a time, the
// last eight overlapping the ones before (lower-casing twice changes
// nothing).
void buildPlacementKey(char* out, std::string_view uuid, std::string_view metric) {
  const size_t n = uuid.size();
  if (n >= 8) {
    uint64_t x;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, uuid.data() + i, 8);
      x = lowerASCII8(x);
      std::memcpy(out + i, &x, 8);
    }
    // Covers the tail that the loop leaves when n is not a multiple of 8. With n = 36 the loop
    // writes bytes 0 to 31 and this step bytes 28 to 35. It needs n >= 8, hence the byte-wise
    // branch for shorter input.
    std::memcpy(&x, uuid.data() + n - 8, 8);
    x = lowerASCII8(x);
    std::memcpy(out + n - 8, &x, 8);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const char c = uuid[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  out[n] = '-';
  // The metric name is copied unchanged, so its case affects placement while the UUID's does not.
  std::memcpy(out + n + 1, metric.data(), metric.size());
}

}  // namespace

std::string metricPlacementKey(std::string_view uuid, std::string_view metric) {
  std::string key(uuid.size() + 1 + metric.size(), '\0');
  // Shares the builder with FindMetric, so this key has the same bytes as the one hashed for a
  // look-up.
  buildPlacementKey(key.data(), uuid, metric);
  return key;
}

// ---------------------------------------------------------------------------
// Copies

Topology::Topology(const Topology& o)
    : XMLName(o.XMLName),
      OldWriteCopies(o.OldWriteCopies),
      WriteCopies(o.WriteCopies),
      Hash(o.Hash),
      Nodes(o.Nodes),
      useSide_(o.useSide_),
      ring_(o.ring_),
      index_(o.index_) {
  // The copied slots still point into o.Nodes here. The index needs no such step, since it stores
  // positions rather than pointers.
  rebindSlots(o);
}

Topology& Topology::operator=(const Topology& o) {
  if (this == &o) return *this;
  XMLName = o.XMLName;
  OldWriteCopies = o.OldWriteCopies;
  WriteCopies = o.WriteCopies;
  Hash = o.Hash;
  Nodes = o.Nodes;
  useSide_ = o.useSide_;
  ring_ = o.ring_;
  index_ = o.index_;
  rebindSlots(o);
  return *this;
}

// Turns each pointer into its position in from.Nodes and then into the entry at that position in
// this object's Nodes. It must run after Nodes and ring_ have been copied and while `from` still
// holds the array the slots point into.
void Topology::rebindSlots(const Topology& from) {
  for (topologyNodeSlot& s : ring_) {
    if (s.Node != nullptr) s.Node = &Nodes[static_cast<size_t>(s.Node - from.Nodes.data())];
  }
}

// ---------------------------------------------------------------------------
// Document

base::Result<Topology> Topology::FromXML(pugi::xml_node root) {
  if (std::string_view(root.name()) != "nodes") {
    return base::Failf("expected element type <nodes> but have <{}>", root.name());
  }
  Topology t;
  auto n = uintAttr<uint8_t>(root, "n");
  if (!n) return base::Fail(n.error());
  auto wc = uintAttr<uint8_t>(root, "write_copies");
  if (!wc) return base::Fail(wc.error());
  // Both counts are kept as read; they are merged later, in applyCopyDefault.
  t.OldWriteCopies = *n;
  t.WriteCopies = *wc;
  for (pugi::xml_node e : root.children("node")) {
    TopologyNode node;
    // A missing attribute reads as an empty string in pugixml, so a node without an id or address
    // is accepted with that field empty.
    node.ID = e.attribute("id").value();
    node.Address = e.attribute("address").value();
    auto port = uintAttr<uint16_t>(e, "port");
    if (!port) return base::Fail(port.error());
    auto apiport = uintAttr<uint16_t>(e, "apiport");
    if (!apiport) return base::Fail(apiport.error());
    auto weight = uintAttr<uint16_t>(e, "weight");
    if (!weight) return base::Fail(weight.error());
    node.Port = *port;
    node.APIPort = *apiport;
    node.Weight = *weight;
    node.Side = ParseTopoSide(e.attribute("side").value());
    t.Nodes.push_back(std::move(node));
  }
  return t;
}

base::Result<Topology> Topology::Decode(const std::string& xml) {
  Topology out;
  // The callback returns no value, so the topology leaves it through `out`, which is returned only
  // if decoding succeeded.
  auto r = decodeXML(&xml, [&](pugi::xml_node root) -> base::Result<void> {
    auto t = FromXML(root);
    if (!t) return base::Fail(t.error());
    out = std::move(*t);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<Topology> Topology::Parse(const std::string& xml) {
  auto t = Decode(xml);
  if (!t) return t;
  // FromXML leaves Hash empty, so compile computes the hash here and has nothing to check it
  // against.
  if (auto r = t->compile(); !r) return base::Fail(r.error());
  return t;
}

std::string Topology::ToXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("nodes");
  root.append_attribute("write_copies") = static_cast<unsigned>(WriteCopies);
  // After compile both counts are equal, so a non-zero count is written under both names. Hash and
  // a node's own WriteCopies are not written.
  if (OldWriteCopies != 0) root.append_attribute("n") = static_cast<unsigned>(OldWriteCopies);
  for (const TopologyNode& n : Nodes) {
    pugi::xml_node e = root.append_child("node");
    e.append_attribute("id") = n.ID.c_str();
    e.append_attribute("address") = n.Address.c_str();
    e.append_attribute("port") = static_cast<unsigned>(n.Port);
    e.append_attribute("apiport") = static_cast<unsigned>(n.APIPort);
    e.append_attribute("weight") = static_cast<unsigned>(n.Weight);
    if (n.Side == TopoSideA) e.append_attribute("side") = "a";
    if (n.Side == TopoSideB) e.append_attribute("side") = "b";
  }
  std::ostringstream os;
  // Raw output without a declaration adds no indentation or line breaks between elements.
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// ---------------------------------------------------------------------------
// Compile

void Topology::applyCopyDefault() {
  // With write_copies 0 and n 3 both become 3; with write_copies 2 and n 3 both become 2. Running
  // it again changes nothing.
  if (WriteCopies == 0) WriteCopies = OldWriteCopies;
  OldWriteCopies = WriteCopies;
}

// The byte layout decides the hash, so a change to it makes compile reject topologies that carry a
// preset Hash. Node order counts as well, since entries are appended in the order of Nodes.
std::string topologyHashInput(const Topology& t, bool useSide) {
  std::string in;
  for (const TopologyNode& n : t.Nodes) {
    in += n.ID;
    in.push_back('\0');
    in.push_back('\0');
    putBE16(in, n.Weight);
    if (useSide) putBE16(in, n.Side);
  }
  // Two copies add nothing to the input. Other counts add a trailer: for 3 copies without sides it
  // is 38 zero bytes, then 00 03. With sides, two more zero bytes follow, as wide as a node's side
  // field.
  if (t.WriteCopies != 2) {
    in.append(38, '\0');
    putBE16(in, t.WriteCopies);
    if (useSide) in.append(2, '\0');
  }
  return in;
}

base::Result<void> Topology::compile() {
  // Must come before hashing, because the hash covers WriteCopies.
  applyCopyDefault();

  bool side = false;
  size_t slots = 0;
  for (const TopologyNode& n : Nodes) {
    // One node with a side is enough to switch the whole topology to sides, which changes both the
    // hash input and the search.
    if (n.Side != TopoSideNone) side = true;
    slots += n.Weight;
  }

  const std::string in = topologyHashInput(*this, side);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (!sha256(in.data(), in.size(), digest)) return base::Fail(digestError());
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : digest) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 15]);
  }
  // An empty Hash is filled in and then acts as the expected value: compiling again after changing
  // hashed data fails unless Hash is cleared first. A mismatch returns before the ring is touched.
  if (Hash.empty()) {
    Hash = text;
  } else if (Hash != text) {
    return base::Failf("bad topology hash");
  }

  useSide_ = side;
  ring_.clear();
  ring_.reserve(slots);
  for (const TopologyNode& n : Nodes) {
    // A node of weight 0 gets no slot and so is not found by a search.
    for (uint32_t w = 0; w < n.Weight; ++w) {
      uint8_t buf[38] = {};
      // The last two bytes are then overwritten by the slot number, so at most the first 36 bytes
      // of the ID count; a shorter ID is padded with zeros. Slot 258 ends in 01 02.
      std::memcpy(buf, n.ID.data(), std::min<size_t>(n.ID.size(), sizeof buf));
      buf[36] = static_cast<uint8_t>(w >> 8);
      buf[37] = static_cast<uint8_t>(w & 0xFF);
      topologyNodeSlot s;
      if (!sha256(buf, sizeof buf, s.Location.data())) return base::Fail(digestError());
      // Forcing the top bit puts side a in the lower half of the ring and side b in the upper
      // half. A node without a side keeps the bit its hash gave it.
      if (n.Side == TopoSideA) s.Location[0] &= 0x7F;
      if (n.Side == TopoSideB) s.Location[0] |= 0x80;
      // Points into Nodes itself, so the reference in the loop is essential: a copy would leave
      // the slot dangling.
      s.Node = &n;
      s.Idx = static_cast<uint16_t>(w);
      ring_.push_back(s);
    }
  }
  std::sort(ring_.begin(), ring_.end(), [](const topologyNodeSlot& a, const topologyNodeSlot& b) {
    return compareLocation(a.Location, b.Location) < 0;
  });
  // The index relies on sorted order, so it is built after the sort.
  rebuildIndex();
  return {};
}

bool Topology::Less(size_t i, size_t j) const { return compareLocation(ring_[i].Location, ring_[j].Location) < 0; }

void Topology::Swap(size_t i, size_t j) {
  std::swap(ring_[i], ring_[j]);
  // Entries follow ring order, so the whole index is rebuilt on every swap. compile sorts ring_
  // directly and rebuilds once.
  rebuildIndex();
}

void Topology::rebuildIndex() {
  SearchIndex& x = index_;
  const size_t len = ring_.size();

  // Entries sharing an ID stand for one owner: the first of them.
  x.owner.resize(Nodes.size());
  std::unordered_map<std::string_view, uint32_t> first;
  for (size_t n = 0; n < Nodes.size(); ++n) {
    // try_emplace keeps the first position stored for an ID, so IDs x, y, x give owners 0, 1, 0.
    // The map's keys are views into Nodes, which stays unchanged meanwhile.
    x.owner[n] = first.try_emplace(Nodes[n].ID.view(), static_cast<uint32_t>(n)).first->second;
  }

  // Wide enough for each position in Nodes: 5 nodes take 3 bits and leave 61 bits for the
  // location. The minimum of 1 covers an empty Nodes.
  x.nodeBits = std::max(1, static_cast<int>(std::bit_width(Nodes.size())));
  x.nodeMask = (uint64_t{1} << x.nodeBits) - 1;
  x.entry.resize(len);
  for (size_t i = 0; i < len; ++i) {
    const auto node = static_cast<uint64_t>(ring_[i].Node - Nodes.data());
    x.entry[i] = (locationPrefix(ring_[i].Location) & ~x.nodeMask) | node;
  }

  // Grows until there are at least as many buckets as slots, up to 65536 buckets: 1000 slots get
  // 10 bits, or 1024 buckets.
  x.bucketBits = 1;
  while (x.bucketBits < 16 && (size_t{1} << x.bucketBits) < len) ++x.bucketBits;
  const size_t buckets = size_t{1} << x.bucketBits;
  // The extra last element stays at `len`, so bucket[b + 1] is a valid end for the last bucket
  // too.
  x.bucket.assign(buckets + 1, static_cast<uint32_t>(len));
  size_t largest = 0;
  size_t i = 0;
  for (size_t b = 0; b < buckets; ++b) {
    while (i < len && (x.entry[i] >> (64 - x.bucketBits)) < b) ++i;
    x.bucket[b] = static_cast<uint32_t>(i);
    if (b > 0) largest = std::max<size_t>(largest, x.bucket[b] - x.bucket[b - 1]);
  }
  largest = std::max<size_t>(largest, len - x.bucket[buckets - 1]);
  // Rounds the largest bucket up to a size that countLess is instantiated for: 6 becomes 8, while
  // 17 gives 0 and selects binary search.
  x.window = largest <= 4 ? 4 : largest <= 8 ? 8 : largest <= 16 ? 16 : 0;
  // A bucket may start at `len`, so a full window read from there needs this many extra entries.
  // At least one is kept because lowerBound also reads entry[len].
  x.entry.resize(len + std::max<size_t>(x.window, 1), ~uint64_t{0});
}

// ---------------------------------------------------------------------------
// Search

namespace {

// The number of the `W` entries from `p` that are less than `key`.
template <uint32_t W>
size_t countLess(const uint64_t* p, uint64_t key) {
  // The entries are sorted, so the number of lesser ones is also the offset of the first that is
  // not less. Adding the comparison result avoids a branch.
  size_t less = 0;
#pragma GCC unroll 16
  for (uint32_t k = 0; k < W; ++k) less += p[k] < key ? 1 : 0;
  return less;
}

}  // namespace

// The ring must not be empty: a default-constructed index has no buckets to read, which is why
// callers test the length first. `flip` and `key` must agree, so a caller passing 0x80 also
// inverts the top bit of `key`.
[[gnu::always_inline]] inline size_t Topology::lowerBound(const RingLocation& location, uint8_t flip,
                                                          uint64_t key) const {
  const SearchIndex& x = index_;
  const size_t len = ring_.size();
  const uint64_t* entry = x.entry.data();
  // An entry is less than `lead` exactly when its leading bits are less than
  // the key's.
  const uint64_t lead = key & ~x.nodeMask;
  // The key's bucket holds every slot whose location shares its top bits;
  // slots before it are less than the key, slots after it greater, and so are
  // the all-ones entries past the end. Counting the lesser ones in the window
  // from the bucket's start gives the answer without a branch per probe.
  const size_t b = static_cast<size_t>(key >> (64 - x.bucketBits));
  size_t i = x.bucket[b];
  switch (x.window) {
    case 4:
      i += countLess<4>(entry + i, lead);
      break;
    case 8:
      i += countLess<8>(entry + i, lead);
      break;
    case 16:
      i += countLess<16>(entry + i, lead);
      break;
    default: {
      // The answer stays within i to i + n: a lesser middle entry moves the start past it,
      // otherwise the range shrinks to the part before it.
      size_t n = x.bucket[b + 1] - i;
      while (n > 0) {
        const size_t half = n / 2;
        if (entry[i + half] < lead) {
          i += half + 1;
          n -= half + 1;
        } else {
          n = half;
        }
      }
    }
  }
  // Equal leading bits: whole locations decide.
  if ((entry[i] & ~x.nodeMask) == lead) [[unlikely]] {
    while (i < len && (entry[i] & ~x.nodeMask) == lead && compareLocation(ring_[i].Location, location, flip) < 0) ++i;
  }
  // May equal `len` when the whole ring is less than the location; callers handle the wrap
  // themselves.
  return i;
}

std::pair<int64_t, int64_t> Topology::binSearchNext(const RingLocation& location) const {
  const size_t len = ring_.size();
  if (len == 0) return {-1, 0};
  const size_t i = lowerBound(location, 0, locationPrefix(location));
  if (i == len) return {-1, 0};
  if (compareLocation(ring_[i].Location, location) == 0) {
    // On an exact match both numbers name the matching slot, not the one after it.
    return {static_cast<int64_t>(i), static_cast<int64_t>(i)};
  }
  return {-1, static_cast<int64_t>(i)};
}

template <typename Skip>
[[gnu::always_inline]] inline int64_t Topology::scanFrom(size_t start, uint64_t key, Skip skip) const {
  const size_t len = ring_.size();
  const uint64_t* entry = index_.entry.data();
  const uint64_t mask = index_.nodeMask;
  // The side comes from `key`, not from the slot at `start`. A side b key beyond the last slot
  // starts at 0 and passes over the side a slots until it meets side b.
  const uint64_t side = key & kSideBit;
  auto accept = [&](size_t i) {
    // Both tests read just the packed entry: its top bit is the location's top bit and its low
    // bits are the node's position.
    return (!useSide_ || (entry[i] & kSideBit) == side) && !skip(static_cast<size_t>(entry[i] & mask));
  };
  for (size_t i = start; i < len; ++i) {
    if (accept(i)) return static_cast<int64_t>(i);
  }
  // Continues from the ring's beginning up to `start`, so each slot is tried at most once before
  // giving up.
  for (size_t i = 0; i < start; ++i) {
    if (accept(i)) return static_cast<int64_t>(i);
  }
  return -1;
}

bool Topology::nodeListContains(const std::vector<TopologyNode>& found, const TopologyNode& node) {
  for (const TopologyNode& f : found) {
    if (f.ID == node.ID) return true;
  }
  return false;
}

const TopologyNode* Topology::findNext(const RingLocation& location, const std::vector<TopologyNode>& found) const {
  const size_t len = ring_.size();
  if (len == 0) return nullptr;
  const uint64_t key = locationPrefix(location);
  size_t start = lowerBound(location, 0, key);
  if (start == len) start = 0;
  // Matches by ID, so another entry with the ID of a found node is passed over as well. The result
  // points into Nodes and is valid as long as that array is.
  const int64_t i = scanFrom(start, key, [&](size_t node) { return nodeListContains(found, Nodes[node]); });
  return i < 0 ? nullptr : &Nodes[index_.entry[static_cast<size_t>(i)] & index_.nodeMask];
}

namespace {

// The owners a search has found, one bit per entry of Nodes.
class OwnerSet {
 public:
  explicit OwnerSet(size_t nodes) {
    // Up to 256 entries fit in the four inline words; 257 need five words on the heap, which
    // make_unique zeroes.
    if (nodes > 64 * std::size(here_)) {
      heap_ = std::make_unique<uint64_t[]>((nodes + 63) / 64);
      bits_ = heap_.get();
    }
  }
  bool has(uint32_t i) const { return ((bits_[i / 64] >> (i % 64)) & 1) != 0; }
  void add(uint32_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  uint64_t here_[4] = {};
  std::unique_ptr<uint64_t[]> heap_;
  // Points at the object's own array by default, so a set must stay where it was constructed.
  uint64_t* bits_ = here_;
};

}  // namespace

// findNext in a loop, keeping the owners found as bits rather than IDs.
base::Result<std::vector<TopologyNode>> Topology::findN(const void* s, size_t size, int n) const {
  const size_t len = ring_.size();
  // Also the outcome for a topology that was not compiled or whose weights are all 0.
  if (len == 0) return base::Failf("unable to find n nodes: empty topology");
  RingLocation location;
  if (!sha256(s, size, location.data())) return base::Fail(digestError());
  uint64_t key = locationPrefix(location);

  // At most one result per distinct owner.
  const size_t most = std::min(n > 0 ? static_cast<size_t>(n) : 0, Nodes.size());
  OwnerSet taken(Nodes.size());
  const uint32_t* ownerOf = index_.owner.data();
  auto isTaken = [&](size_t node) { return taken.has(ownerOf[node]); };

  // Searches alternate between the key's location and the one half-way round
  // the ring, so there are only two starts. Both searches run up front, where
  // their memory reads overlap.
  size_t start[2] = {lowerBound(location, 0, key), len};
  // Flipping the top bit moves half-way round the ring. A single result does not need this second
  // start.
  if (most > 1) start[1] = lowerBound(location, 0x80, key ^ kSideBit);
  for (size_t& st : start) {
    if (st == len) st = 0;
  }

  std::vector<TopologyNode> result;
  result.reserve(most);
  for (size_t copy = 0; copy < most; ++copy) {
    // Even copies start at the key's location, odd ones at the opposite point. Each search
    // restarts from the same slot and passes over owners already taken.
    const int64_t i = scanFrom(start[copy & 1], key, isTaken);
    // Ends with fewer than `n` results. With sides, one node on side a and a key on side a, the
    // third copy finds nothing, even if side b has nodes left.
    if (i < 0) break;
    const size_t node = index_.entry[static_cast<size_t>(i)] & index_.nodeMask;
    result.push_back(Nodes[node]);
    // Marks the owner rather than the entry, so entries sharing an ID count as one.
    taken.add(ownerOf[node]);
    // Keeps the side wanted in step with the start used by the next copy, so with sides in use the
    // copies alternate between them.
    key ^= kSideBit;
  }
  return result;
}

base::Result<std::vector<TopologyNode>> Topology::FindN(std::string_view s, int n) const {
  return findN(s.data(), s.size(), n);
}

base::Result<std::vector<TopologyNode>> Topology::FindMetric(std::string_view uuid, std::string_view metric) const {
  const size_t size = uuid.size() + 1 + metric.size();
  char here[256];
  // With a 36-byte UUID, metric names of up to 219 bytes fit: 36 + 1 + 219 = 256.
  if (size <= sizeof here) {
    buildPlacementKey(here, uuid, metric);
    return findN(here, size, WriteCopies);
  }
  thread_local std::string key;  // reused: no allocation per look-up
  key.resize(size);
  buildPlacementKey(key.data(), uuid, metric);
  return findN(key.data(), size, WriteCopies);
}

base::Result<std::vector<std::string>> Topology::FindMetricNodeIDs(std::string_view uuid,
                                                                   std::string_view metric) const {
  auto nodes = FindMetric(uuid, metric);
  if (!nodes) return base::Fail(nodes.error());
  std::vector<std::string> ids;
  ids.reserve(nodes->size());
  // Keeps the order of FindMetric, so the first ID belongs to the first copy.
  for (const TopologyNode& n : *nodes) ids.emplace_back(n.ID.view());
  return ids;
}

}  // namespace drovelkit
