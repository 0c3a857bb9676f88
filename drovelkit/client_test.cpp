/*
 * Exercises client construction, the active and inactive node lists, and metric placement, mostly
 * against local HTTP servers. The construction tests feed server URLs to NewClient, which reads
 * each server's statistics and, with discovery on, the topology document, then compare the
 * resulting nodes in order. The list tests build a client directly and give it nodes that are not
 * contacted. The placement tests count topology requests to tell a cached topology from a fetched
 * one. Handlers read their test's variables at request time, so a test can change what a server
 * reports between two client calls.
 */
#include "drovelkit/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "drovelkit/testing_client.h"

namespace drovelkit {
namespace {

using testing::TestServer;

// A node that reports `identity`, `topo` and `semver` in its statistics and
// serves the topology document `doc` under "/topology/xml/<topo>".
struct FakeNode {
  // Has to stay the first member: initialisation follows declaration order, and `server(id)` reads
  // `id` before the next initialiser moves from it.
  TestServer server;
  // `doc` may be filled in after construction, because the handler reads it at request time. While
  // it is empty the topology route answers 404.
  std::string identity, topo, doc;

  // The handlers capture `this`, so a FakeNode must stay where it was built: a moved or copied one
  // would leave them pointing at the old object.
  FakeNode(std::string id, std::string t, std::string d = "", std::string semver = "1.2.3")
      : server(id), identity(std::move(id)), topo(std::move(t)), doc(std::move(d)) {
    // `semver` is captured by value because it is a constructor parameter and is gone when
    // requests arrive. The values are pasted into the JSON without escaping, so they must not
    // contain quotes or backslashes.
    server.server().Get("/stats.json", [this, semver](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"identity":{"_type":"s","_value":")" + identity + R"("},"topology":{"current":{"_value":")" +
                          topo + R"("}},"semver":{"_value":")" + semver + R"("}})",
                      "application/json");
    });
    server.server().Get(R"(/topology/xml/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // A request for another topology, or any request while `doc` is empty, gets 404.
      // DiscoveryFailingEverywhere depends on this.
      if (req.matches[1] != topo || doc.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(doc, "text/xml");
    });
    // Comes after both routes are registered, so that a client can't reach the server before it
    // has its answers.
    server.Start();
  }
  std::string url() const { return server.url(); }
  // Matches the whole path, and adds each comparison as 0 or 1.
  size_t hits(const std::string& path) const {
    size_t n = 0;
    for (const auto& s : server.Requests()) n += s.path == path;
    return n;
  }
};

// Discovery is off unless asked for, so that a test sees just the configured servers.
std::shared_ptr<Config> config(std::vector<std::string> servers, bool discover = false) {
  auto cfg = NewConfig(servers).value();
  cfg->SetDiscover(discover);
  return cfg;
}

// Keeps the order of the nodes, so that comparing the result checks order as well as membership.
std::vector<std::string> urls(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->GetURL());
  return out;
}

std::string nodeXML(const std::string& id, int apiport, int weight = 16) {
  return "<node id=\"" + id + "\" address=\"127.0.0.1\" port=\"1\" apiport=\"" + std::to_string(apiport) +
         "\" weight=\"" + std::to_string(weight) + "\"/>";
}

TEST(NewClient, NoServersAndNoneAnswering) {
  auto r = NewClient(*config({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no drovel nodes could be activated");
  // With no server to ask there is no underlying error, hence the bare message and the null cause.
  EXPECT_EQ(r.error().cause(), nullptr);

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  // The trailing "/" makes two entries of one closed port, since servers are told apart by their
  // text. Two failures are needed for the "; " looked for below.
  r = NewClient(*config({closed, closed + "/"}));
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(
      msg.starts_with("no drovel nodes could be activated: unable to get status of node: failed to perform "
                      "request: "))
      << msg;
  EXPECT_NE(msg.find("; unable to get status of node: "), std::string::npos) << msg;
  ASSERT_NE(r.error().cause(), nullptr);

  // This server does answer, but with something that is not JSON, so the failure comes from
  // decoding rather than from the request.
  TestServer garbled("G");
  garbled.server().Get("/stats.json",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
  garbled.Start();
  r = NewClient(*config({garbled.url()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("no drovel nodes could be activated: unable to get status of node: "
                                      "unable to decode Quarnel response: failed to decode JSON: "))
      << r.error().message();
}

TEST(NewClient, ActivatesAnsweringServersByURLText) {
  FakeNode a("node-a", "t1");
  // Three entries but two texts: the exact repeat is dropped, while the one with a trailing "/"
  // stays as a second node although it reaches the same server.
  auto c = NewClient(*config({a.url(), a.url() + "/", a.url()})).value();
  EXPECT_EQ(urls(c->ListActiveNodes()), (std::vector<std::string>{a.url(), a.url() + "/"}));
  NodePtr n = c->ListActiveNodes()[0];
  EXPECT_EQ(n->Identifier(), "node-a");
  EXPECT_EQ(n->GetCurrentTopology(), "t1");
  EXPECT_EQ(n->SemVer(), "1.2.3");
  EXPECT_EQ(c->CurrentTopology(), "t1");
}

TEST(NewClient, SilentServerTakesOverTheAnsweringNodesIdentity) {
  FakeNode a("node-a", "t1");
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto c = NewClient(*config({a.url(), closed})).value();
  auto active = c->ListActiveNodes();
  ASSERT_EQ(urls(active), (std::vector<std::string>{a.url(), closed}));
  // Nothing listens at the closed port, so these values can only have come from the node that
  // answered.
  EXPECT_EQ(active[1]->Identifier(), "node-a");
  EXPECT_EQ(active[1]->GetCurrentTopology(), "t1");
  EXPECT_EQ(active[1]->SemVer(), "1.2.3");
}

TEST(NewClient, DiscoveryRewritesConfiguredNodeAndAddsOthersInOrder) {
  // The configured node is reached as "localhost"; the topology names it by
  // address 127.0.0.1 and its API port.
  FakeNode a("node-a", "t1");
  // Set after construction because the document needs the server's port. node-a stands second
  // here, yet is expected first below: the configured node keeps its place, and node-c and node-b
  // follow in document order.
  a.doc = "<nodes write_copies=\"2\">" + nodeXML("node-c", 7003) + nodeXML("node-a", a.server.port()) +
          nodeXML("node-b", 7002) + "</nodes>";
  const std::string configured = "http://localhost:" + std::to_string(a.server.port()) + "/";
  auto c = NewClient(*config({configured}, true));
  ASSERT_TRUE(c) << c.error().message();
  auto active = (*c)->ListActiveNodes();
  EXPECT_EQ(urls(active), (std::vector<std::string>{a.url(), "http://127.0.0.1:7003", "http://127.0.0.1:7002"}));
  EXPECT_EQ(active[1]->Identifier(), "node-c");
  for (const auto& n : active) {
    EXPECT_EQ(n->GetCurrentTopology(), "t1");
    // Just the configured node has reported its statistics. The other two are known from the
    // topology document, which carries no version, so theirs is empty.
    EXPECT_EQ(n->SemVer(), n == active[0] ? "1.2.3" : "");
  }
  // The fetched topology is cached: placement needs no further request.
  auto t = (*c)->Topology();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Nodes.size(), 3u);
  EXPECT_EQ(a.hits("/topology/xml/t1"), 1u);
}

TEST(NewClient, DiscoveryFailingEverywhere) {
  FakeNode a("node-a", "t1");  // serves no topology document
  auto c = NewClient(*config({a.url()}, true));
  ASSERT_FALSE(c);
  EXPECT_TRUE(
      c.error().message().starts_with("failed discovery of new nodes: error getting topology info: error "
                                      "returned from Quarnel ("))
      << c.error().message();

  // Fails one step earlier than the node above: its statistics name no topology at all, whereas
  // "t1" was named and then answered with 404.
  FakeNode none("node-n", "");
  c = NewClient(*config({none.url()}, true));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "failed discovery of new nodes: error getting topology info: no active topology");
}

TEST(NewClient, TopologyAddressesMakeHostsOnly) {
  FakeNode a("node-a", "t1");
  a.doc = "<nodes>" + nodeXML("node-a", a.server.port()) +
          R"(<node id="v6" address="::1" apiport="7001" weight="1"/>)"
          R"(<node id="evil" address="10.0.0.9/x?y=" apiport="7002" weight="1"/>)"
          R"(<node id="user" address="u@10.0.0.9" apiport="7003" weight="1"/>)"
          R"(<node id="named" address="db-2.example" apiport="7004" weight="1"/></nodes>)";
  auto c = NewClient(*config({a.url()}, true));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(urls((*c)->ListActiveNodes()),
            (std::vector<std::string>{a.url(), "http://[::1]:7001", "http://db-2.example:7004"}));
  // The left-out nodes are listed with their addresses as given, so that the
  // caller can report the replicas they own as missing.
  const auto skipped = (*c)->ListSkippedNodes();
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].ID, "evil");
  EXPECT_EQ(skipped[0].Address, "10.0.0.9/x?y=");
  EXPECT_EQ(skipped[1].ID, "user");
  EXPECT_EQ(skipped[1].Address, "u@10.0.0.9");
  EXPECT_THAT(skipped[1].Reason, ::testing::HasSubstr("not a host name or IP address"));
}

// Builds the client directly instead of through NewClient, so that both lists start empty and no
// server is needed. A new fixture, and so a new client, is made for each test.
struct Lists : ::testing::Test {
  std::shared_ptr<DrovelClient> c = std::make_shared<DrovelClient>(*NewConfig().value());
  // Makes a new object per call. Two nodes with one URL are thus different pointers, which lets
  // the tests tell matching by URL from matching by identity.
  NodePtr node(const std::string& url, const std::string& id = "") {
    return std::make_shared<DrovelNode>(URL::Parse(url).value(), id);
  }
};

TEST_F(Lists, ListsMatchByURLText) {
  // `a2` shares its URL with `a` but has another id and is another object.
  NodePtr a = node("http://a:1", "A"), b = node("http://b:1", "B"), a2 = node("http://a:1", "other");
  c->AddNodes({a, b});
  // Adds nothing: `b` is already listed and `a2` counts as `a`. The pointer check below shows that
  // the object added first is the one kept.
  c->AddNodes({a2, b});
  EXPECT_EQ(urls(c->ListInactiveNodes()), (std::vector<std::string>{"http://a:1", "http://b:1"}));
  EXPECT_EQ(c->ListInactiveNodes()[0], a);
  c->ActivateNodes({a});
  EXPECT_EQ(urls(c->ListInactiveNodes()), (std::vector<std::string>{"http://b:1"}));
  EXPECT_EQ(urls(c->ListActiveNodes()), (std::vector<std::string>{"http://a:1"}));

  // Adding an active node puts it in the inactive list too; activating it
  // again takes it out there and does not repeat it in the active list.
  c->AddNodes({a2});
  EXPECT_EQ(urls(c->ListInactiveNodes()), (std::vector<std::string>{"http://b:1", "http://a:1"}));
  c->ActivateNodes({a2, b});
  EXPECT_TRUE(c->ListInactiveNodes().empty());
  EXPECT_EQ(urls(c->ListActiveNodes()), (std::vector<std::string>{"http://a:1", "http://b:1"}));
  // Activating `a2` did not replace `a`, the object already active under that URL.
  EXPECT_EQ(c->ListActiveNodes()[0], a);

  // A node made afresh, with the same URL and no id, is enough to name the one to deactivate.
  c->DeactivateNodes({node("http://a:1")});
  EXPECT_EQ(urls(c->ListActiveNodes()), (std::vector<std::string>{"http://b:1"}));
  EXPECT_EQ(urls(c->ListInactiveNodes()), (std::vector<std::string>{"http://a:1"}));
}

TEST_F(Lists, GetActiveNodePrefersIdOrderThenPicksAtRandom) {
  EXPECT_EQ(c->GetActiveNode({{"A"}}), nullptr);
  NodePtr a = node("http://a:1", "A"), b = node("http://b:1", "B"), d = node("http://d:1", "D");
  c->AddNodes({a, b, d});
  c->ActivateNodes({a, b, d});
  // `b` wins although `a` comes first in the active list, so the order of the ids decides. In the
  // next call "X" matches no node, and "D" is then tried before "A".
  EXPECT_EQ(c->GetActiveNode({{"B", "A"}}), b);
  EXPECT_EQ(c->GetActiveNode({{"X"}, {"D", "A"}}), d);
  std::set<NodePtr> picked;
  // No id matches, so the choice is random. If the three nodes are equally likely, the chance that
  // 200 draws miss one of them is about 3 * (2/3)^200, far too small to make the test flaky.
  for (int i = 0; i < 200; ++i) picked.insert(c->GetActiveNode({{"X", "Y"}}));
  EXPECT_EQ(picked.size(), 3u);
}

// The digit in each id is also the last part of the node's address, which lets a test derive one
// from the other. Two write copies mean two owners per metric.
const char* kTopoDoc = R"(<nodes write_copies="2">
  <node id="n1" address="10.0.0.1" port="8091" apiport="8112" weight="32"/>
  <node id="n2" address="10.0.0.2" port="8091" apiport="8112" weight="32"/>
  <node id="n3" address="10.0.0.3" port="8091" apiport="8112" weight="32"/>
</nodes>)";

TEST(Placement, CacheFollowsTheTopologyHeader) {
  std::string current = "t1";
  testing::OneNodeClient one("S");
  auto& s = one.server;
  s.server().Get(R"(/topology/xml/(t\d))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string doc = kTopoDoc;
    // 16 is the length of `write_copies="2"`, so exactly that attribute is swapped. The changed
    // copy count makes "t2" recognisable by the number of owners.
    if (req.matches[1] == "t2") doc.replace(doc.find("write_copies=\"2\""), 16, "write_copies=\"3\"");
    res.set_content(doc, "text/xml");
  });
  // Reads `current` by reference, so that the test can move the topology by assigning to it
  // between requests.
  s.server().Get("/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Topo-0", current);
    res.set_content("{}", "application/json");
  });
  one.Start(nullptr, "n1", "t1");
  auto& c = one.client;
  auto& n = one.node;

  auto ids = c->FindMetricNodeIDs("0DEC0DE0-0000-4000-8000-000000000001", "cpu`user");
  EXPECT_EQ(ids.size(), 2u);
  // The same id in lower case must give the same owners in the same order.
  EXPECT_EQ(ids, c->FindMetricNodeIDs("0dec0de0-0000-4000-8000-000000000001", "cpu`user"));
  auto t1 = c->Topology().value();
  auto located = c->LocateMetric("0dec0de0-0000-4000-8000-000000000001", "cpu`user").value();
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].ID, ids[0]);
  EXPECT_EQ(located[0].Address, "10.0.0." + ids[0].substr(1));
  auto countFetches = [&] {
    size_t k = 0;
    for (const auto& r : s.Requests()) k += r.path.starts_with("/topology/xml/");
    return k;
  };
  // One fetch has served both id look-ups, Topology() and LocateMetric.
  EXPECT_EQ(countFetches(), 1u);

  // The same topology named again changes nothing; a new one empties the
  // cache and the next look-up fetches it.
  ASSERT_TRUE(c->DoRequest(n, "GET", "/state"));
  // Compares pointers, so a topology fetched again with equal content would be noticed as well.
  EXPECT_EQ(c->CachedTopology(), t1);
  current = "t2";
  ASSERT_TRUE(c->DoRequest(n, "GET", "/state"));
  EXPECT_EQ(c->CachedTopology(), nullptr);
  // Three owners instead of two show that the look-up used the document of "t2".
  EXPECT_EQ(c->FindMetricNodeIDs("0dec0de0-0000-4000-8000-000000000001", "cpu`user").size(), 3u);
  EXPECT_EQ(countFetches(), 2u);
  EXPECT_EQ(c->Topology().value()->WriteCopies, 3);
}

TEST(Placement, ConcurrentRequestsAndLookupsWhileTheTopologyMoves) {
  std::atomic<int> served{0};
  testing::OneNodeClient one("S");
  auto& s = one.server;
  // Both topology names get the same document, so the owners stay the same whichever one is
  // current.
  s.server().Get(R"(/topology/xml/(t\d))",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(kTopoDoc, "text/xml"); });
  s.server().Get("/state", [&](const httplib::Request&, httplib::Response& res) {
    // Alternates from one request to the next, beginning with "t2" while the client starts at
    // "t1". The counter is atomic because requests may be handled at the same time.
    res.set_header("X-Topo-0", served++ % 2 ? "t1" : "t2");
    res.set_content("{}", "application/json");
  });
  one.Start(nullptr, "n1", "t1");
  auto& c = one.client;
  auto& n = one.node;
  const auto want = c->FindMetricNodeIDs("u", "m");
  ASSERT_EQ(want.size(), 2u);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (!c->DoRequest(n, "GET", "/state")) ++wrong;
        auto ids = c->FindMetricNodeIDs("u", "m");
        // An empty answer is accepted while the topology moves, but a non-empty one must be
        // complete and in the expected order.
        if (!ids.empty() && ids != want) ++wrong;
      }
    });
  }
  // The threads use this function's locals by reference, so they must end before `wrong` is judged
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Placement, NoTopologyGivesEmptyResultsAndErrorsName) {
  auto c = std::make_shared<DrovelClient>(*NewConfig().value());
  EXPECT_TRUE(c->FindMetricNodeIDs("u", "m").empty());
  // Having no topology is not an error here: the call succeeds with an empty list.
  EXPECT_TRUE(c->LocateMetric("u", "m").value().empty());
  EXPECT_EQ(c->GetTopologyInfo().error().message(), "no active nodes");
  EXPECT_EQ(c->LocateMetricRemote("u", "m", nullptr).error().message(), "no active nodes");
  auto n = std::make_shared<DrovelNode>(URL::Parse("http://127.0.0.1:1").value());
  // A node passed in gets past the "no active nodes" check, but this one has not been given a
  // topology.
  EXPECT_EQ(c->GetTopologyInfo({n}).error().message(), "no active topology");
}

TEST(Placement, RemoteLocateCleansThePathAndReadsOwners) {
  TestServer s("S");
  s.server().Get(R"(/locate/xml/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // Well-formed XML with the wrong root element, so that the failure is about the element's name
    // and not about parsing.
    if (req.path == "/locate/xml/ABC/bad") return res.set_content("<other/>", "text/xml");
    res.set_content(R"(<nodes n="2"><node id="x" address="h" apiport="1" weight="1" side="B"/></nodes>)", "text/xml");
  });
  s.Start();
  auto c = std::make_shared<DrovelClient>(*NewConfig().value());
  auto n = std::make_shared<DrovelNode>(URL::Parse(s.url()).value());
  // The client has no topology, so the node passed in is asked. In the metric name "//" becomes
  // "/", "." is dropped and ".." removes "c", which leaves "a/b/d".
  auto owners = c->LocateMetric("ABC", "a//b/./c/../d", {n});
  ASSERT_TRUE(owners) << owners.error().message();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].ID, "x");
  EXPECT_EQ((*owners)[0].Side, TopoSideB);
  EXPECT_EQ(s.Requests().back().path, "/locate/xml/ABC/a/b/d");

  auto bad = c->LocateMetricRemote("ABC", "bad", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unable to decode Quarnel response: failed to decode XML: expected element type <nodes> but have <other>");
}

}  // namespace
}  // namespace drovelkit
