// The cluster API over HTTP, against clusters on ephemeral loopback ports.
#include "sim/cluster.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <simdjson.h>

#include "drovelkit/tags.h"
#include "drovelkit/topology.h"
#include "engine/nnt.h"
#include "wire/nntbs_merge.h"
#include "sim/codec.h"
#include "sim/rollup.h"
#include "sim/venn.h"
#include "sim/sim.h"
#include "sim/testing.h"

namespace sim {
namespace {

using testing::Get;
using testing::Post;

// Percent-escapes a metric name as one path segment.
std::string Escape(std::string_view s) {
  // Takes the name byte by byte as unsigned char, so a byte above 0x7F is a valid argument to
  // isalnum and formats as two hex digits. A slash becomes %2F and so does not split the path, and
  // "✓" becomes %E2%9C%93.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~", c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Called once per cluster with nothing but the name differing, which is what lets a test compare
// one metric across the two stores. The counts are small but tests depend on them: numeric = 3 is
// why the query for numeric.0000* expects three items.
SeedSettings SmallSeed(const std::string& cluster) {
  SeedSettings s;
  s.cluster = cluster;
  s.span = std::chrono::hours(4);
  s.numeric = 3;
  s.text = 2;
  s.histogram = 1;
  s.numeric_histogram = 1;
  s.numeric_text = 1;
  s.rollup_only = 1;
  s.checks = 2;
  return s;
}

// Shares one running simulator among the tests of the suite, since starting and seeding clusters
// for each test would repeat the same work. A test that changes a store therefore leaves the
// change to later tests, and must compare with a value it read beforehand rather than with a fixed
// one.
class ClusterAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SimSettings s = DemoSettings();
    // The same account on both: the same data kept as NNT slots and as
    // NNTBS blocks.
    s.seeds = {SmallSeed("source"), SmallSeed("dest")};
    auto started = Sim::Start(s);
    // A failed start returns here and leaves sim_ null, so the release below runs on success
    // alone. From then on the raw pointer owns the simulator until TearDownTestSuite deletes it.
    ASSERT_TRUE(started) << started.error().message();
    sim_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static Cluster& source() { return *sim_->cluster("source"); }
  static Cluster& dest() { return *sim_->cluster("dest"); }
  // The metrics of the first seed, the "source" account. Tests also use these names and UUIDs
  // against "dest", which holds because both seeds come from SmallSeed.
  static const std::vector<SeededMetric>& seeded() { return sim_->seeded()[0].metrics; }
  // Returns the first metric of that name, so it cannot tell apart a name kept under two UUIDs,
  // such as shared.name. An unknown name throws, which fails the calling test instead of handing
  // it a dangling reference.
  static const SeededMetric& Seeded(std::string_view name) {
    for (const auto& m : seeded()) {
      if (m.name == name) return m;
    }
    throw std::runtime_error("no such seeded metric");
  }
  // A node that owns / does not own the metric.
  static Node& Owner(Cluster& c, const SeededMetric& m) { return Owner(c, m.uuid, m.name); }
  // Takes the first owner in placement order, the one Find asks first.
  static Node& Owner(Cluster& c, const std::string& uuid, const std::string& name) {
    return c.node(static_cast<size_t>(c.Owners(uuid, name)[0]));
  }
  static Node* NonOwner(Cluster& c, const SeededMetric& m) { return NonOwner(c, m.uuid, m.name); }
  // Null when each node owns the metric. Callers dereference the result unchecked, so the clusters
  // here need more nodes than write copies.
  static Node* NonOwner(Cluster& c, const std::string& uuid, const std::string& name) {
    auto owners = c.Owners(uuid, name);
    for (size_t i = 0; i < c.size(); ++i) {
      if (std::find(owners.begin(), owners.end(), static_cast<int>(i)) == owners.end()) return &c.node(i);
    }
    return nullptr;
  }

  // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, and null outside that
  // span.
  static Sim* sim_;
};

Sim* ClusterAPI::sim_ = nullptr;

// Asks each node of both clusters for its own account of itself, in two documents, then checks
// that the topology a node serves leads a client to the same ID and ports.
TEST_F(ClusterAPI, IdentityTopologyAndStateAgree) {
  for (Cluster* c : {&source(), &dest()}) {
    for (size_t i = 0; i < c->size(); ++i) {
      const std::string url = c->node(i).url();
      auto stats = Get(url, "/stats.json");
      ASSERT_EQ(stats.status, 200) << stats.error;
      EXPECT_EQ(stats.Header("X-Topo-0"), c->hash());
      // The parser owns the document it returns, so it has to outlive the reads of sdoc below.
      simdjson::dom::parser p;
      auto sdoc = p.parse(stats.body);
      EXPECT_EQ(std::string_view(sdoc["identity"]["_value"].get_string().value()), c->node(i).id());
      EXPECT_EQ(std::string_view(sdoc["topology"]["current"]["_value"].get_string().value()), c->hash());

      auto state = Get(url, "/state");
      ASSERT_EQ(state.status, 200);
      simdjson::dom::parser p2;
      auto doc = p2.parse(state.body);
      EXPECT_EQ(std::string_view(doc["identity"].get_string().value()), c->node(i).id());
      EXPECT_EQ(std::string_view(doc["current"].get_string().value()), c->hash());
      EXPECT_EQ(doc["nnt"]["rollups"].get_array().size(), 3u);
      EXPECT_EQ(doc["nnt"]["rollup_300"].error(), simdjson::SUCCESS);
      const bool nntbs = c->settings().store == StoreKind::kNNTBS;
      // The nntbs section has to be there for an NNTBS store and missing for an NNT one. The
      // nnt:store feature on the next line runs the other way: "0" with NNTBS blocks, "1" with NNT
      // slots.
      EXPECT_EQ(doc["nntbs"].error() == simdjson::SUCCESS, nntbs) << c->name();
      EXPECT_EQ(std::string_view(doc["features"]["nnt:store"].get_string().value()), nntbs ? "0" : "1");
    }
    // The served document compiles, as a client compiles it, to the same ID,
    // and names every node at its own port.
    auto xml = Get(c->node(0).url(), "/topology/xml/" + c->hash());
    ASSERT_EQ(xml.status, 200);
    auto topo = drovelkit::Topology::Parse(xml.body);
    ASSERT_TRUE(topo) << topo.error().message();
    EXPECT_EQ(topo->Hash, c->hash());
    ASSERT_EQ(topo->Nodes.size(), c->size());
    for (size_t i = 0; i < c->size(); ++i) {
      EXPECT_EQ(topo->Nodes[i].ID, c->node(i).id());
      // Ports are ephemeral, so the topology can name the right ones only if it was made after the
      // nodes had bound theirs.
      EXPECT_EQ(topo->Nodes[i].APIPort, c->node(i).port());
      EXPECT_EQ(topo->Nodes[i].Address, "127.0.0.1");
    }
    EXPECT_EQ(topo->WriteCopies, 2);
    // A topology ID the cluster does not have gives 404, yet the header still carries the current
    // ID.
    auto unknown = Get(c->node(0).url(), "/topology/xml/0000");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.Header("X-Topo-0"), c->hash());
  }
}

// Compares three answers to who owns a metric: the client library's, worked out from the served
// topology; the /locate reply; and the stores that really hold the data. A change to placement
// that breaks their agreement would make clients look on the wrong nodes.
TEST_F(ClusterAPI, LocateAndStorageFollowTheClientsRing) {
  auto xml = Get(source().node(0).url(), "/topology/xml/" + source().hash());
  auto topo = drovelkit::Topology::Parse(xml.body);
  ASSERT_TRUE(topo);
  for (const auto& m : seeded()) {
    auto want = topo->FindMetricNodeIDs(m.uuid, m.name);
    ASSERT_TRUE(want);
    ASSERT_EQ(want->size(), 2u);
    // Upper-case UUID in the path: placement lower-cases it.
    std::string upper = m.uuid;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Node 2 is asked for each metric, whether it owns it or not, so the answer must come from the
    // placement and not from the node's own store.
    auto reply = Get(source().node(2).url(), "/locate/xml/" + upper + "/" + Escape(m.name));
    ASSERT_EQ(reply.status, 200) << m.name;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(reply.body.c_str()));
    std::vector<std::string> got;
    for (auto n : doc.child("nodes").children("node")) got.push_back(n.attribute("id").value());
    // Compares the lists as vectors, so the order of the owners counts as well as the set.
    EXPECT_EQ(got, *want) << m.name;
    // The seeded data is on exactly those nodes.
    for (size_t i = 0; i < source().size(); ++i) {
      bool owner = std::find(want->begin(), want->end(), source().node(i).id()) != want->end();
      EXPECT_EQ(source().node(i).store().Get(MetricKey{m.uuid, m.name}) != nullptr, owner) << m.name;
    }
  }
}

// One query and its expected reply. The two numbers differ when a limit cuts the list: with an
// advisory limit of 2 the reply has 2 items, while the header still gives the full number of
// matches.
struct FindCase {
  const char* name;
  std::string query;
  httplib::Headers headers;
  size_t items;  // items in the reply
  size_t count;  // the result-count header
};

TEST_F(ClusterAPI, FindTags) {
  const size_t all = seeded().size();
  // The seeded data ends at 1704067200, so a window from 1 to 1704067200.5 takes in everything and
  // also shows that fractions of a second are accepted. A window ending at 1000 lies before the
  // data and matches nothing. An account without metrics gives an empty array with status 200, not
  // an error.
  const FindCase cases[] = {
      {"every metric", "/find/1/tags?query=and(__name%3A*)&activity=0&latest=0", {}, all, all},
      {"window around the data",
       "/find/1/tags?query=and(__name%3A*)&activity_start_secs=1&activity_end_secs=1704067200.5&activity=0&latest=0",
       {},
       all,
       all},
      {"window before the data",
       "/find/1/tags?query=and(__name%3A*)&activity_start_secs=1&activity_end_secs=1000&activity=0&latest=0",
       {},
       0,
       0},
      {"advisory limit",
       "/find/1/tags?query=and(__name%3A*)&activity=0&latest=0",
       {{"X-Drovel-Advisory-Limit", "2"}},
       2,
       all},
      {"limit -1 is no limit",
       "/find/1/tags?query=and(__name%3A*)&activity=0&latest=0",
       {{"X-Drovel-Advisory-Limit", "-1"}},
       all,
       all},
      {"by name", "/find/1/tags?query=__name%3Anumeric.0000*&activity=0&latest=0", {}, 3, 3},
      {"other account", "/find/2/tags?query=and(__name%3A*)&activity=0&latest=0", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // One node is asked and the expected counts are those of the whole cluster, so its reply must
    // cover metrics kept on other nodes, each listed once although it has two copies.
    auto r = Get(source().node(1).url(), c.query, c.headers);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    simdjson::dom::parser p;
    auto arr = p.parse(r.body).get_array();
    ASSERT_EQ(arr.error(), simdjson::SUCCESS) << c.name;
    EXPECT_EQ(arr.size(), c.items) << c.name;
    EXPECT_EQ(r.Header("X-Drovel-Search-Result-Count"), std::to_string(c.count)) << c.name;
  }

  auto count = Get(source().node(0).url(), "/find/1/tags?query=and(__name%3A*)&activity=0&latest=0&count_only=1");
  // With count_only the body is this object instead of an array. The doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(count.body, fmt::format("{{\"count\":{},\"estimate\":false}}", all));

  // Items: lower-case "type", the account, activity and latest on request;
  // a name shared by two UUIDs is listed once per UUID.
  auto r = Get(source().node(2).url(), "/find/1/tags?query=and(__name%3Ashared.name)&activity=1&latest=1");
  simdjson::dom::parser p;
  auto items = p.parse(r.body).get_array();
  ASSERT_EQ(items.size(), 2u);
  for (auto item : items) {
    EXPECT_EQ(std::string_view(item["type"].get_string().value()), "numeric");
    EXPECT_EQ(item["account_id"].get_int64().value(), 1);
    EXPECT_EQ(item["activity"].get_array().size(), 1u);
    auto latest = item["latest"]["numeric"].at(0);
    // The newest sample lies one 60000 ms interval before the end of the seeded span, at
    // 1704067140000, so the end itself holds no sample.
    EXPECT_EQ(latest.at(0).get_int64().value(), 1704067200000 - 60000);
  }
  EXPECT_NE(std::string_view(items.at(0)["uuid"].get_string().value()),
            std::string_view(items.at(1)["uuid"].get_string().value()));

  // A query with an unclosed parenthesis and an account that is not a number are both refused with
  // 400, unlike a valid query without matches.
  EXPECT_EQ(Get(source().node(0).url(), "/find/1/tags?query=and(").status, 400);
  EXPECT_EQ(Get(source().node(0).url(), "/find/x/tags?query=a").status, 400);
}

TEST_F(ClusterAPI, RawRead) {
  const auto& m = Seeded("path/with/slashes");
  const std::string path = "/raw/" + m.uuid + "/" + Escape(m.name);
  auto data = source().Find(MetricKey{m.uuid, m.name});
  ASSERT_TRUE(data);
  // Stored times are in milliseconds while the request takes seconds, hence the divisions by 1000
  // below.
  const int64_t first = data->raw.times.front();

  // The range is inclusive at both ends, with milliseconds.
  auto r = Get(Owner(source(), m).url(),
               fmt::format("{}?end_ts={}.000&start_ts={}", path, (first + 60000) / 1000, first / 1000));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  simdjson::dom::parser p;
  auto arr = p.parse(r.body).get_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr.at(0).at(0).get_int64().value(), first);
  EXPECT_EQ(arr.at(0).at(1).get_double().value(), *data->raw.values[0]);

  // The whole history from a node that does not own it (answered from an
  // owner), absent values as null.
  auto all = Get(NonOwner(source(), m)->url(), path + "?end_ts=1704067200&start_ts=1");
  ASSERT_EQ(all.status, 200);
  simdjson::dom::parser p2;
  auto whole = p2.parse(all.body).get_array();
  ASSERT_EQ(whole.size(), data->raw.size());
  size_t nulls = 0;
  for (auto sample : whole) nulls += sample.at(1).is_null();
  // Nulls are counted in the reply and absent values in the store, and the two must match. The
  // check after it makes sure the seed has some absent values, as 0 == 0 would prove nothing.
  EXPECT_EQ(nulls, static_cast<size_t>(std::count(data->raw.values.begin(), data->raw.values.end(), std::nullopt)));
  EXPECT_GT(nulls, 0u);

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  const auto& text = Seeded("text.00000");
  // Bodies are compared byte for byte, including the blanks inside the braces and the final line
  // feed. An unknown metric and one that has no numeric samples get different 404 messages, while
  // a range that misses the samples of a known metric is a success with an empty array.
  const Case cases[] = {
      {"unknown metric", "/raw/" + m.uuid + "/nope", 404, "{ \"error\": \"not found\" }\n"},
      {"metric without raw data", "/raw/" + text.uuid + "/" + Escape(text.name), 404,
       "{ \"error\": \"no data found\" }\n"},
      {"range without samples", path + "?end_ts=20&start_ts=10", 200, "[]"},
      {"bad time", path + "?end_ts=x&start_ts=1", 400, "{ \"error\": \"invalid end_ts\" }\n"},
  };
  for (const auto& c : cases) {
    auto got = Get(Owner(source(), m).url(), c.path);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
  // An error that a node passes on from an owner gains the "proxy: " prefix. The node is picked
  // for the name "nope" and not for m, because placement depends on the metric name as well as on
  // the UUID.
  auto proxied = Get(NonOwner(source(), m.uuid, "nope")->url(), "/raw/" + m.uuid + "/nope");
  EXPECT_EQ(proxied.body, "{ \"error\": \"proxy: not found\" }\n");
}

TEST_F(ClusterAPI, TextRead) {
  const auto& m = Seeded("text with blanks/and ✓");
  auto data = source().Find(MetricKey{m.uuid, m.name});
  ASSERT_TRUE(data);
  auto r = Get(Owner(source(), m).url(), "/raw/text/" + m.uuid + "/" + Base64Encode(m.name));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/drovel-text");
  auto uuid = ParseUUID(m.uuid);
  // Decode the record stream and compare it with what is stored.
  const std::string& b = r.body;
  size_t pos = 0, i = 0, absent = 0, empty = 0;
  // Reads n bytes as a little-endian number: 0x34 0x12 gives 0x1234. The cast to uint8_t keeps
  // bytes above 0x7F from being sign-extended.
  auto u64 = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint64_t{static_cast<uint8_t>(b[at + k])} << (8 * k);
    return v;
  };
  while (pos < b.size()) {
    // Stops the test if the stream has more records than the store, before times[i] is read past
    // its end.
    ASSERT_LT(i, data->texts.size());
    // A record is an 8-byte time in microseconds, the 16-byte UUID, a 2-byte name length, the
    // name, a 2-byte value length and the value. Stored times are in milliseconds, hence the
    // factor 1000. The fixed parts add up to 28 bytes, so the value starts at 28 + l.
    EXPECT_EQ(u64(pos, 8), static_cast<uint64_t>(data->texts.times[i]) * 1000);
    EXPECT_EQ(std::memcmp(b.data() + pos + 8, uuid->data(), 16), 0);
    const size_t l = u64(pos + 24, 2);
    EXPECT_EQ(b.substr(pos + 26, l), m.name);
    const uint64_t v = u64(pos + 26 + l, 2);
    pos += 28 + l;
    // The length 0xFFFF marks an absent value and no value bytes follow it, so pos must not move
    // on by it. A length of 0 is a present but empty string, counted separately.
    if (v == 0xFFFF) {
      EXPECT_FALSE(data->texts.values[i]);
      ++absent;
    } else {
      EXPECT_EQ(b.substr(pos, v), *data->texts.values[i]);
      empty += v == 0;
      pos += v;
    }
    ++i;
  }
  EXPECT_EQ(i, data->texts.size());
  EXPECT_GT(absent, 0u);
  EXPECT_GT(empty, 0u);

  EXPECT_EQ(Get(Owner(source(), m).url(), "/raw/text/" + m.uuid + "/" + Base64Encode("nope")).status, 404);
  // "@@@" is not Base64 and gives 400, whereas a well-formed name that no store has gives 404.
  EXPECT_EQ(Get(Owner(source(), m).url(), "/raw/text/" + m.uuid + "/@@@").status, 400);
}

TEST_F(ClusterAPI, NNTFiles) {
  const auto& m = Seeded("numeric.00001");
  auto data = source().Find(MetricKey{m.uuid, m.name});
  ASSERT_TRUE(data);
  const auto& slots = data->rollups.at(300).slots;
  const std::string tail = m.uuid + "/" + Base64Encode(m.name);
  // Asks a node that does not own the metric, so the binary file also has to pass unchanged
  // through the node relaying it.
  auto r = Get(NonOwner(source(), m)->url(), "/raw/300/" + tail);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/drovel-nnt");
  // The reader gets its own malloc'ed copy of the body. The test does not free it, and ends its
  // use with nnt_release_readfast after the last read.
  void* copy = std::malloc(r.body.size());
  std::memcpy(copy, r.body.data(), r.body.size());
  nnt_handle_readfast* h = nnt_acquire_transient(copy, r.body.size());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->hdr.period, 300u);
  uint64_t epoch = 0;
  nnt_get_fast_epoch(h, &epoch);
  // The slots are ordered by time, so the first key is the oldest slot, and the file has to start
  // there.
  EXPECT_EQ(epoch, slots.begin()->first);
  for (const auto& [t, slot] : slots) {
    nnt_multitype out{};
    ASSERT_EQ(nnt_get_fast(h, t, &out), 1);
    EXPECT_EQ(out.count, slot.count);
    EXPECT_EQ(out.value.v_double, slot.value.v_double);
  }
  nnt_release_readfast(h);

  EXPECT_EQ(Get(source().node(0).url(), "/raw/77/" + tail).body, "{ \"error\": \"no such rollup\" }\n");
  EXPECT_EQ(Get(source().node(0).url(), "/raw/300/" + m.uuid + "/" + Base64Encode("nope")).body,
            "{ \"error\": \"metric not found\" }\n");
  // The NNTBS endpoint of an NNT cluster has no data: a 404 with an empty body.
  auto nntbs = Get(source().node(0).url(), "/nntbs/300/" + tail);
  EXPECT_EQ(nntbs.status, 404);
  EXPECT_EQ(nntbs.body, "");
}

// Reads one metric as an NNT file from "source" and as NNTBS blocks from "dest" and compares them
// datum by datum, then converts the file with the migration's own code and compares again. It
// relies on both clusters having been seeded alike.
TEST_F(ClusterAPI, NNTBSBlocksHoldWhatTheNNTFilesHold) {
  for (const char* name : {"numeric.00000", "rollups_only.00000", "unicode ✓ température µs"}) {
    const auto& m = Seeded(name);
    for (uint64_t period : {60, 300, 1800}) {
      const std::string tail = fmt::format("{}/{}/{}", period, m.uuid, Base64Encode(m.name));
      auto nnt = Get(source().node(0).url(), "/raw/" + tail);
      auto nntbs = Get(dest().node(1).url(), "/nntbs/" + tail);
      ASSERT_EQ(nnt.status, 200) << name;
      ASSERT_EQ(nntbs.status, 200) << name;
      EXPECT_EQ(nntbs.Header("Content-Type"), "application/drovel-nntbs");
      auto merge = DecodeRollupMerge(nntbs.body);
      ASSERT_TRUE(merge) << merge.error().message();
      // The path names one metric and one period, so the message must hold a single operation with
      // a single series.
      ASSERT_EQ(merge->ops.size(), 1u);
      EXPECT_EQ(merge->ops[0].key, (MetricKey{m.uuid, m.name}));
      ASSERT_EQ(merge->ops[0].series.size(), 1u);
      const RollupSeriesIn& s = merge->ops[0].series[0];
      EXPECT_EQ(s.period, period);
      // Walk the file slot by slot, as a converter does, and find each slot's
      // datum in its block.
      void* copy = std::malloc(nnt.body.size());
      std::memcpy(copy, nnt.body.data(), nnt.body.size());
      nnt_handle_readfast* h = nnt_acquire_transient(copy, nnt.body.size());
      ASSERT_NE(h, nullptr);
      uint64_t t = 0, end = 0;
      nnt_get_fast_epoch(h, &t);
      nnt_get_fast_apocalypse(h, &end);
      size_t compared = 0;
      // Stops at the end of the file or at the first slot that cannot be read. The comparison of t
      // with end after the loop tells the two apart, so an early stop fails the test.
      for (nnt_multitype slot{}; t < end && nnt_get_fast(h, t, &slot) == 1; t += period) {
        const uint64_t floor = BlockFloor(t, period);
        auto it = std::find_if(s.blocks.begin(), s.blocks.end(), [&](const auto& b) { return b.first == floor; });
        ASSERT_NE(it, s.blocks.end()) << name << " " << t;
        // A datum's place is its distance from the block's start in periods: with period 300, a
        // slot 900 seconds after floor is data[3].
        EXPECT_EQ(it->second.data[(t - floor) / period], *DatumFromSlot(slot)) << name << " " << t;
        ++compared;
      }
      nnt_release_readfast(h);
      EXPECT_EQ(t, end) << name;
      EXPECT_GT(compared, 0u);

      // The migration's own conversion of the file gives the same blocks
      // (creation stamps aside).
      drovelkit::FindTagsItem item;
      item.UUID = m.uuid;
      item.MetricName = m.name;
      auto converted = engine::convertNNTMetricToNNTBS(nnt.body, item);
      // Two checks: the conversion can fail, and it can also succeed without giving a result.
      ASSERT_TRUE(converted && *converted) << name;
      flatbuffers::FlatBufferBuilder builder;
      auto bytes = wire::nntbs::writeNNTMerge(**converted, builder);
      auto back = DecodeRollupMerge(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(back);
      const auto& blocks = back->ops[0].series[0].blocks;
      // Equal sizes are asserted first because the loop indexes both lists with the same b.
      ASSERT_EQ(blocks.size(), s.blocks.size()) << name << " " << period;
      for (size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_EQ(blocks[b].first, s.blocks[b].first);
        EXPECT_EQ(blocks[b].second.data, s.blocks[b].second.data) << name << " " << period << " block " << b;
      }
    }
  }
}

TEST_F(ClusterAPI, ActivityRebuild) {
  const auto& m = Seeded("numeric.00002");
  const std::string one = fmt::format("[{{\"check_uuid\":\"{}\",\"metric_name\":\"{}\"}}]\n", m.uuid, m.name);
  // The counter is read before the request and compared as before + 1, since the store is shared
  // and may already have been through a rebuild.
  const uint64_t before = Owner(source(), m).store().Get(MetricKey{m.uuid, m.name})->activity_rebuilds;
  auto ok = Post(Owner(source(), m).url(), "/surrogate/activity_rebuild", one);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"errors\":0,\"misdirected\":0,\"records\":1,\"updated\":1}\n");
  EXPECT_EQ(Owner(source(), m).store().Get(MetricKey{m.uuid, m.name})->activity_rebuilds, before + 1);

  // A node does not forward a record for a metric it does not own; it counts it as misdirected and
  // updates nothing.
  auto mis = Post(NonOwner(source(), m)->url(), "/surrogate/activity_rebuild", one);
  EXPECT_EQ(mis.body, "{\"errors\":0,\"misdirected\":1,\"records\":1,\"updated\":0}\n");
  // Sent to an owner of the name "nope", so the first record counts as an error and not as
  // misdirected. The second has a string that is not a UUID; together they make errors 2 of
  // records 2.
  auto unknown = Post(Owner(source(), m.uuid, "nope").url(), "/surrogate/activity_rebuild",
                      fmt::format("[{{\"check_uuid\":\"{}\",\"metric_name\":\"nope\"}},"
                                  "{{\"check_uuid\":\"not-a-uuid\",\"metric_name\":\"x\"}}]",
                                  m.uuid));
  EXPECT_EQ(unknown.body, "{\"errors\":2,\"misdirected\":0,\"records\":2,\"updated\":0}\n");
  // In contrast to a bad record, a body of the wrong shape refuses the whole request: empty, not
  // an array, an element that is not an object, a UUID that is a number, and an unclosed array.
  for (const char* bad : {"", "{}", "[1]", "[{\"check_uuid\":1,\"metric_name\":\"x\"}]", "[{\"check_uuid\":\"x\"}"}) {
    auto r = Post(Owner(source(), m).url(), "/surrogate/activity_rebuild", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("invalid activity rebuild request"), std::string::npos) << bad;
  }
}

TEST_F(ClusterAPI, UnknownPathsAndMethods) {
  EXPECT_EQ(Get(source().node(0).url(), "/nothing").status, 404);
  // "/raw" without a metric gives 405 and not the 404 of an unknown path, the same status as a
  // wrong method on a known path.
  EXPECT_EQ(Get(source().node(0).url(), "/raw").status, 405);
  EXPECT_EQ(Post(source().node(0).url(), "/state", "").status, 405);
}

}  // namespace
}  // namespace sim
