// Faults injected into a running cluster, seen from a client.
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "sim/cluster.h"
#include "sim/serve.h"
#include "sim/seed.h"
#include "sim/testing.h"

namespace sim {
namespace {

using testing::Get;
using testing::Post;
using testing::Send;

// Leaves all settings but the name at their defaults; the tests use nodes 0 to 2, so the default
// cluster must have at least three. Faults passed here are in force from the start, unlike those
// added later.
std::unique_ptr<Cluster> StartCluster(const std::vector<FaultRule>& faults = {}) {
  ClusterSettings s;
  s.name = "faulty";
  auto c = Cluster::Start(s, Serve, faults);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Goes through the spec parser, so the tests cover the text form of each rule as well as its
// effect.
FaultRule Rule(const std::string& spec) {
  auto f = ParseFaultSpec(spec);
  EXPECT_TRUE(f) << spec << ": " << f.error().message();
  return *f;
}

// A kind that has not fired on this node has no entry and reads as 0. The count belongs to the
// node, not to a rule, so it goes on growing when a rule is replaced.
uint64_t FaultCount(Cluster& c, size_t node, const std::string& kind) {
  auto counters = c.node(node).Counters();
  auto it = counters.faults.find(kind);
  return it == counters.faults.end() ? 0 : it->second;
}

// Waits (up to a generous bound) until `pred` holds.
bool Eventually(const std::function<bool()>& pred) {
  // 500 tries with 10 ms between them give about 5 seconds, plus the time pred itself takes.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Faults, StatusForTheFirstKMatchingRequests) {
  auto c = StartCluster();
  // The path is a prefix, so "/sta" covers "/state" and "/stats.json" alike. The loop spends both
  // uses of the rule, after which node 0 gives its real replies again.
  c->AddFault(Rule("kind=status node=0 method=GET path=/sta count=2 status=500 body=boom"));
  const std::string url = c->node(0).url();
  for (int i = 0; i < 2; ++i) {
    auto r = Get(url, "/state");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "boom");
    EXPECT_EQ(r.Header("X-Topo-0"), c->hash());  // on every reply
  }
  EXPECT_EQ(Get(url, "/state").status, 200);
  EXPECT_EQ(Get(url, "/stats.json").status, 200);          // not a matching path
  EXPECT_EQ(Get(c->node(1).url(), "/state").status, 200);  // another node
  EXPECT_EQ(FaultCount(*c, 0, "status"), 2u);
}

TEST(Faults, RandomFailuresFollowTheirSeed) {
  // Each run starts a new cluster, so the rule's generator begins again from seed 42. The rule
  // names no node and draws from one generator for all three; sending the requests one after
  // another keeps the order of draws the same in both runs.
  auto run = [] {
    auto c = StartCluster();
    c->AddFault(Rule("kind=random rate=0.5 seed=42 status=503"));
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += Get(c->node(i % 3).url(), "/state").status == 503 ? 'x' : '.';
    return pattern;
  };
  const std::string a = run();
  EXPECT_EQ(a, run());
  // Both outcomes must occur, or two equal patterns would say nothing about the seed.
  EXPECT_NE(a.find('x'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
}

TEST(Faults, LatencyDelaysTheReply) {
  auto c = StartCluster();
  c->AddFault(Rule("kind=latency latency=150ms path=/state"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(c->node(0).url(), "/state").status, 200);
  // Only a lower bound is checked, since a busy machine may add any amount of delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(FaultCount(*c, 0, "latency"), 1u);
}

// A new connection waits before it is served, as its round trips across a
// network would take; the requests that follow on it do not.
TEST(Faults, NewConnectionsPayTheirRoundTrips) {
  ClusterSettings s;
  s.name = "far";
  s.connect_latency = std::chrono::milliseconds(300);
  auto c = Cluster::Start(s, Serve);
  ASSERT_TRUE(c) << c.error().message();
  const std::string url = (*c)->node(0).url();
  auto timed = [](const std::function<int()>& send) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(), 200);
    return std::chrono::steady_clock::now() - start;
  };
  httplib::Client kept(url);
  kept.set_keep_alive(true);
  auto on_kept = [&] {
    auto r = kept.Get("/state");
    return r ? r->status : 0;
  };
  EXPECT_GE(timed(on_kept), s.connect_latency);      // its connection is new
  EXPECT_LT(timed(on_kept), s.connect_latency / 2);  // and now kept
  // Get makes a connection of its own, so it pays the wait again although the kept one is still
  // open.
  EXPECT_GE(timed([&] { return Get(url, "/state").status; }), s.connect_latency);

  // A node going down does not wait for the connections still waiting.
  s.connect_latency = std::chrono::minutes(3);
  auto slow = Cluster::Start(s, Serve);
  ASSERT_TRUE(slow) << slow.error().message();
  // The client's 5 minutes outlast the 3 minute wait, so the client does not give up first and end
  // the wait itself.
  std::thread waiting([&] { Send((*slow)->node(1).url(), "GET", "/state", {}, {}, {}, std::chrono::minutes(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted by now
  const auto start = std::chrono::steady_clock::now();
  (*slow)->Stop();
  // One minute is far below the 3 minutes a Stop that sat out the wait would need, and still
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  waiting.join();
}

TEST(Faults, HangNeverAnswersUntilLifted) {
  auto c = StartCluster();
  int64_t id = c->AddFault(Rule("kind=hang node=2"));
  // The client gives up after 300 ms, but the request has fired the rule by then and counts as the
  // first hang.
  auto r = Send(c->node(2).url(), "GET", "/state", {}, {}, {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok);  // the connection was taken, no reply came
  EXPECT_EQ(Get(c->node(0).url(), "/state").status, 200);
  // A request held when the cluster stops does not keep it from stopping.
  std::thread held([&] { Send(c->node(2).url(), "GET", "/state", {}, {}, {}, std::chrono::seconds(30)); });
  // The second hang is the request of the held thread. Without this wait the rule could be gone
  // before that request arrives, and nothing would have been held.
  ASSERT_TRUE(Eventually([&] { return FaultCount(*c, 2, "hang") == 2; }));
  EXPECT_TRUE(c->RemoveFault(id));
  // Removing the rule must let the held request go; otherwise this join lasts until the client's
  // 30 seconds are over.
  held.join();
  EXPECT_EQ(Get(c->node(2).url(), "/state").status, 200);

  c->AddFault(Rule("kind=hang node=2"));
  std::thread held2([&] { Send(c->node(2).url(), "GET", "/state", {}, {}, {}, std::chrono::seconds(30)); });
  // Two hangs are left from the removed rule, so the third shows that held2 is now waiting.
  ASSERT_TRUE(Eventually([&] { return FaultCount(*c, 2, "hang") == 3; }));
  c->Stop();
  held2.join();
}

TEST(Faults, DownNodesRefuseConnectionsAndKeepTheirData) {
  // Node 1 down from the start, for good.
  auto c = StartCluster({Rule("kind=down node=1")});
  EXPECT_FALSE(c->node(1).IsUp());
  auto refused = Get(c->node(1).url(), "/state");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Connection");
  EXPECT_EQ(Get(c->node(0).url(), "/state").status, 200);

  SeedSettings seed;
  seed.cluster = c->name();
  seed.span = std::chrono::hours(1);
  ASSERT_TRUE(SeedCluster(*c, seed));
  // Seeding fills the store of a node whose port is closed, so down affects connections and not
  // data.
  const size_t held = c->node(1).store().size();
  EXPECT_GT(held, 0u);

  c->ClearFaults();
  // Checked without polling: ClearFaults must have the node up again by the time it returns.
  EXPECT_TRUE(c->node(1).IsUp());
  EXPECT_EQ(Get(c->node(1).url(), "/state").status, 200);  // same port
  EXPECT_EQ(c->node(1).store().size(), held);

  // A window: down now, up again by itself.
  c->AddFault(Rule("kind=down node=0 end=300ms"));
  // Also without polling, so AddFault must close the port before it returns. This request has to
  // be made within the 300 ms window.
  EXPECT_FALSE(Get(c->node(0).url(), "/state").ok);
  EXPECT_TRUE(Eventually([&] { return Get(c->node(0).url(), "/state").status == 200; }));

  // A window that opens later.
  c->AddFault(Rule("kind=down node=2 start=100ms end=10s"));
  // Must get through in the 100 ms before the window opens. The end at 10s leaves time to see the
  // node down before it comes back by itself.
  EXPECT_EQ(Get(c->node(2).url(), "/state").status, 200);
  EXPECT_TRUE(Eventually([&] { return !c->node(2).IsUp(); }));
  EXPECT_FALSE(Get(c->node(2).url(), "/state").ok);
}

TEST(Faults, RepliesChangedOnTheWayOut) {
  auto c = StartCluster();
  c->AddFault(Rule("kind=content_type path=/state content_type=text/plain"));
  c->AddFault(Rule("kind=truncate path=/stats.json keep=10"));
  c->AddFault(Rule("kind=undercount path=/surrogate by=1"));
  const std::string url = c->node(0).url();

  auto state = Get(url, "/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.Header("Content-Type"), "text/plain");

  // Truncate sends 10 bytes under the full declared length, so the client sees a broken reply.
  // Corrupt, tested below, changes the body and its length together.
  auto cut = Get(url, "/stats.json");
  EXPECT_FALSE(cut.ok);  // the declared length never arrives

  auto put = Post(url, "/surrogate/activity_rebuild",
                  "[{\"check_uuid\":\"0e4f7a76-1b7e-4a63-9b44-7e6de1f7c3b1\",\"metric_name\":\"x\"},"
                  "{\"check_uuid\":\"0e4f7a76-1b7e-4a63-9b44-7e6de1f7c3b1\",\"metric_name\":\"y\"}]");
  ASSERT_EQ(put.status, 200);
  simdjson::dom::parser p;
  auto doc = p.parse(put.body);
  EXPECT_EQ(doc["records"].get_uint64().value(), 1u);  // two received, one reported
  EXPECT_EQ(c->node(0).Counters().records, 2u);        // the counters hold the truth
}

TEST(Faults, CorruptBodiesKeepAnHonestLength) {
  auto c = StartCluster();
  const std::string url = c->node(0).url();
  const std::string path = "/topology/xml/" + c->hash();  // a reply that does not change
  const std::string state = Get(url, path).body;
  // Long enough that the bytes changed at offsets 1 and 2 stay clear of the last one.
  ASSERT_GT(state.size(), 10u);
  c->AddFault(Rule("kind=corrupt path=/topology offset=5"));
  EXPECT_EQ(Get(url, path).body, state.substr(0, 5));  // cut, and the reply is complete
  c->ClearFaults(true);
  c->AddFault(Rule("kind=corrupt path=/topology offset=1 bytes=00ff"));
  // Only one byte fits at the last offset, so of the three given the first is written and the
  // length stays as it was. Both rules apply to the same reply.
  c->AddFault(Rule("kind=corrupt path=/topology offset=" + std::to_string(state.size() - 1) + " bytes=414243"));
  std::string want = state;
  want[1] = '\0';
  want[2] = '\xff';
  want.back() = 'A';  // bytes past the end are left out
  EXPECT_EQ(Get(url, path).body, want);
  EXPECT_FALSE(ParseFaultSpec("kind=corrupt bytes=0g"));
  EXPECT_FALSE(ParseFaultSpec("kind=corrupt offset=-1"));
}

TEST(Compression, OnlyGzipAndOnlyWhenTheClusterSaysSo) {
  for (bool gzip : {false, true}) {
    ClusterSettings s;
    s.name = "z";
    s.gzip = gzip;
    auto c = Cluster::Start(s, Serve);
    ASSERT_TRUE(c);
    // Offering br first shows that the server picks gzip or nothing, not simply the first encoding
    // named.
    auto r = testing::Send((*c)->node(0).url(), "GET", "/state", {}, {}, {{"Accept-Encoding", "br, gzip"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), gzip ? "gzip" : "") << gzip;
    EXPECT_EQ(r.body.front(), '{');  // expanded by the client either way
  }
}

TEST(Faults, ControlEndpoints) {
  auto c = StartCluster();
  const std::string url = c->node(1).url();
  auto added = Post(url, "/_sim/faults", R"({"kind":"status","node":"0","status":502,"body":"bad gateway"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // The rule was posted to node 1 but acts on node 0: the control endpoints of any node serve the
  // whole cluster.
  EXPECT_EQ(Get(c->node(0).url(), "/state").status, 502);
  EXPECT_EQ(Get(url, "/_sim/faults").status, 200);
  EXPECT_EQ(Post(url, "/_sim/faults", R"({"kind":"bogus"})").status, 400);
  EXPECT_EQ(Post(url, "/_sim/faults", R"({"kind":"status","cluster":"other"})").status, 404);

  auto stats = Get(url, "/_sim/stats");
  ASSERT_EQ(stats.status, 200);
  simdjson::dom::parser p;
  auto node0 = p.parse(stats.body)["clusters"].at(0)["nodes"].at(0);
  // The key has the form EndpointKey makes. The one request so far was answered by the fault, so
  // faulted requests are counted too.
  EXPECT_EQ(node0["requests"]["GET /state"].get_uint64().value(), 1u);
  EXPECT_EQ(node0["faults"]["status"].get_uint64().value(), 1u);

  EXPECT_EQ(Send(url, "DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(Get(c->node(0).url(), "/state").status, 200);

  // A node can take itself down.
  ASSERT_EQ(Post(url, "/_sim/faults", R"({"kind":"down","node":"1","end":"1h"})").status, 200);
  // Node 1 has to send its 200 before its port closes, so the change is polled for and not
  // expected at once.
  EXPECT_TRUE(Eventually([&] { return !Get(url, "/state").ok; }));
  // Sent through node 0, because node 1 no longer takes connections and could not lift its own
  // fault.
  ASSERT_EQ(Send(c->node(0).url(), "DELETE", "/_sim/faults").status, 200);
  EXPECT_TRUE(Eventually([&] { return Get(url, "/state").status == 200; }));

  auto seeded = Post(url, "/_sim/seed", R"({"account": 5, "span": "1h", "special": false})");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  // The number follows from the metrics seeding makes for these settings and has to change with
  // them. %3A is the escaped colon of the query.
  EXPECT_EQ(Get(url, "/find/5/tags?query=and(__name%3A*)&count_only=1").Header("X-Drovel-Search-Result-Count"), "22");
}

}  // namespace
}  // namespace sim
