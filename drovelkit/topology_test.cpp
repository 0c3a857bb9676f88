/*
 * Checks Topology from XML text to the owners of a key, mostly against a second, slower
 * computation made here with SHA-256, sorting and linear scans. parse() decodes and compiles a
 * document in one go, while the tests of raw attributes and of a preset hash call Decode, which
 * stops before compile. walkOwners and plainOwners rebuild the owner list from t.ring(), so they
 * prove the search but not the ring. The random test therefore compares the ring with freshly
 * computed digests before it searches. Random tests seed their own generator and share no state.
 */
#include "drovelkit/topology.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

namespace drovelkit {
namespace {

// Each byte gives two lower-case digits with a leading zero, 64 characters in all, because the
// result is compared with Topology::Hash as text.
std::string hexSHA256(const std::string& in) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The raw digest, before a node's side has touched the top bit. It serves both for slot inputs and
// for placement keys, so l.data() must have room for 32 bytes.
RingLocation sha(const std::string& in) {
  RingLocation l;
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), l.data());
  return l;
}

// Uses EXPECT because ASSERT works only in functions returning void. A document that fails to
// parse is reported here, and the caller goes on with an empty Topology.
Topology parse(const std::string& xml) {
  auto t = Topology::Parse(xml);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? std::move(*t) : Topology();
}

using namespace std::string_literals;

// Each node record is the ID followed by the weight in four bytes, high byte first: 258 is 0x0102,
// hence 00 00 01 02. With sides in use two more bytes follow, 0 for none, 1 for A and 2 for B. The
// strings carry the s suffix because a plain literal would end at its first zero byte.
TEST(TopologyHash, BytesFollowNodesCopiesAndSides) {
  struct Case {
    std::string xml;
    std::string bytes;
  };
  // When write_copies is not 2, 38 zero bytes and the copy count in two bytes follow the nodes.
  // With sides in use, two zero bytes come after that, as in the last case.
  const std::string tail38(38, '\0');
  const Case cases[] = {
      // write_copies 2 adds nothing after the node records.
      {R"(<nodes write_copies="2"><node id="ab" weight="258"/></nodes>)", "ab\0\0\x01\x02"s},
      {R"(<nodes write_copies="3"><node id="ab" weight="1"/></nodes>)", "ab\0\0\0\x01"s + tail38 + "\0\x03"s},
      {R"(<nodes><node id="ab" weight="1"/></nodes>)", "ab\0\0\0\x01"s + tail38 + "\0\0"s},
      // One side switches side bytes on for every node.
      {R"(<nodes write_copies="2"><node id="a" weight="1"/><node id="b" weight="0" side="b"/></nodes>)",
       "a\0\0\0\x01\0\0"s + "b\0\0\0\0\0\x02"s},
      {R"(<nodes write_copies="1"><node id="a" weight="1" side="A"/></nodes>)",
       "a\0\0\0\x01\0\x01"s + tail38 + "\0\x01\0\0"s},
  };
  for (const Case& c : cases) {
    Topology t = parse(c.xml);
    // The input bytes are compared before the digest, so a failure shows which byte differs and
    // not just two unlike hashes.
    EXPECT_EQ(topologyHashInput(t, t.useSide()), c.bytes) << c.xml;
    EXPECT_EQ(t.Hash, hexSHA256(c.bytes)) << c.xml;
  }
}

// A Hash that is already set when compile runs is compared with the computed one. With two copies
// the input is the node record alone, so the expected text is just the ID and the weight 3.
TEST(TopologyHash, PresetHashIsChecked) {
  const std::string xml = R"(<nodes write_copies="2"><node id="a" weight="3"/></nodes>)";
  Topology t = Topology::Decode(xml).value();
  t.Hash = hexSHA256("a\0\0\0\x03"s);
  EXPECT_TRUE(t.compile());
  EXPECT_EQ(t.Len(), 3u);
  Topology u = Topology::Decode(xml).value();
  u.Hash = std::string(64, '0');
  auto r = u.compile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad topology hash");
  // A refused hash must leave no slots behind, so a caller that ignores the error finds an empty
  // ring.
  EXPECT_EQ(u.Len(), 0u);
}

// Decode alone: spaces around a number are accepted, unknown attributes and elements are skipped,
// and element names are case-sensitive, so Node is not a node. The old n attribute lands in
// OldWriteCopies and WriteCopies stays 0, since carrying it over is left to compile.
TEST(TopologyDocument, AttributesSidesAndErrors) {
  Topology t = Topology::Decode(R"(<nodes n=" 3 ">
      <node id="x" address="h1" port="1" apiport="65535" weight="2" side="a" extra="1"/>
      <node id="y" side="B"/><node id="z" side="ab"/><node id="w" side="c"/><node id="v" side=""/>
      <Node id="ignored"/><other/></nodes>)")
                   .value();
  EXPECT_EQ(t.OldWriteCopies, 3);
  EXPECT_EQ(t.WriteCopies, 0);
  ASSERT_EQ(t.Nodes.size(), 5u);
  EXPECT_EQ(t.Nodes[0], (TopologyNode{"node", "x", "h1", 1, 65535, 2, TopoSideA, 0}));
  std::vector<TopoSide> sides;
  for (const auto& n : t.Nodes) sides.push_back(n.Side);
  // Side letters match in either case, but only as a whole: "ab", "c" and the empty text all mean
  // no side and are not errors.
  EXPECT_EQ(sides, (std::vector<TopoSide>{TopoSideA, TopoSideB, TopoSideNone, TopoSideNone, TopoSideNone}));

  // One document for each way to fail: wrong root, not a number, one past 65535, a copy count of
  // 256, a negative port, unbalanced tags and no text at all.
  const char* bad[] = {
      "<node/>",
      R"(<nodes><node weight="x"/></nodes>)",
      R"(<nodes><node weight="65536"/></nodes>)",
      R"(<nodes write_copies="256"/>)",
      R"(<nodes><node port="-1"/></nodes>)",
      "<nodes><node></nodes>",
      "",
  };
  for (const char* xml : bad) {
    auto r = Topology::Decode(xml);
    ASSERT_FALSE(r) << xml;
    EXPECT_TRUE(r.error().message().starts_with("failed to decode XML: ")) << r.error().message();
  }
}

// A slot input is 38 bytes: the ID cut or zero-padded to 36, then the slot index in two bytes,
// high byte first. The 40-byte ID loses its last four bytes, and "s" gains 35 zeros. Weight 2
// gives the first node indexes 0 and 1.
TEST(TopologyRing, SlotInputsPadOrCutTheID) {
  const std::string id36(36, 'q');
  const std::string id40 = "0123456789012345678901234567890123456789";
  Topology t = parse(R"(<nodes write_copies="1"><node id=")" + id36 + R"(" weight="2"/><node id=")" + id40 +
                     R"(" weight="1"/><node id="s" weight="1"/></nodes>)");
  std::vector<RingLocation> want = {
      sha(id36 + "\0\0"s),
      sha(id36 + "\0\x01"s),
      sha(id40.substr(0, 36) + "\0\0"s),
      sha("s"s + std::string(35, '\0') + "\0\0"s),
  };
  // The ring is ordered by location, not by node, so the expected digests are sorted before
  // comparing.
  std::sort(want.begin(), want.end());
  std::vector<RingLocation> got;
  for (const auto& s : t.ring()) got.push_back(s.Location);
  EXPECT_EQ(got, want);
}

// A missing weight counts as 0, like node b here. With no slots at all a lookup is an error.
TEST(TopologyRing, WeightZeroAndNoCopies) {
  Topology zero = parse(R"(<nodes write_copies="2"><node id="a" weight="0"/><node id="b"/></nodes>)");
  EXPECT_EQ(zero.Len(), 0u);
  auto r = zero.FindMetric("u", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to find n nodes: empty topology");

  // Slots without any copy count are no error: the lookup succeeds with an empty list.
  Topology none = parse(R"(<nodes><node id="a" weight="4"/></nodes>)");
  EXPECT_EQ(none.FindMetric("u", "m").value().size(), 0u);
  // Without write_copies, the old n attribute supplies the count once the topology is compiled,
  // and OldWriteCopies keeps its value.
  Topology old = parse(R"(<nodes n="3"><node id="a" weight="4"/><node id="b" weight="4"/>)"
                       R"(<node id="c" weight="4"/><node id="d" weight="4"/></nodes>)");
  EXPECT_EQ(old.WriteCopies, 3);
  EXPECT_EQ(old.OldWriteCopies, 3);
  EXPECT_EQ(old.FindMetric("u", "m").value().size(), 3u);
}

// Owners by a plain walk over every slot, for comparison with the ring search.
std::vector<std::string> walkOwners(const Topology& t, const std::string& key, int n) {
  std::vector<std::string> out;
  RingLocation loc = sha(key);
  const auto& ring = t.ring();
  // Every copy searches afresh from its own location, skipping nodes already in out.
  for (int copy = 0; copy < n; ++copy) {
    size_t start = 0;
    while (start < ring.size() && ring[start].Location < loc) ++start;
    // A key beyond the last slot belongs to the first one, which closes the ring.
    if (start == ring.size()) start = 0;
    std::string pick;
    for (size_t k = 0; k < ring.size() && pick.empty(); ++k) {
      const auto& s = ring[(start + k) % ring.size()];
      // The XOR leaves 0x80 set only when slot and location lie in different halves of the ring.
      // With sides in use such a slot belongs to the other side and can't serve this copy.
      if (t.useSide() && ((s.Location[0] ^ loc[0]) & 0x80)) continue;
      if (std::find(out.begin(), out.end(), s.Node->ID) == out.end()) pick = s.Node->ID;
    }
    // One copy without a free node ends the list, even if the other half still has some.
    if (pick.empty()) break;
    out.push_back(pick);
    // Flipping the top bit moves the next copy half a ring away, and the one after that back
    // again: 0x12, 0x92, 0x12. This happens with or without sides.
    loc[0] ^= 0x80;
  }
  return out;
}

// The documents cover a ring without sides, one mixing both sides with a sideless node, more
// copies (5) than nodes (2), and a ring of 700 + 900 + 500 + 1 = 2101 slots.
TEST(TopologySearch, MatchesAPlainWalkOverTheRing) {
  const char* docs[] = {
      R"(<nodes write_copies="3"><node id="n1" weight="7"/><node id="n2" weight="5"/><node id="n3" weight="1"/>)"
      R"(<node id="n4" weight="9"/><node id="n5" weight="3"/></nodes>)",
      R"(<nodes write_copies="4"><node id="a1" weight="6" side="a"/><node id="a2" weight="2" side="a"/>)"
      R"(<node id="b1" weight="5" side="b"/><node id="b2" weight="4" side="b"/><node id="x" weight="3"/></nodes>)",
      R"(<nodes write_copies="5"><node id="solo" weight="1"/><node id="duo" weight="2"/></nodes>)",
      R"(<nodes write_copies="3"><node id="big1" weight="700"/><node id="big2" weight="900" side="a"/>)"
      R"(<node id="big3" weight="500" side="b"/><node id="big4" weight="1"/></nodes>)",
  };
  for (const char* doc : docs) {
    Topology t = parse(doc);
    for (int i = 0; i < 300; ++i) {
      const std::string key = "key-" + std::to_string(i);
      std::vector<std::string> got;
      // The owners get a name before the loop, so they outlive the temporary result they come
      // from.
      auto owners = t.FindN(key, t.WriteCopies).value();
      for (const auto& n : owners) got.push_back(n.ID);
      EXPECT_EQ(got, walkOwners(t, key, t.WriteCopies)) << doc << " " << key;
    }
  }
}

// Side a clears the top bit of its slots and side b sets it, so each node fills one half. The
// third copy returns to the half of the first, finds its only node taken, and the list stops at
// two.
TEST(TopologySearch, SidesAlternateAndEndTheList) {
  Topology t = parse(R"(<nodes write_copies="3"><node id="left" weight="8" side="a"/>)"
                     R"(<node id="right" weight="8" side="b"/></nodes>)");
  for (const auto& s : t.ring()) {
    EXPECT_EQ((s.Location[0] & 0x80) != 0, s.Node->ID == "right");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto owners = t.FindN(key, 3).value();
    ASSERT_EQ(owners.size(), 2u);
    // The top bit of the key's own digest decides which side comes first.
    EXPECT_EQ(owners[0].ID, (sha(key)[0] & 0x80) ? "right" : "left");
    EXPECT_NE(owners[0].ID, owners[1].ID);
  }
}

TEST(TopologySearch, WrapsAroundAndPlacesByLowerCasedUUID) {
  Topology t = parse(R"(<nodes write_copies="1"><node id="a" weight="1"/><node id="b" weight="1"/></nodes>)");
  const RingLocation last = t.ring().back().Location;
  std::string key;
  // Tries keys until one hashes past the last slot, since such a location can't be written down
  // directly.
  for (int i = 0; key.empty(); ++i) {
    if (sha("w" + std::to_string(i)) > last) key = "w" + std::to_string(i);
  }
  // binSearchNext gives the exact match, or -1, and the slot to start from. Past the end that slot
  // is 0; on an exact hit both are the slot's own index.
  auto [match, next] = t.binSearchNext(sha(key));
  EXPECT_EQ(match, -1);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(t.FindN(key, 1).value()[0].ID, t.ring()[0].Node->ID);
  auto [exact, same] = t.binSearchNext(t.ring()[1].Location);
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(same, 1);

  // Only the UUID part is lower-cased. The metric name keeps its case, so names differing in case
  // have different keys.
  EXPECT_EQ(metricPlacementKey("ABCdef", "Name`X"), "abcdef-Name`X");
  Topology big = parse(R"(<nodes write_copies="2"><node id="n1" weight="64"/><node id="n2" weight="64"/>)"
                       R"(<node id="n3" weight="64"/><node id="n4" weight="64"/></nodes>)");
  EXPECT_EQ(big.FindMetricNodeIDs("F00D-AB", "m").value(), big.FindMetricNodeIDs("f00d-ab", "m").value());
  std::vector<std::string> ids;
  // Builds the key by hand to show that a metric lookup is FindN on that key with write_copies as
  // the count.
  auto owners = big.FindN("f00d-ab-Metric", 2).value();
  for (auto& n : owners) ids.push_back(n.ID);
  EXPECT_EQ(big.FindMetricNodeIDs("f00d-ab", "Metric").value(), ids);
}

// The owners of a location by the plainest reading of the rules: a linear
// search for the start, a circular scan, owners told apart by ID.
std::vector<const TopologyNode*> plainOwners(const Topology& t, RingLocation loc, int n) {
  std::vector<const TopologyNode*> out;
  const auto& ring = t.ring();
  for (int copy = 0; copy < n && !ring.empty(); ++copy) {
    size_t start = 0;
    while (start < ring.size() && ring[start].Location < loc) ++start;
    if (start == ring.size()) start = 0;
    // A pointer marks the pick, where walkOwners uses an empty string, because random topologies
    // may hold a node whose ID is empty. It also tells apart two entries that share an ID.
    const TopologyNode* pick = nullptr;
    for (size_t k = 0; k < ring.size() && pick == nullptr; ++k) {
      const auto& s = ring[(start + k) % ring.size()];
      if (t.useSide() && ((s.Location[0] ^ loc[0]) & 0x80)) continue;
      bool taken = false;
      for (const TopologyNode* o : out) taken = taken || o->ID == s.Node->ID;
      if (!taken) pick = s.Node;
    }
    if (pick == nullptr) break;
    out.push_back(pick);
    loc[0] ^= 0x80;
  }
  return out;
}

// Random topologies: sides or none, weight 0, IDs from empty to well past
// the 38 bytes a slot input holds, IDs repeated or sharing their first 36
// bytes (equal slot locations), rings from one slot to thousands.
std::string randomTopology(std::mt19937& rng) {
  // Both ends are included. The standard leaves the distribution's algorithm open, so one seed can
  // give other topologies with another standard library.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char alphabet[] = "0123456789abcdefABCDEF-xyz";
  auto randomID = [&](int len) {
    std::string id;
    // sizeof counts the closing zero byte: 26 characters make 27, and 27 - 2 = 25 is the last
    // index. None of the characters needs escaping in an XML attribute.
    for (int i = 0; i < len; ++i) id.push_back(alphabet[pick(0, sizeof alphabet - 2)]);
    return id;
  };
  const bool sides = pick(0, 2) > 0;
  const int nodes = pick(1, 14);
  std::vector<std::string> ids;
  std::string xml = fmt::format(R"(<nodes write_copies="{}">)", pick(0, 6));
  for (int n = 0; n < nodes; ++n) {
    std::string id;
    switch (pick(0, 7)) {
      case 0:
        id = randomID(pick(0, 80));
        break;
      case 1:  // a repeated ID
        id = ids.empty() ? randomID(36) : ids[static_cast<size_t>(pick(0, static_cast<int>(ids.size()) - 1))];
        break;
      case 2:  // the first 36 bytes of another ID, then more
        id = ids.empty() || ids.back().size() < 36 ? randomID(40) : ids.back().substr(0, 36) + randomID(pick(1, 6));
        break;
      default:
        id = randomID(36);
    }
    ids.push_back(id);
    // About one node in ten has weight 0. Of the rest one in ten has 200 to 700, where indexes
    // above 255 bring the high index byte into play.
    const int weight = pick(0, 9) == 0 ? 0 : pick(0, 9) == 0 ? pick(200, 700) : pick(1, 40);
    const char* side = !sides ? "" : pick(0, 4) == 0 ? "" : pick(0, 1) ? "a" : "b";
    // Address and API port differ for each n, so when IDs repeat, comparing whole nodes still
    // shows which entry was chosen.
    xml += fmt::format(R"(<node id="{}" address="10.0.0.{}" port="1" apiport="{}" weight="{}" side="{}"/>)", id, n,
                       n + 1, weight, side);
  }
  // Now and then many entries with one ID: buckets too big for the window.
  if (pick(0, 9) == 0) {
    for (int n = 0; n < 20; ++n) xml += R"(<node id="same" address="h" weight="3"/>)";
  }
  return xml + "</nodes>";
}

TEST(TopologySearch, RandomTopologiesMatchAPlainSearch) {
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng)); };
  for (int round = 0; round < 150; ++round) {
    const std::string xml = randomTopology(rng);
    Topology t = parse(xml);
    SCOPED_TRACE(xml);

    // The ring holds every slot input's digest, with the side bit applied,
    // in order of location.
    std::vector<std::tuple<RingLocation, std::string, uint16_t>> want, got;
    for (const TopologyNode& n : t.Nodes) {
      for (uint32_t w = 0; w < n.Weight; ++w) {
        std::string in = std::string(n.ID).substr(0, 36);
        in.resize(36, '\0');
        in += static_cast<char>(w >> 8);
        in += static_cast<char>(w & 0xFF);
        RingLocation l = sha(in);
        // The side is applied after hashing: 0x7F clears the top bit for A, 0x80 sets it for B,
        // and a node without a side keeps its digest.
        if (n.Side == TopoSideA) l[0] &= 0x7F;
        if (n.Side == TopoSideB) l[0] |= 0x80;
        want.emplace_back(l, n.ID, w);
      }
    }
    for (const auto& s : t.ring()) got.emplace_back(s.Location, s.Node->ID, s.Idx);
    // This must come before got is sorted below, or it would prove nothing. It compares locations
    // alone, because slots with equal locations may stand in any order.
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); }));
    // Sorting both by location, ID and index removes the open order among equal locations, so the
    // comparison is one of contents.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    // With no slots FindN has no owner list to compare, and t.Len() - 1 further down would wrap
    // around.
    if (t.Len() == 0) continue;

    const Topology copy = t;
    for (int k = 0; k < 60; ++k) {
      const std::string uuid = fmt::format("{:08X}-{:04x}-4ABC-8def-{:012X}", rng(), k, rng());
      const std::string metric = fmt::format("m`{}", rng());
      const std::string key = metricPlacementKey(uuid, metric);
      // At most 14 random IDs plus "same" exist, so 16 always asks for more owners than there are
      // and tests the early end.
      for (int n : {1, 2, 3, 5, 16}) {
        std::vector<TopologyNode> want;
        for (const TopologyNode* o : plainOwners(t, sha(key), n)) want.push_back(*o);
        ASSERT_EQ(t.FindN(key, n).value(), want) << key << " n=" << n;
      }
      std::vector<std::string> wantIDs;
      for (const TopologyNode* o : plainOwners(t, sha(key), t.WriteCopies)) wantIDs.push_back(o->ID);
      EXPECT_EQ(t.FindMetricNodeIDs(uuid, metric).value(), wantIDs);
      EXPECT_EQ(copy.FindMetricNodeIDs(uuid, metric).value(), wantIDs);
    }

    // Locations on a slot and just beside one, where the first bytes tie
    // and the rest decide; found lists that name nodes by ID.
    for (int k = 0; k < 60; ++k) {
      const auto& slot = t.ring()[std::uniform_int_distribution<size_t>(0, t.Len() - 1)(rng)];
      RingLocation loc = slot.Location;
      // Case 0 keeps the slot's location. Flipping byte 31 or byte 7 leaves the bytes before it
      // tied, so the comparison must read that far, and case 3 is fully random.
      switch (k % 4) {
        case 1:
          loc[31] ^= 1;
          break;
        case 2:
          loc[7] ^= 1;
          break;
        case 3:
          for (auto& b : loc) b = byte();
          break;
      }
      auto [match, next] = t.binSearchNext(loc);
      size_t first = 0;
      while (first < t.Len() && t.ring()[first].Location < loc) ++first;
      const bool equal = first < t.Len() && t.ring()[first].Location == loc;
      // With equal locations in the ring, the match must be the first slot of the run, which is
      // what the linear search stops at.
      EXPECT_EQ(match, equal ? static_cast<int64_t>(first) : -1);
      EXPECT_EQ(next, first == t.Len() ? 0 : static_cast<int64_t>(first));

      const auto plain = plainOwners(t, loc, 4);
      std::vector<TopologyNode> found;
      for (const TopologyNode* o : plain) {
        // findNext yields one owner at a time. The loop does what FindN does inside, adding each
        // owner to found and flipping the top bit.
        const TopologyNode* n = t.findNext(loc, found);
        ASSERT_EQ(n, o);
        TopologyNode renamed;
        renamed.ID = n->ID;  // only the ID counts
        found.push_back(renamed);
        loc[0] ^= 0x80;
      }
      if (plain.size() < 4) {
        // loc now stands where plainOwners gave up, so findNext must find nobody there either.
        EXPECT_EQ(t.findNext(loc, found), nullptr);
      }
    }
  }
}

TEST(TopologyKey, LowerCasesOnlyASCIILettersOfTheUUID) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string uuid(std::uniform_int_distribution<size_t>(0, 70)(rng), '\0');
    for (char& c : uuid) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    std::string want;
    // An explicit range test rather than tolower, whose answer for bytes above 127 depends on the
    // locale.
    for (char c : uuid) want.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    EXPECT_EQ(metricPlacementKey(uuid, "Mx"), want + "-Mx");
  }
  // These are the neighbours of both letter ranges. 0xC1 and 0xDA are 'A' and 'Z' with the top bit
  // set, and they must stay as they are.
  EXPECT_EQ(metricPlacementKey("@AZ[`az{\x80\xC1\xDA\xFF", "Q"), "@az[`az{\x80\xC1\xDA\xFF-Q");
}

// Slots point at nodes, so a ring copied slot by slot would still refer to the source's Nodes. The
// source is destroyed before the copy is used, to bring that out.
TEST(TopologySearch, CopiesKeepTheirOwnRing) {
  auto src = std::make_unique<Topology>(parse(R"(<nodes write_copies="2"><node id="a" weight="3"/>)"
                                              R"(<node id="b" weight="3"/></nodes>)"));
  auto before = src->FindN("k", 2).value();
  Topology copy = *src;
  src.reset();
  for (const auto& s : copy.ring()) EXPECT_GE(s.Node, copy.Nodes.data());
  EXPECT_EQ(copy.FindN("k", 2).value(), before);
}

// The ampersand has to be escaped again on writing, or the second parse would fail or give another
// ID.
TEST(TopologyDocument, WrittenFormReadsBack) {
  Topology t = parse(
      R"(<nodes write_copies="2"><node id="a&amp;b" address="h" port="1" apiport="2" weight="3" side="b"/></nodes>)");
  Topology back = parse(t.ToXML());
  EXPECT_EQ(back.Nodes, t.Nodes);
  EXPECT_EQ(back.Hash, t.Hash);
}

}  // namespace
}  // namespace drovelkit
