/*
 * Feeds literal text to the settings parsers and checks both what they store and what they refuse.
 * Command-line specs are tried for clusters, faults, live writers and one seed, then a JSON
 * document carries all four kinds under the same keys. A good spec is asserted to have parsed
 * before most of its fields are read, with the parser's message printed if it did not. Refusals
 * are checked through tables of bad specs, by message for clusters and by failure alone for the
 * other kinds. No cluster is started, and the tests share no state.
 */
#include "sim/settings.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(Settings, ClusterSpec) {
  // The four weights and four sides match nodes=4, since a list must have one entry per node
  // (weights may also be a single one). In sides, "-" stands for no side, so a,b,a,- is stored as
  // 1, 2, 1, 0.
  auto c = ParseClusterSpec("name=src store=nnt nodes=4 weights=8,8,16,1 sides=a,b,a,- write_copies=3 numeric=60,300");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->name, "src");
  EXPECT_EQ(c->store, StoreKind::kNNT);
  EXPECT_EQ(c->nodes, 4);
  EXPECT_EQ(c->weights, (std::vector<uint16_t>{8, 8, 16, 1}));
  EXPECT_EQ(c->sides, (std::vector<uint8_t>{1, 2, 1, 0}));
  EXPECT_EQ(c->write_copies, 3);
  EXPECT_EQ(c->numeric_rollups, (std::vector<uint64_t>{60, 300}));
  EXPECT_EQ(c->histogram_rollups, (std::vector<uint64_t>{60, 300, 1800}));  // default kept
  EXPECT_EQ(c->connect_latency, std::chrono::milliseconds(0));
  EXPECT_EQ(ParseClusterSpec("name=far connect_latency=2ms")->connect_latency, std::chrono::milliseconds(2));
  // Two entries are the most that nodes=2 allows. The 0 must stay in the list as a placeholder,
  // because entries are matched to nodes by position.
  EXPECT_EQ(ParseClusterSpec("name=fronted nodes=2 api_ports=4431,0")->api_ports, (std::vector<uint16_t>{4431, 0}));
  EXPECT_EQ(c->capacity, 0);  // no limit
  // The retry_after key takes a bare number of seconds, while service_time takes a duration with a
  // unit. By the rules in settings.h, 8 requests in service with a knee of 6 are each held 5 ms ×
  // 8/6, about 6.7 ms.
  auto busy = ParseClusterSpec("name=busy capacity=8 queue=4 retry_after=2 service_time=5ms knee=6");
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->capacity, 8);
  EXPECT_EQ(busy->queue, 4);
  EXPECT_EQ(busy->retryAfter, std::chrono::seconds(2));
  EXPECT_EQ(busy->serviceTime, std::chrono::milliseconds(5));
  EXPECT_EQ(busy->knee, 6);
}

TEST(Settings, RejectsWhatWouldMisbehave) {
  struct Case {
    const char* spec;
    const char* message_part;
  };
  // Each spec breaks one rule and is otherwise acceptable, so the message shows which check
  // refused it. Only a fragment is compared, which leaves the wording around it free to change. A
  // repeated key has to be caught while the pairs are split, as the map holds one value per key.
  const Case cases[] = {
      {"name=a nodes=0", "nodes must be 1 to 256"},
      {"name=a nodes=3 weights=1,2", "one weight or one per node"},
      {"name=a nodes=2 sides=a", "one side per node"},
      {"name=a numeric=60,0", "bad rollup period 0"},
      {"name=a numeric=", "no numeric rollup periods"},
      {"name=a store=xyz", "neither nnt nor nntbs"},
      {"name=a nodez=3", "unknown key \"nodez\""},
      {"name=a nodes=x", "nodes: not a valid number"},
      {"name=a nodes=3 nodes=4", "given twice"},
      {"name=a/b", "without blanks or slashes"},
      {"name=a write_copies=0", "write_copies must be 1 to 255"},
      {"name=a tls_cert=c.pem", "tls_cert and tls_key go together"},
      {"name=a tls_client_ca=ca.pem", "tls_client_ca needs tls_cert and tls_key"},
      {"name=a connect_latency=-2ms", "connect_latency: invalid duration"},
      {"name=a connect_latency=fast", "connect_latency: invalid duration"},
      {"name=a nodes=1 api_ports=1,2", "more api_ports than nodes"},
      {"name=a capacity=-1", "capacity must be 0 (no limit) to 1024"},
      {"name=a queue=2", "a queue needs a capacity"},
      {"name=a capacity=2 retry_after=-1", "retry_after must not be negative"},
      {"name=a capacity=2 retry_after=1s", "retry_after: not a valid number"},
  };
  for (const auto& c : cases) {
    auto r = ParseClusterSpec(c.spec);
    // Stops the whole test at the first spec that is wrongly accepted, since the next line reads
    // an error that exists only after a refusal.
    ASSERT_FALSE(r) << c.spec;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.spec << ": " << r.error().message();
  }
}

TEST(Settings, FaultSpecWithQuotedBody) {
  // In a raw string the backslashes reach the parser unchanged. It has to take \" as a quote
  // inside the value and end the value at the first bare quote, so the blanks and the colon stay
  // in the body.
  auto f = ParseFaultSpec(
      R"(kind=status cluster=dest node=1 method=POST path=/raw count=2 status=500 body="{ \"error\": \"boom\" }")");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, FaultKind::kStatus);
  EXPECT_EQ(f->cluster, "dest");
  EXPECT_EQ(f->node, "1");
  EXPECT_EQ(f->method, "POST");
  EXPECT_EQ(f->path, "/raw");
  EXPECT_EQ(f->count, 2);
  EXPECT_EQ(f->status, 500);
  EXPECT_EQ(f->body, R"({ "error": "boom" })");

  // Both times count from the rule's installation, so this fault would last from 1.5 s to 60 s,
  // which is 58.5 s.
  auto down = ParseFaultSpec("kind=down node=0 start=1.5s end=1m");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->start, std::chrono::milliseconds(1500));
  EXPECT_EQ(down->end, std::chrono::milliseconds(60000));

  // A kind is required even though FaultRule has a default one. A capacity rule needs exactly one
  // of capacity and scale, with a scale above 0 and at most 1. It acts on a whole node, so a path
  // is refused, and other kinds refuse the capacity key.
  for (const char* bad :
       {"kind=nope", "status=500", "kind=down start=5s end=1s", "kind=random rate=1.5", "kind=status status=42",
        "kind=latency latency=-1s", "kind=capacity", "kind=capacity capacity=2 scale=0.5", "kind=capacity scale=1.5",
        "kind=capacity scale=0", "kind=capacity capacity=2 path=/raw", "kind=status capacity=2"}) {
    EXPECT_FALSE(ParseFaultSpec(bad)) << bad;
  }
}

TEST(Settings, LiveSpec) {
  auto l = ParseLiveSpec("cluster=src account=3 interval=250ms text_interval=2s new_every=1s late=30s");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->account, 3);
  EXPECT_EQ(l->interval, std::chrono::milliseconds(250));
  EXPECT_EQ(l->text_interval, std::chrono::seconds(2));
  EXPECT_EQ(l->new_every, std::chrono::seconds(1));
  EXPECT_EQ(l->late, std::chrono::seconds(30));
  // A cluster must be named, and both sample intervals must be above zero. Zero is meaningful for
  // new_every, where it turns new metrics off. A key that belongs to another kind, such as rate,
  // is refused.
  for (const char* bad : {"account=1", "cluster=src interval=0s", "cluster=src text_interval=0", "cluster=src rate=2",
                          "cluster=src late=-1s"}) {
    EXPECT_FALSE(ParseLiveSpec(bad)) << bad;
  }
  // A seed can end where a live writer begins.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto seed = ParseSeedSpec("cluster=src end=now");
  ASSERT_TRUE(seed) << seed.error().message();
  // The clock was read before parsing, so the seed's end cannot be earlier unless the clock is set
  // back. The 5 seconds of slack keep a slow machine from failing the test.
  EXPECT_GE(seed->end, before);
  EXPECT_LE(seed->end, before + 5);
}

TEST(Settings, JSONFileUsesTheSameKeys) {
  // Numbers, booleans and arrays appear here in their native JSON types, while durations stay text
  // with a unit, as on the command line.
  auto s = ParseSettingsJSON(R"({
    "clusters": [{"name": "source", "store": "nnt", "nodes": 3, "numeric": [60, 300]},
                 {"name": "dest", "write_copies": 3, "capacity": 16, "queue": 8, "service_time": "2ms"}],
    "seeds": [{"cluster": "source", "account": 7, "span": "2h", "special": false}],
    "faults": [{"kind": "latency", "latency": "250ms"},
               {"kind": "capacity", "node": "1", "scale": 0.25, "start": "10s", "end": "20s"}],
    "live": [{"cluster": "source", "account": 7, "interval": "500ms", "new_every": "2s"}],
    "duration": "30s",
    "nodes_file": "/tmp/nodes"
  })");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->clusters.size(), 2u);
  EXPECT_EQ(s->clusters[0].numeric_rollups, (std::vector<uint64_t>{60, 300}));
  EXPECT_EQ(s->clusters[1].write_copies, 3);
  ASSERT_EQ(s->seeds.size(), 1u);
  EXPECT_EQ(s->seeds[0].account, 7);
  EXPECT_EQ(s->seeds[0].span, std::chrono::hours(2));
  EXPECT_FALSE(s->seeds[0].special);
  EXPECT_EQ(s->faults[0].latency, std::chrono::milliseconds(250));
  EXPECT_EQ(s->clusters[1].capacity, 16);
  EXPECT_EQ(s->clusters[1].queue, 8);
  EXPECT_EQ(s->clusters[1].serviceTime, std::chrono::milliseconds(2));
  EXPECT_EQ(s->faults[1].kind, FaultKind::kCapacity);
  // 0.25 is exact in binary, so plain equality works. The rule names no cluster: on node 1 of dest
  // it would leave 4 of 16 places, while source, which has no limit, would stay unlimited.
  EXPECT_EQ(s->faults[1].scale, 0.25);
  EXPECT_EQ(s->faults[1].end, std::chrono::seconds(20));
  ASSERT_EQ(s->live.size(), 1u);
  EXPECT_EQ(s->live[0].account, 7);
  EXPECT_EQ(s->live[0].interval, std::chrono::milliseconds(500));
  EXPECT_EQ(s->live[0].new_every, std::chrono::seconds(2));
  // Comparing the optional with a value also proves it is set, as an empty optional never equals
  // one.
  EXPECT_EQ(s->duration, std::chrono::seconds(30));
  EXPECT_EQ(s->nodes_file, "/tmp/nodes");

  // An object is not accepted as a setting's value, an unknown top-level key (cluster for
  // clusters) is refused rather than ignored, and malformed JSON yields an error result.
  EXPECT_FALSE(ParseSettingsJSON(R"({"clusters": [{"name": "a", "nodes": {"x": 1}}]})"));
  EXPECT_FALSE(ParseSettingsJSON(R"({"cluster": []})"));
  EXPECT_FALSE(ParseSettingsJSON("[1,"));
}

}  // namespace
}  // namespace sim
