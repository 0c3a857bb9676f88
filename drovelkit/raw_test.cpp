/*
 * Checks the decoding of raw samples and write summaries, first on literal JSON and then through a
 * client talking to HTTP nodes on loopback. In the client tests a RawNode serves canned replies
 * and records each raw read and write it gets, clientOf builds a client over such nodes, and the
 * test compares both the decoded result and the recorded requests. The server's threads fill the
 * record while the test thread reads it, so access goes through a mutex.
 */
#include "drovelkit/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovelkit/activity.h"
#include "drovelkit/client.h"
#include "drovelkit/json.h"
#include "drovelkit/testing_server.h"

namespace drovelkit {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the text by value because decodeJSON wants a pointer to a string it can work on; the
// table's literals stay untouched. A failure is passed on with its full message, which the tests
// below match.
base::Result<std::vector<RawNumericValue>> DecodeRaw(std::string json) {
  std::vector<RawNumericValue> data;
  auto r = decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadRawNumericValues(doc, data); });
  if (!r) return base::Fail(r.error());
  return data;
}

RawNumericValue Sample(int64_t ms, std::optional<double> v) {
  return {std::chrono::sys_time<milliseconds>(milliseconds(ms)), v};
}

// Comparing whole records also compares whether a value is present, so a null sample would not
// pass for one with the value 0.
TEST(RawNumericValues, ReadsSamples) {
  struct Case {
    const char* json;
    std::vector<RawNumericValue> want;
  } cases[] = {
      // Milliseconds are kept, and a null value stays absent.
      {"[[1500, 2.5], [2999, null]]", {Sample(1500, 2.5), Sample(2999, std::nullopt)}},
      {"[[1000, 1], [1001, 2]]", {Sample(1000, 1), Sample(1001, 2)}},
      {"[]", {}},
      {"null", {}},
      {"[[1700000000123, -0.5, \"extra\", [1]]]", {Sample(1700000000123, -0.5)}},
      {"[[1500.9, 1e300], [-1500.9, 0]]", {Sample(1500, 1e300), Sample(-1500, 0)}},
      {"[[9223372036854775807, 1]]", {Sample(INT64_MAX, 1)}},
      // Only the first value counts, whatever follows it.
      {"[[1, 2]] [[3, 4]]", {Sample(1, 2)}},
      {"[[1, 2]]\n{", {Sample(1, 2)}},
      {"null [[3, 4]]", {}},
  };
  for (const auto& c : cases) {
    auto data = DecodeRaw(c.json);
    ASSERT_TRUE(data.has_value()) << c.json << ": " << data.error().message();
    EXPECT_EQ(*data, c.want) << c.json;
  }
}

// The wanted text has to follow the fixed prefix directly. The time 1e30 is a number but does not
// fit in 64 bits, and it gets the same message as a string or a null.
TEST(RawNumericValues, BadSamplesNameTheirPosition) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[[1000, 1], [2000]]", "raw sample 1: has fewer than two elements"},
      {"[[]]", "raw sample 0: has fewer than two elements"},
      {"[[1, 2], [3, 4], null]", "raw sample 2: has fewer than two elements"},
      {"[[\"1500\", 2.5]]", "raw sample 0: time is not a number"},
      {"[[1, 1], [null, 2]]", "raw sample 1: time is not a number"},
      {"[[1e30, 2]]", "raw sample 0: time is not a number"},
      {"[[1, \"2.5\"]]", "raw sample 0: value is neither a number nor null"},
      {"[[1, 2], 3]", "raw sample 1: is not an array"},
      {"{\"data\": []}", "cannot read raw reply: want array, got object"},
      {"\"[[1, 2]]\"", "cannot read reply: want array of arrays, got string"},
      {"[[1, 2]", ""},
      {"nul", ""},
      {"nonsense", ""},
  };
  for (const auto& c : cases) {
    auto data = DecodeRaw(c.json);
    ASSERT_FALSE(data.has_value()) << c.json;
    EXPECT_THAT(data.error().message(), HasSubstr(std::string("failed to deserialize raw numeric response ") + c.error))
        << c.json;
  }
}

// Keys match whatever their case ("Misdirected") and unknown ones are skipped, but a count must be
// a plain unsigned integer: both -1 and 1.0 are refused.
TEST(QuarnelPutResponse, Reads) {
  struct Case {
    const char* json;
    bool ok;
    QuarnelPutResponse want;
  } cases[] = {
      {R"({"errors": 1, "Misdirected": 2, "records": 3, "updated": 4, "x": []})", true, {1, 2, 3, 4}},
      {R"({})", true, {}},
      {R"({"records": 1} {"records": 2}])", true, {0, 0, 1, 0}},
      {R"(null)", true, {}},
      {R"({"records": -1})", false, {}},
      {R"({"records": 1.0})", false, {}},
      {R"([1])", false, {}},
  };
  for (const auto& c : cases) {
    QuarnelPutResponse got;
    std::string json = c.json;
    auto r = decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadQuarnelPutResponse(doc, got); });
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    // After a failure the record may be partly filled, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

// Quotes are escaped, while <, > and & go out as they are, and the body ends in a newline.
TEST(RebuildActivity, BodyIsAnArrayOfObjects) {
  auto body = rebuildActivityBody({{"u-1", "cpu <user> & \"sys\""}});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "[{\"check_uuid\":\"u-1\",\"metric_name\":\"cpu <user> & \\\"sys\\\"\"}]\n");
}

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// What a loopback node saw of one request.
struct Received {
  // The target as sent, with its percent escapes and query, so that tests can check the escaping.
  std::string target;
  std::string body;
  // Optional, to tell a header that was not sent from one sent empty.
  std::optional<std::string> contentType;
  std::optional<std::string> dataPoints;
};

// A node on loopback answering raw reads with `rawReply` and writes with
// `putReply`, recording what it receives.
struct RawNode {
  testing::TestServer server;
  NodePtr node;
  // The handlers read both replies without taking the mutex, so set them only while no request is
  // running.
  std::string rawReply = "[]";
  std::string putReply = R"({"errors": 0, "misdirected": 0, "records": 0, "updated": 0})";
  std::vector<Received> seen;
  // Guards seen.
  std::mutex mu;

  explicit RawNode(std::string name, std::string identity = "", std::string topoDoc = "") : server(name) {
    // The handlers keep this pointer, so a RawNode must stay where it was built; the test with
    // several nodes holds them through unique_ptr.
    auto record = [this](const httplib::Request& req) {
      Received r{req.target, req.body, std::nullopt, std::nullopt};
      if (req.has_header("Content-Type")) r.contentType = req.get_header_value("Content-Type");
      if (req.has_header("X-Drovel-Datapoints")) r.dataPoints = req.get_header_value("X-Drovel-Datapoints");
      std::lock_guard l(mu);
      seen.push_back(std::move(r));
    };
    server.server().Get(R"(/raw/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(rawReply, "application/json");
    });
    server.server().Post(R"(/raw|/surrogate/activity_rebuild)",
                         [this, record](const httplib::Request& req, httplib::Response& res) {
                           record(req);
                           res.set_content(putReply, "application/json");
                         });
    // Topology fetches are not recorded, so they never count among the requests a test expects.
    server.server().Get(R"(/topology/xml/.*)", [topoDoc](const httplib::Request&, httplib::Response& res) {
      res.set_content(topoDoc, "text/xml");
    });
    // All handlers are registered before the server starts, as its threads read the handler list
    // without a lock.
    server.Start();
    node = std::make_shared<DrovelNode>(URL::Parse(server.url()).value(), identity, topoDoc.empty() ? "" : "t1");
  }

  // Returns a copy, so the caller can look through it while the server goes on recording.
  std::vector<Received> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  void Clear() {
    std::lock_guard l(mu);
    seen.clear();
  }
};

std::shared_ptr<DrovelClient> clientOf(const std::vector<NodePtr>& nodes) {
  auto c = std::make_shared<DrovelClient>(*NewConfig().value());
  // Without this, a failing call would really wait between passes: 200 ms after the first, 201 ms
  // after the second.
  c->SetSleepFunc([](std::chrono::nanoseconds) {});
  c->AddNodes(nodes);
  c->ActivateNodes(nodes);
  return c;
}

// The metric arrives already escaped and its escapes must not be escaped again, whereas a slash in
// the uuid becomes %2F. The dots of a bare "." or ".." are escaped too.
TEST(ReadRawNumericValues, SendsPathAndQueryAndKeepsMilliseconds) {
  RawNode a("A");
  a.rawReply = "[[1500, 2.5], [2999, null]]";
  auto client = clientOf({a.node});
  struct Case {
    std::string uuid, metric, path;
  } cases[] = {
      {"0dec0de0-0000-4000-8000-000000000001", "cpu%20user%2Fsys",
       "/raw/0dec0de0-0000-4000-8000-000000000001/cpu%20user%2Fsys"},
      // Elements that path cleaning would take as steps stay elements.
      {"u", "..", "/raw/u/%2E%2E"},
      {"u", ".", "/raw/u/%2E"},
      {"../x", "m", "/raw/..%2Fx/m"},
  };
  for (const auto& c : cases) {
    // Empties the record so that the count below covers this case alone.
    a.Clear();
    auto data = client->ReadRawNumericValuesContext(Context::Background(), Time(10s), Time(20500ms), c.uuid, c.metric,
                                                    {a.node});
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(*data, (std::vector<RawNumericValue>{Sample(1500, 2.5), Sample(2999, std::nullopt)}));
    auto seen = a.Seen();
    // The node is both named in the call and active, yet a good reply must end the call after one
    // request.
    ASSERT_EQ(seen.size(), 1u);
    // Whole seconds are written bare (10 s as 10), others with three decimals (20500 ms as
    // 20.500).
    EXPECT_EQ(seen[0].target, c.path + "?end_ts=20.500&start_ts=10");
  }

  // The reply has status 200 but its second sample is too short. Matching the whole message fixes
  // the order of the prefixes, from the reply down to the sample.
  a.rawReply = "[[1500, 2.5], [2999]]";
  auto bad = client->ReadRawNumericValuesContext(Context::Background(), Time(1s), Time(2s), "u", "m", {a.node});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unable to decode Quarnel response: failed to decode JSON: failed to deserialize raw numeric response "
            "raw sample 1: has fewer than two elements");
}

TEST(ReadRawNumericValues, WithoutANodeAsksTheFirstActiveOwner) {
  const std::string doc = R"(<nodes write_copies="2">
    <node id="n1" address="10.0.0.1" port="8091" apiport="8112" weight="32"/>
    <node id="n2" address="10.0.0.2" port="8091" apiport="8112" weight="32"/>
    <node id="n3" address="10.0.0.3" port="8091" apiport="8112" weight="32"/>
  </nodes>)";
  std::map<std::string, std::unique_ptr<RawNode>> nodes;
  // Every node serves the same topology document, so placement does not depend on which one is
  // asked for it.
  for (std::string id : {"n1", "n2", "n3"}) nodes[id] = std::make_unique<RawNode>(id, id, doc);
  auto client = clientOf({nodes["n1"]->node, nodes["n2"]->node, nodes["n3"]->node});
  const std::string uuid = "0dec0de0-0000-4000-8000-000000000001";
  auto owners = client->FindMetricNodeIDs(uuid, "cpu");
  // Two owners out of three nodes, as write_copies says.
  ASSERT_EQ(owners.size(), 2u);
  auto reads = [&](const std::string& id) {
    size_t k = 0;
    for (const auto& r : nodes[id]->Seen()) k += r.target.starts_with("/raw/");
    return k;
  };
  // Repeating the read shows that the choice stays on the first owner and does not rotate.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->ReadRawNumericValuesContext(Context::Background(), Time(1s), Time(2s), uuid, "cpu"));
  }
  EXPECT_EQ(reads(owners[0]), 5u);
  client->DeactivateNodes({nodes[owners[0]]->node});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->ReadRawNumericValuesContext(Context::Background(), Time(1s), Time(2s), uuid, "cpu"));
  }
  // Counts add up over the whole test, so exactly 5 also proves that the second owner got none of
  // the earlier reads.
  EXPECT_EQ(reads(owners[1]), 5u);
}

TEST(WriteRaw, SendsTheBatchWithItsHeaders) {
  RawNode a("A");
  a.putReply = R"({"errors": 0, "misdirected": 1, "records": 3, "updated": 2})";
  auto client = clientOf({a.node});
  // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
  // 13 bytes include the literal's closing zero.
  const std::string batch("VEML\0\x01\xff body", 13);
  // The flag changes only the Content-Type: the flatbuffer type when true, no such header when
  // false. Body and data point count are the same both times.
  for (bool fb : {true, false}) {
    a.Clear();
    auto r = client->WriteRawContext(Context::Background(), batch, fb, 3);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (QuarnelPutResponse{0, 1, 3, 2}));
    auto seen = a.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/raw");
    EXPECT_EQ(seen[0].body, batch);
    EXPECT_EQ(seen[0].dataPoints, "3");
    EXPECT_EQ(seen[0].contentType,
              fb ? std::optional<std::string>("application/x-velmora-metric-list-flatbuffer") : std::nullopt);
  }
  // A count given as a string is refused. Only the common prefix is checked, as the rest is the
  // decoder's wording.
  a.putReply = R"({"records": "3"})";
  auto bad = client->WriteRawContext(Context::Background(), batch, true, 3, {a.node});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("unable to decode Quarnel response: failed to decode JSON: "));
}

// The reply leaves out two counters, which must come back as 0. The backtick in the metric name
// needs no JSON escape, and no Content-Type is sent.
TEST(RebuildActivity, PostsTheListAndReturnsTheSummary) {
  RawNode a("A");
  a.putReply = R"({"errors": 1, "records": 1})";
  auto client = clientOf({a.node});
  auto r = client->RebuildActivityContext(Context::Background(), a.node, {{"u-1", "cpu`user"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (QuarnelPutResponse{.Errors = 1, .Records = 1}));
  auto seen = a.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/surrogate/activity_rebuild");
  EXPECT_EQ(seen[0].body, "[{\"check_uuid\":\"u-1\",\"metric_name\":\"cpu`user\"}]\n");
  EXPECT_EQ(seen[0].contentType, std::nullopt);
}

}  // namespace
}  // namespace drovelkit
