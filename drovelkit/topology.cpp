#include "drovelkit/topology.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "drovelkit/common.h"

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
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  return md != nullptr && ctx.p != nullptr && EVP_DigestInit_ex2(ctx.p, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.p, data, n) == 1 && EVP_DigestFinal_ex(ctx.p, out, nullptr) == 1;
}

base::Error digestError() {
  unsigned long code = ERR_get_error();
  char buf[256] = "digest failed";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Error::Wrap("unable to write hash: ", base::Error(buf));
}

int compareLocation(const RingLocation& a, const RingLocation& b) { return std::memcmp(a.data(), b.data(), a.size()); }

uint64_t locationPrefix(const RingLocation& l) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | l[static_cast<size_t>(i)];
  return v;
}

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
    if (c < '0' || c > '9') return base::Failf("invalid value \"{}\" for attribute {}", a.value(), name);
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > std::numeric_limits<T>::max()) {
      return base::Failf("value \"{}\" for attribute {} out of range", a.value(), name);
    }
  }
  return static_cast<T>(x);
}

}  // namespace

TopoSide ParseTopoSide(std::string_view value) {
  if (value.size() != 1) return TopoSideNone;
  char c = value[0];
  if (c == 'a' || c == 'A') return TopoSideA;
  if (c == 'b' || c == 'B') return TopoSideB;
  return TopoSideNone;
}

namespace {

void buildPlacementKey(std::string& key, std::string_view uuid, std::string_view metric) {
  key.resize(uuid.size() + 1 + metric.size());
  char* out = key.data();
  for (char c : uuid) *out++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  *out++ = '-';
  std::memcpy(out, metric.data(), metric.size());
}

}  // namespace

std::string metricPlacementKey(std::string_view uuid, std::string_view metric) {
  std::string key;
  buildPlacementKey(key, uuid, metric);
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
      prefix_(o.prefix_),
      bucket_(o.bucket_),
      slotNode_(o.slotNode_),
      bucketBits_(o.bucketBits_) {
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
  prefix_ = o.prefix_;
  bucket_ = o.bucket_;
  slotNode_ = o.slotNode_;
  bucketBits_ = o.bucketBits_;
  rebindSlots(o);
  return *this;
}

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
  t.OldWriteCopies = *n;
  t.WriteCopies = *wc;
  for (pugi::xml_node e : root.children("node")) {
    TopologyNode node;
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
  if (auto r = t->compile(); !r) return base::Fail(r.error());
  return t;
}

std::string Topology::ToXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("nodes");
  root.append_attribute("write_copies") = static_cast<unsigned>(WriteCopies);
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
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// ---------------------------------------------------------------------------
// Compile

void Topology::applyCopyDefault() {
  if (WriteCopies == 0) WriteCopies = OldWriteCopies;
  OldWriteCopies = WriteCopies;
}

std::string topologyHashInput(const Topology& t, bool useSide) {
  std::string in;
  for (const TopologyNode& n : t.Nodes) {
    in += n.ID;
    in.push_back('\0');
    in.push_back('\0');
    putBE16(in, n.Weight);
    if (useSide) putBE16(in, n.Side);
  }
  if (t.WriteCopies != 2) {
    in.append(38, '\0');
    putBE16(in, t.WriteCopies);
    if (useSide) in.append(2, '\0');
  }
  return in;
}

base::Result<void> Topology::compile() {
  applyCopyDefault();

  bool side = false;
  size_t slots = 0;
  for (const TopologyNode& n : Nodes) {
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
  if (Hash.empty()) {
    Hash = text;
  } else if (Hash != text) {
    return base::Failf("bad topology hash");
  }

  useSide_ = side;
  ring_.clear();
  ring_.reserve(slots);
  for (const TopologyNode& n : Nodes) {
    for (uint32_t w = 0; w < n.Weight; ++w) {
      uint8_t buf[38] = {};
      std::memcpy(buf, n.ID.data(), std::min<size_t>(n.ID.size(), sizeof buf));
      buf[36] = static_cast<uint8_t>(w >> 8);
      buf[37] = static_cast<uint8_t>(w & 0xFF);
      topologyNodeSlot s;
      if (!sha256(buf, sizeof buf, s.Location.data())) return base::Fail(digestError());
      if (n.Side == TopoSideA) s.Location[0] &= 0x7F;
      if (n.Side == TopoSideB) s.Location[0] |= 0x80;
      s.Node = &n;
      s.Idx = static_cast<uint16_t>(w);
      ring_.push_back(s);
    }
  }
  std::sort(ring_.begin(), ring_.end(), [](const topologyNodeSlot& a, const topologyNodeSlot& b) {
    return compareLocation(a.Location, b.Location) < 0;
  });
  rebuildPrefixes();
  return {};
}

bool Topology::Less(size_t i, size_t j) const { return compareLocation(ring_[i].Location, ring_[j].Location) < 0; }

void Topology::Swap(size_t i, size_t j) {
  std::swap(ring_[i], ring_[j]);
  rebuildPrefixes();
}

void Topology::rebuildPrefixes() {
  const size_t len = ring_.size();
  prefix_.resize(len);
  slotNode_.resize(len);
  for (size_t i = 0; i < len; ++i) {
    prefix_[i] = locationPrefix(ring_[i].Location);
    slotNode_[i] = static_cast<uint32_t>(ring_[i].Node - Nodes.data());
  }
  bucketBits_ = 1;
  while (bucketBits_ < 16 && (size_t{1} << bucketBits_) < len) ++bucketBits_;
  const size_t buckets = size_t{1} << bucketBits_;
  bucket_.assign(buckets + 1, static_cast<uint32_t>(len));
  size_t i = 0;
  for (size_t b = 0; b < buckets; ++b) {
    while (i < len && (prefix_[i] >> (64 - bucketBits_)) < b) ++i;
    bucket_[b] = static_cast<uint32_t>(i);
  }
}

// ---------------------------------------------------------------------------
// Search

std::pair<int64_t, int64_t> Topology::binSearchNext(const RingLocation& location) const {
  const size_t len = ring_.size();
  if (len == 0) return {-1, 0};
  // The first slot whose location is not less than the key: its bucket gives
  // a narrow range, searched by prefix, with whole locations deciding ties.
  const uint64_t key = locationPrefix(location);
  const size_t b = static_cast<size_t>(key >> (64 - bucketBits_));
  size_t i = bucket_[b];
  const size_t hi = bucket_[b + 1];
  size_t n = hi - i;
  while (n > 0) {
    const size_t half = n / 2;
    if (prefix_[i + half] < key) {
      i += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  while (i < len && prefix_[i] == key && compareLocation(ring_[i].Location, location) < 0) ++i;
  if (i == len) return {-1, 0};
  if (prefix_[i] == key && compareLocation(ring_[i].Location, location) == 0) {
    return {static_cast<int64_t>(i), static_cast<int64_t>(i)};
  }
  return {-1, static_cast<int64_t>(i)};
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
  auto [match, next] = binSearchNext(location);
  const size_t start = static_cast<size_t>(match != -1 ? match : next);
  // The side is the top bit of a location, so the prefixes tell it.
  constexpr uint64_t kSideBit = uint64_t{1} << 63;
  const uint64_t keySide = locationPrefix(location) & kSideBit;
  auto accept = [&](size_t i) {
    if (useSide_ && (prefix_[i] & kSideBit) != keySide) return false;
    return !nodeListContains(found, Nodes[slotNode_[i]]);
  };
  for (size_t i = start; i < len; ++i) {
    if (accept(i)) return &Nodes[slotNode_[i]];
  }
  for (size_t i = 0; i < len; ++i) {
    if (accept(i)) return &Nodes[slotNode_[i]];
  }
  return nullptr;
}

base::Result<std::vector<TopologyNode>> Topology::FindN(std::string_view s, int n) const {
  if (ring_.empty()) return base::Failf("unable to find n nodes: empty topology");
  RingLocation location;
  if (!sha256(s.data(), s.size(), location.data())) return base::Fail(digestError());
  std::vector<TopologyNode> result;
  result.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    const TopologyNode* node = findNext(location, result);
    if (node == nullptr) break;
    result.push_back(*node);
    location[0] ^= 0x80;
  }
  return result;
}

base::Result<std::vector<TopologyNode>> Topology::FindMetric(std::string_view uuid, std::string_view metric) const {
  thread_local std::string key;  // reused: no allocation per look-up
  buildPlacementKey(key, uuid, metric);
  return FindN(key, WriteCopies);
}

base::Result<std::vector<std::string>> Topology::FindMetricNodeIDs(std::string_view uuid,
                                                                   std::string_view metric) const {
  auto nodes = FindMetric(uuid, metric);
  if (!nodes) return base::Fail(nodes.error());
  std::vector<std::string> ids;
  ids.reserve(nodes->size());
  for (TopologyNode& n : *nodes) ids.push_back(std::move(n.ID));
  return ids;
}

}  // namespace drovelkit
