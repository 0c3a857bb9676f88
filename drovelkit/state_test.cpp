/*
 * Checks the state and stats readers at two levels. DecodeState and DecodeStats run JSON literals
 * straight through the readers, for member matching, duplicates and wrong kinds. The GetNodeState
 * and GetStats tests go through a client to a local HTTP server, which adds the request, the error
 * wrapping and the rollup period check. Those tests register their handlers before calling Start,
 * and some change a captured reply string between requests to alter what the node answers.
 */
#include "drovelkit/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovelkit/client.h"
#include "drovelkit/json.h"
#include "drovelkit/testing_client.h"
#include "drovelkit/stats.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls ReadNodeState through decodeJSON, not readNodeStateReply, so periods are not range-checked
// here and errors carry no node name. The text is taken by value because the decoder wants a
// pointer to a string it may modify.
base::Result<NodeState> DecodeState(std::string json) {
  NodeState s;
  auto r = decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadNodeState(doc, s); });
  if (!r) return base::Fail(r.error());
  return s;
}

TEST(NodeState, ReadsEveryKindOfMember) {
  // One reply covers many rules at once: "Identity" and "NEXT" match despite their case, a null
  // section is accepted, 60.0 counts as 60, and unknown members of any shape are passed over. The
  // base rollup is 2^64 - 1, which a detour through double would round up to 2^64.
  auto s = DecodeState(R"({
    "Identity": "0d3c6a0e-node-1", "current": "topo-a", "NEXT": "topo-b",
    "nnt": {"rollups": [60, 300], "aggregate": {"put.calls": 7, "fs": {"id": 3, "totalMb": 10.5, "availMb": 2}},
            "rollup_60": {"get.calls": 4, "get.proxy_calls": 1, "extend.calls": 2},
            "rollup_300": {}, "other": "ignored"},
    "text": null,
    "histogram": {"rollups": [60.0]},
    "base_rollup": 18446744073709551615, "rollups": [60, 300, 1800],
    "nnt_cache_size": 0, "rusage.utime": 1.25, "rusage.maxrss": 1024, "rusage.nivcsw": 9,
    "max_peer_lag": 0.5, "avg_peer_lag": null,
    "features": {"histogram:store": "0", "text:store": "1", "unknown": "1", "nnt:store": "1"},
    "version": "1.2.3", "application": "quarnel", "unknown_member": [1, {"x": "y"}]
  })");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Identity, "0d3c6a0e-node-1");
  EXPECT_EQ(s->Current, "topo-a");
  EXPECT_EQ(s->Next, "topo-b");
  EXPECT_EQ(s->NNT.RollupList, (std::vector<uint64_t>{60, 300}));
  EXPECT_EQ(s->NNT.Aggregate.PutCalls, 7u);
  EXPECT_EQ(s->NNT.Aggregate.FilesSystem.ID, 3u);
  EXPECT_EQ(s->NNT.Aggregate.FilesSystem.TotalMB, 10.5);
  EXPECT_EQ(s->NNT.Aggregate.FilesSystem.FreeMB, 2);
  ASSERT_EQ(s->NNT.RollupEntries.size(), 2u);  // "rollups" is not an entry
  // "rollup_300" is an empty object and still makes an entry, while "other" makes none; hence the
  // two entries asserted above.
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_60").GetCalls, 4u);
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_60").GetProxyCalls, 1u);
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_60").ExtendCalls, 2u);
  // A null text section leaves a plain empty Rollup, whereas the missing "nntbs" below leaves no
  // Rollup at all.
  EXPECT_TRUE(s->Text.RollupList.empty());
  EXPECT_EQ(s->Histogram.RollupList, (std::vector<uint64_t>{60}));
  EXPECT_FALSE(s->NNTBS.has_value());
  EXPECT_EQ(s->BaseRollup, 18446744073709551615u);
  EXPECT_EQ(s->Rollups, (std::vector<uint64_t>{60, 300, 1800}));
  EXPECT_EQ(s->RUsageUTime, 1.25);
  EXPECT_EQ(s->RUsageMaxRSS, 1024u);
  EXPECT_EQ(s->RUsageNivcSW, 9u);
  EXPECT_EQ(s->MaxPeerLag, 0.5);
  EXPECT_TRUE(s->Features.NNTStore);
  EXPECT_TRUE(s->Features.TextStore);
  // This flag is sent as "0"; the ones after it are not sent. Both ways must end in false.
  EXPECT_FALSE(s->Features.HistogramStore);
  EXPECT_FALSE(s->Features.NNTSecondOrder);
  EXPECT_FALSE(s->Features.HistogramDynamicRollups);
  EXPECT_FALSE(s->Features.FeatureFlags);
  EXPECT_EQ(s->Version, "1.2.3");
  EXPECT_EQ(s->Application, "quarnel");
}

// Presence is told apart from emptiness: {} gives a section without periods, null gives none. The
// last row sends the member twice, and the null must undo the section read before it.
TEST(NodeState, NNTBSSectionPresence) {
  struct Case {
    const char* json;
    bool present;
    std::vector<uint64_t> periods;
  } cases[] = {
      {R"({})", false, {}},
      {R"({"nntbs": null})", false, {}},
      {R"({"nntbs": {}})", true, {}},
      {R"({"NNTBS": {"rollups": [60, 3600]}})", true, {60, 3600}},
      {R"({"nntbs": {"rollups": [60]}, "nntbs": null})", false, {}},
  };
  for (const auto& c : cases) {
    auto s = DecodeState(c.json);
    ASSERT_TRUE(s.has_value()) << c.json << ": " << s.error().message();
    // Must be an ASSERT, since the next check dereferences the optional.
    ASSERT_EQ(s->NNTBS.has_value(), c.present) << c.json;
    if (c.present) {
      EXPECT_EQ(s->NNTBS->RollupList, c.periods) << c.json;
    }
  }
}

TEST(NodeState, SectionMembersAreMatchedExactly) {
  // A section is read as a map: only "rollup_" in that case forms an entry,
  // and a differently written "Rollups" is no period list.
  auto s = DecodeState(R"({"nnt": {"Rollups": [60], "ROLLUP_60": {}, "rollup_": {"put.calls": 1},
                                    "rollup_60": {"PUT.CALLS": 5}}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The differently written names are ignored rather than refused, so the read succeeds and the
  // two lowercase names, the bare "rollup_" among them, are the only entries.
  EXPECT_TRUE(s->NNT.RollupList.empty());
  ASSERT_EQ(s->NNT.RollupEntries.size(), 2u);
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_").PutCalls, 1u);
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_60").PutCalls, 5u);  // counters are matched without case
}

// The aggregate breaks off at its first counter, so "get.calls": 5 must not show up. The members
// after it, in the section and at the root, prove that reading goes on correctly past a half-read
// object.
TEST(NodeState, AggregateThatDoesNotReadStaysEmpty) {
  auto s = DecodeState(R"({"nnt": {"aggregate": {"put.calls": "x", "get.calls": 5}, "rollups": [60],
                                    "rollup_60": {"get.calls": 2}}, "identity": "n1"})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->NNT.Aggregate.GetCalls, 0u);
  EXPECT_EQ(s->NNT.RollupList, (std::vector<uint64_t>{60}));
  EXPECT_EQ(s->NNT.RollupEntries.at("rollup_60").GetCalls, 2u);
  EXPECT_EQ(s->Identity, "n1");
}

TEST(NodeState, MembersOfTheWrongKindFail) {
  // `error` is the part of the message that points at the bad value. Element numbers start at 0,
  // so -300 in [60, -300] is element 1. 18446744073709551616 is 2^64, one more than the field can
  // hold, and 1e3 is refused for its notation although its value is whole. The object cut off
  // before its closing brace must fail even though its one member reads.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"base_rollup": -1})", "\"base_rollup\""},
      {R"({"base_rollup": 1.5})", "\"base_rollup\""},
      {R"({"base_rollup": 1e3})", "\"base_rollup\""},
      {R"({"base_rollup": "60"})", "got string"},
      {R"({"base_rollup": 18446744073709551616})", "\"base_rollup\""},
      {R"({"rusage.maxrss": true})", "\"rusage.maxrss\""},
      {R"({"identity": 5})", "\"identity\""},
      {R"({"rusage.utime": "1"})", "\"rusage.utime\""},
      {R"({"rollups": [60, -300]})", "element 1"},
      {R"({"nnt": []})", "section \"nnt\""},
      {R"({"nnt": {"rollups": [60, "300"]}})", "\"rollups\" element 1"},
      {R"({"nnt": {"rollups": [-60]}})", "\"rollups\" element 0"},
      {R"({"text": {"rollup_60": {"put.calls": -1}}})", "\"rollup_60\""},
      {R"({"text": {"rollup_60": 7}})", "\"rollup_60\""},
      {R"({"nnt": {"rollup_60": {"fs": {"id": "a"}}}})", "\"id\""},
      {R"({"features": {"nnt:store": 1}})", "feature \"nnt:store\""},
      {R"({"features": ["nnt:store"]})", "\"features\""},
      {R"([])", "want object"},
      {R"({"identity": "n1")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = DecodeState(c.json);
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.json;
  }
}

// What follows the first complete value is not parsed, so neither the second object nor the
// unclosed text after it causes an error.
TEST(NodeState, OnlyTheFirstValueIsRead) {
  auto s = DecodeState("{\"identity\": \"n1\"}\n{\"identity\": \"n2\"} \"unclosed");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Identity, "n1");
}

// The stats counterpart of DecodeState: the same decodeJSON route, with ReadStats as the reader.
base::Result<Stats> DecodeStats(std::string json) {
  Stats s;
  auto r = decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadStats(doc, s); });
  if (!r) return base::Fail(r.error());
  return s;
}

// The accessors look for a text under "_value". A bare text, a number or an array in its place
// does not fail the read; the accessor just finds nothing. Of two members with the same name the
// later one counts, and a null document reads as a tree without members.
TEST(Stats, Accessors) {
  struct Case {
    const char* json;
    const char* identity;
    const char* topology;
    const char* semver;
  } cases[] = {
      {R"({"identity": {"_value": "n1", "_type": "s"}, "topology": {"current": {"_value": "abc"},
          "next": {"_value": "def"}}, "semver": {"_value": "2.0.1"}, "other": [1, 2]})",
       "n1", "abc", "2.0.1"},
      {R"({"identity": "n1", "topology": {"current": "abc"}})", "", "", ""},
      {R"({"identity": {"_value": 5}, "topology": [], "semver": {}})", "", "", ""},
      {R"({"Identity": {"_value": "n1"}})", "", "", ""},  // a map: names are exact
      {R"({"identity": {"_value": "old"}, "identity": {"_value": "new"}})", "new", "", ""},
      {R"({})", "", "", ""},
      {"null", "", "", ""},
  };
  for (const auto& c : cases) {
    auto s = DecodeStats(c.json);
    ASSERT_TRUE(s.has_value()) << c.json << ": " << s.error().message();
    EXPECT_EQ(s->Identity(), c.identity) << c.json;
    EXPECT_EQ(s->CurrentTopology(), c.topology) << c.json;
    EXPECT_EQ(s->SemVer(), c.semver) << c.json;
  }
  // Only the first row has a "next" topology, so it must stay first. The loop has already asserted
  // that this row decodes, which is why the result is used unchecked.
  auto full = DecodeStats(cases[0].json);
  EXPECT_EQ(full->NextTopology(), "def");
}

// Null is accepted by the test above, but an array or a bare scalar is not. The last text is an
// object cut off before its member's value.
TEST(Stats, RejectsWhatIsNoObject) {
  for (const char* json : {"[]", "\"text\"", "12", "{\"a\": "}) {
    EXPECT_FALSE(DecodeStats(json).has_value()) << json;
  }
}

using OneNode = testing::OneNodeClient;

TEST(GetNodeState, AsksTheNodeAndDecodes) {
  OneNode n;
  std::string reply = R"({"identity": "n1", "nntbs": {"rollups": [60]}})";
  // The handler captures `reply` by reference, so assigning to it later changes what the next
  // request gets.
  n.server.server().Get(
      "/state", [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  n.Start();
  // An empty node list must fall back to the client's own node, so both calls reach the same
  // server and give the same state.
  for (const auto& nodes : {std::vector<NodePtr>{}, std::vector<NodePtr>{n.node}}) {
    auto s = n.client->GetNodeStateContext(Context::Background(), nodes);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->Identity, "n1");
    ASSERT_TRUE(s->NNTBS.has_value());
    EXPECT_EQ(s->NNTBS->RollupList, std::vector<uint64_t>{60});
  }
  reply = R"({"base_rollup": "60"})";
  auto bad = n.client->GetNodeStateContext(Context::Background(), {n.node});
  ASSERT_FALSE(bad.has_value());
  // The message reads from the outside in: first the node, added by readNodeStateReply, then the
  // decoder's wording, then the reader's complaint about the member. StartsWith fixes that order.
  EXPECT_THAT(bad.error().message(),
              StartsWith("the state reply of node " + n.url() +
                         " could not be decoded: unable to decode Quarnel response: failed to decode JSON: cannot "
                         "read \"base_rollup\""));
  EXPECT_TRUE(bad.error().Is(kUndecodableState));
  // Covers all three requests, including the one whose reply did not decode.
  for (const auto& r : n.server.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/state");
    EXPECT_EQ(r.body, "");
  }
}

TEST(GetNodeState, RefusesRollupPeriodsTheFormatsCannotCarry) {
  OneNode n;
  std::string reply;
  n.server.server().Get(
      "/state", [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  n.Start();
  // The rows fail at different stages. 1.5 is refused by ReadPeriod during decoding; 0 and
  // 4294967296, which is 2^32, decode well and are refused by checkRollupPeriods afterwards. The
  // messages therefore begin differently, so `want` is matched as a substring, but the node's URL
  // and the error kind must be there either way.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"identity": "n1", "nnt": {"rollups": [60, 0]}})", "section \"nnt\": rollup period 0 is not"},
      {R"({"identity": "n1", "nntbs": {"rollups": [1.5]}})", "\"rollups\" element 0: 1.5 is not a whole number"},
      {R"({"identity": "n1", "histogram": {"rollups": [4294967296]}})",
       "section \"histogram\": rollup period 4294967296 is not"},
      {R"({"identity": "n1", "rollups": [0]})", "rollup period 0 is not a whole number of seconds from 1"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto st = n.client->GetNodeStateContext(Context::Background(), {n.node});
    ASSERT_FALSE(st) << c.reply;
    EXPECT_THAT(st.error().message(), HasSubstr(n.url())) << c.reply;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_TRUE(st.error().Is(kUndecodableState));
  }
  // The accepted edge: 4294967295 is 2^32 - 1, the largest period allowed, and 60.0 passes as a
  // whole number.
  reply = R"({"identity": "n1", "nnt": {"rollups": [60.0, 4294967295]}})";
  auto st = n.client->GetNodeStateContext(Context::Background(), {n.node});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->NNT.RollupList, (std::vector<uint64_t>{60, 4294967295}));
}

TEST(GetStats, ReadsTheTreeAndPassesRequestErrorsOn) {
  OneNode n;
  n.server.server().Get("/stats.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"identity": {"_value": "n1"}, "semver": {"_value": "3.1"}})", "application/json");
  });
  n.Start();
  auto s = n.client->GetStats({n.node});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Identity(), "n1");
  EXPECT_EQ(s->SemVer(), "3.1");
  EXPECT_EQ(s->CurrentTopology(), "");

  // This server has no "/state" handler, so httplib answers 404. The error must come through as a
  // failed request, without the wording used for a state that does not decode.
  auto missing = n.client->GetNodeStateContext(Context::Background(), {n.node});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("error returned from Quarnel (" + n.server.host() + "): [404]"));

  // With neither a configured node nor one passed in, the call has nothing to ask and must say so
  // instead of returning empty stats.
  DrovelClient empty(*NewConfig().value());
  EXPECT_EQ(empty.GetStats().error().message(), "no active nodes");
}

}  // namespace
}  // namespace drovelkit
