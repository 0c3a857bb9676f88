/*
 * Checks the tag records on two levels. The first tests feed JSON text to the readers through
 * DecodeItems and look at the writer's output through Encode. The FindTags tests make a client
 * search over HTTP against SearchNode, a local server whose reply and result-count header are set
 * before a search and whose recorded targets and limit headers can be compared afterwards. The
 * last test sends names with stray bytes along that whole path.
 */
#include "drovelkit/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovelkit/client.h"
#include "drovelkit/json.h"
#include "drovelkit/testing_client.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Result<std::vector<FindTagsItem>> DecodeItems(std::string json) {
  std::vector<FindTagsItem> items;
  auto r = decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadFindTagsItems(doc, items); });
  if (!r) return base::Fail(r.error());
  return items;
}

std::string Encode(const FindTagsItem& item) {
  base::JsonWriter w;
  item.MarshalJSON(w);
  return *std::move(w).Take();
}

TEST(FindTagsItem, ReadsReplyItems) {
  // Three items: one with all members filled, one with names in other cases and null for two
  // members, and a bare null. Unknown members, nested and scalar, stand among the known ones to
  // show that reading goes on after them.
  auto items = DecodeItems(R"([
    {"uuid": "11111111-2222-3333-4444-555555555555", "check_tags": ["a:b", "c:d"],
     "metric_name": "cpu|ST[env:prod]", "type": "numeric,histogram", "account_id": -7,
     "activity": [[100, 200], [300, 400]], "unknown": {"x": [1]},
     "latest": {"numeric": [[5000, null], [6000, 1.5]], "text": [[7000, "up"]],
                "histogram": [[8000, "AAA="]], "other": 1}},
    {"UUID": "u2", "Metric_Name": "m2", "TYPE": "text", "latest": null, "check_tags": null},
    null
  ])");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 3u);
  const FindTagsItem& a = (*items)[0];
  EXPECT_EQ(a.UUID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(a.CheckTags, (std::vector<std::string>{"a:b", "c:d"}));
  EXPECT_EQ(a.MetricName, "cpu|ST[env:prod]");
  EXPECT_EQ(a.Type, "numeric,histogram");
  EXPECT_EQ(a.AccountID, -7);
  EXPECT_EQ(a.Activity, (std::vector<std::vector<int64_t>>{{100, 200}, {300, 400}}));
  ASSERT_TRUE(a.Latest.has_value());
  // A null value keeps its time and leaves the value unset; it is not read as 0.
  EXPECT_EQ(a.Latest->Numeric, (std::vector<FindTagsLatestNumeric>{{5000, std::nullopt}, {6000, 1.5}}));
  EXPECT_EQ(a.Latest->Text, (std::vector<FindTagsLatestText>{{7000, "up"}}));
  EXPECT_EQ(a.Latest->Histogram, (std::vector<FindTagsLatestHistogram>{{8000, "AAA="}}));
  // A null member gives the same result as a missing one, hence the comparison with an item that
  // sets three texts only.
  EXPECT_EQ((*items)[1], (FindTagsItem{.UUID = "u2", .MetricName = "m2", .Type = "text"}));
  EXPECT_EQ((*items)[2], FindTagsItem{});
}

TEST(FindTagsItem, ReadsEscapesInNamesAndTexts) {
  auto items = DecodeItems(R"([{"\u0075UID": "a\"b\\c\/d\n\t\u00e9\ud83d\ude00", "metric_\u006Eame": "\ud800x\udc00",
                                "type": "", "check_tags": ["\u0000"]}])");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  EXPECT_EQ((*items)[0].UUID, "a\"b\\c/d\n\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*items)[0].MetricName, "\xef\xbf\xbdx\xef\xbf\xbd");  // unpaired surrogates
  EXPECT_EQ((*items)[0].CheckTags, std::vector<std::string>{std::string(1, '\0')});
  // \x is no JSON escape and G is no hex digit; either makes the whole read fail.
  for (const char* bad : {R"([{"uuid": "a\x"}])", R"([{"uuid": "\u12G4"}])"}) {
    EXPECT_FALSE(DecodeItems(bad).has_value()) << bad;
  }
}

TEST(FindTagsItem, WritesTypeCapitalisedAndLeavesOutEmptyMembers) {
  EXPECT_EQ(Encode({.UUID = "u", .MetricName = "m", .Type = "numeric"}),
            R"({"uuid":"u","metric_name":"m","Type":"numeric","account_id":0})");
  FindTagsItem full{.UUID = "u",
                    .CheckTags = {"t"},
                    .MetricName = "a \"b\"",
                    .Type = "text",
                    .AccountID = 5,
                    .Activity = {{1, 2}},
                    .Latest = FindTagsLatest{.Numeric = {{5000, std::nullopt}}, .Histogram = {{1, "AAA="}}}};
  // Text is empty and so has no key between numeric and histogram, while the null inside the
  // numeric pair is written out.
  EXPECT_EQ(Encode(full), R"({"uuid":"u","check_tags":["t"],"metric_name":"a \"b\"","Type":"text","account_id":5,)"
                          R"("activity":[[1,2]],"latest":{"numeric":[[5000,null]],"histogram":[[1,"AAA="]]}})");
  // A Latest that is set but holds nothing is still written, as {}, unlike one that is unset.
  EXPECT_EQ(Encode({.Latest = FindTagsLatest{}}),
            R"({"uuid":"","metric_name":"","Type":"","account_id":0,"latest":{}})");
}

TEST(FindTagsItem, WrittenItemsReadBack) {
  // The values sit where a round trip could lose something: INT64_MAX, which a double cannot hold,
  // 0.1, which has no exact binary form, unset values beside set ones, a backslash and a line
  // break.
  std::vector<FindTagsItem> items = {
      {.UUID = "u1", .MetricName = "name with blank/slash/..\n\xc3\xa9", .Type = "numeric", .AccountID = 1},
      {.UUID = "u2",
       .CheckTags = {"x", ""},
       .MetricName = "m",
       .Type = "text",
       .AccountID = INT64_MIN,
       .Activity = {{INT64_MAX}},
       .Latest = FindTagsLatest{.Numeric = {{-1, 0.1}, {2, std::nullopt}},
                                .Text = {{3, std::nullopt}, {4, "\\"}},
                                .Histogram = {{5, ""}}}},
  };
  auto text = MarshalFindTagsItems(items);
  ASSERT_TRUE(text.has_value());
  auto back = DecodeItems(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, items);
}

TEST(FindTagsItem, LatestValueErrors) {
  // The cases go through the checks of ReadLatest: length (with null counted as a wrong length),
  // then time, then value, each for the three kinds, and last an object where the array belongs.
  // The messages quote the array with its blanks as sent.
  struct Case {
    const char* latest;
    const char* error;
  } cases[] = {
      {R"({"numeric": [[1, 2, 3]]})", "unable to decode latest numeric value, invalid length: [1, 2, 3]: <nil>"},
      {R"({"text": [[1]]})", "unable to decode latest text value, invalid length: [1]: <nil>"},
      {R"({"histogram": [null]})", "unable to decode latest histogram value, invalid length: null: <nil>"},
      {R"({"numeric": [["1", 2]]})", "unable to decode latest numeric value, invalid timestamp: [\"1\", 2]"},
      {R"({"text": [[null, "a"]]})", "unable to decode latest text value, invalid timestamp: [null, \"a\"]"},
      {R"({"histogram": [[{}, "a"]]})", "unable to decode latest histogram value, invalid timestamp: [{}, \"a\"]"},
      {R"({"numeric": [[1, "2"]]})", "unable to decode latest numeric value, invalid value: [1, \"2\"]"},
      {R"({"text": [[1, 2]]})", "unable to decode latest text value, invalid value: [1, 2]"},
      {R"({"histogram": [[1, true]]})", "unable to decode latest histogram value, invalid value: [1, true]"},
      {R"({"numeric": [{"t": 1}]})", "cannot read latest numeric value: want array, got object"},
  };
  for (const auto& c : cases) {
    auto items = DecodeItems(std::string(R"([{"uuid": "u", "latest": )") + c.latest + "}]");
    ASSERT_FALSE(items.has_value()) << c.latest;
    EXPECT_THAT(items.error().message(), HasSubstr(c.error));
  }
}

TEST(FindTagsItem, LatestTimeDropsTheFraction) {
  // 5000.9 and -2.5 are cut toward zero. 1e3 is whole but not written as an integer, so it too
  // takes the path through double and gives 1000.
  auto items = DecodeItems(R"([{"latest": {"numeric": [[5000.9, 1], [-2.5, 2], [1e3, 3]]}}])");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  EXPECT_EQ((*items)[0].Latest->Numeric, (std::vector<FindTagsLatestNumeric>{{5000, 1}, {-2, 2}, {1000, 3}}));
}

TEST(FindTagsItem, MembersOfTheWrongKindFail) {
  // `error` is the part of the message that names the item or the member. Items count from 0, so a
  // bad second item is reported as "item 1". The last text ends before its array is closed.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"uuid": 5}])", "item 0: cannot read \"uuid\""},
      {R"([{}, {"account_id": 1.5}])", "item 1: cannot read \"account_id\""},
      {R"([{"account_id": "1"}])", "\"account_id\""},
      {R"([{"check_tags": "a"}])", "\"check_tags\""},
      {R"([{"check_tags": [1]}])", "\"check_tags\""},
      {R"([{"activity": [[1, 2.5]]}])", "\"activity\" range"},
      {R"([{"latest": []}])", "\"latest\""},
      {R"([5])", "item 0"},
      {R"({"uuid": "u"})", "want array"},
      {R"([{"uuid": "u"})", ""},
  };
  for (const auto& c : cases) {
    auto items = DecodeItems(c.json);
    ASSERT_FALSE(items.has_value()) << c.json;
    EXPECT_THAT(items.error().message(), HasSubstr(c.error)) << c.json;
  }
}

// A locators file is read up to the end of its first value.
TEST(FindTagsItem, TextAfterTheArrayIsNotRead) {
  // What follows the array would be an error if it were read: loose words, a string without its
  // end, bytes that are not UTF-8, a second closing bracket.
  for (const char* json : {
           R"([{"uuid": "u", "metric_name": "m", "Type": "numeric"}] trailing words)",
           "[{\"uuid\": \"u\", \"metric_name\": \"m\", \"Type\": \"numeric\"}]\n[\"unclosed",
           "[{\"uuid\": \"u\", \"metric_name\": \"m\", \"Type\": \"numeric\"}]\xff\xfe",
           R"([{"uuid": "u", "metric_name": "m", "Type": "numeric"}]])",
       }) {
    auto items = DecodeItems(json);
    ASSERT_TRUE(items.has_value()) << json << ": " << items.error().message();
    EXPECT_EQ(*items, (std::vector<FindTagsItem>{{.UUID = "u", .MetricName = "m", .Type = "numeric"}}));
  }
  auto empty = DecodeItems(" []  ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(FindTagsCount, Reads) {
  FindTagsCount count;
  // "Count" with a capital is accepted and "other" is passed over; further down, a count in quotes
  // is refused, not converted.
  std::string json = R"({"Count": 42, "estimate": true, "other": "x"})";
  ASSERT_TRUE(decodeJSON(&json, [&](simdjson::ondemand::document& doc) { return ReadFindTagsCount(doc, count); }));
  EXPECT_EQ(count.Count, 42);
  EXPECT_TRUE(count.Estimate);
  std::string bad = R"({"count": "42"})";
  EXPECT_FALSE(decodeJSON(&bad, [&](simdjson::ondemand::document& doc) { return ReadFindTagsCount(doc, count); }));
}

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A search node on loopback: it records the target and limit header of every
// search and answers with `reply` and, when set, a result-count header.
struct SearchNode : testing::OneNodeClient {
  std::string reply = "[]";
  std::optional<std::string> countHeader;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;  // target, limit header
  // Guards `seen`, which the server's threads append to while the test thread clears or copies it.
  std::mutex mu;

  std::vector<std::pair<std::string, std::optional<std::string>>> Seen() {
    std::lock_guard l(mu);
    return seen;
  }

  SearchNode() : OneNodeClient("S") {
    // The route is registered before Start, so no request can find the server without it.
    // req.target keeps the query encoded, which lets the tests compare the exact text the client
    // sent.
    server.server().Get(R"(/find/(\d+)/tags)", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> limit;
      if (req.has_header("X-Drovel-Advisory-Limit")) limit = req.get_header_value("X-Drovel-Advisory-Limit");
      std::lock_guard l(mu);
      seen.emplace_back(req.target, limit);
      if (countHeader) res.set_header("X-Drovel-Search-Result-Count", *countHeader);
      res.set_content(reply, "application/json");
    });
    Start();
  }
};

TEST(FindTags, BuildsTheRequest) {
  SearchNode n;
  // Start alone, Start at the epoch and Start at 999ms each drop both ends of the window. 12250ms
  // is written as 12.250 and 20s as plain 20. A limit of -1 is sent as it is, while 0 sends no
  // header.
  struct Case {
    std::string query;
    FindTagsOptions options;
    std::string target;
    std::optional<std::string> limit;
  } cases[] = {
      {"and(__name:*)", {}, "/find/42/tags?query=and%28__name%3A%2A%29&activity=0&latest=0", std::nullopt},
      {"x",
       {.Start = Time(12250ms), .End = Time(20s), .Activity = 1, .Latest = 1},
       "/find/42/tags?query=x&activity_start_secs=12.250&activity_end_secs=20&activity=1&latest=1",
       std::nullopt},
      {"x", {.Start = Time(5s)}, "/find/42/tags?query=x&activity=0&latest=0", std::nullopt},
      {"x", {.Start = Time(), .End = Time(20s)}, "/find/42/tags?query=x&activity=0&latest=0", std::nullopt},
      {"x", {.Start = Time(999ms), .End = Time(20s)}, "/find/42/tags?query=x&activity=0&latest=0", std::nullopt},
      {"a b&c=d", {.Limit = 500}, "/find/42/tags?query=a+b%26c%3Dd&activity=0&latest=0", "500"},
      {"x", {.CountOnly = 1, .Limit = -1}, "/find/42/tags?query=x&activity=0&latest=0&count_only=1", "-1"},
  };
  for (const auto& c : cases) {
    {
      // Each case starts with an empty record, so the size check below counts the requests of this
      // search alone.
      std::lock_guard l(n.mu);
      n.seen.clear();
    }
    // The reply has to fit the search: ReadFindTagsCount wants an object, ReadFindTagsItems an
    // array.
    n.reply = c.options.CountOnly ? R"({"count": 0})" : "[]";
    auto r = n.client->FindTags(42, c.query, c.options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto seen = n.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.target);
    EXPECT_EQ(seen[0].second, c.limit) << c.target;
  }
}

TEST(FindTags, ReadsItemsAndTheResultCount) {
  SearchNode n;
  n.reply = R"([{"uuid": "u1", "metric_name": "a", "type": "numeric"}, {"uuid": "u2", "metric_name": "b"}])";
  // A header that does not read as a whole number gives way to the number of items, 2, as with
  // "abc" and "12abc". "+7" and "-1" do read as numbers and win over it.
  struct Case {
    std::optional<std::string> header;
    int64_t count;
  } cases[] = {{std::nullopt, 2}, {"99", 99}, {"", 2}, {"abc", 2}, {"12abc", 2}, {"+7", 7}, {"-1", -1}};
  for (const auto& c : cases) {
    n.countHeader = c.header;
    auto r = n.client->FindTagsContext(Context::Background(), 1, "q", {}, {n.node});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Items.size(), 2u);
    EXPECT_EQ(r->Items[0].Type, "numeric");
    EXPECT_FALSE(r->FindCount.has_value());
    EXPECT_EQ(r->Count, c.count) << c.header.value_or("(none)");
  }

  // A count-only reply keeps its 5 in FindCount. Count comes from the header alone: 0 without one,
  // 12 with it.
  n.reply = R"({"count": 5, "estimate": true})";
  for (const auto& [header, count] :
       std::vector<std::pair<std::optional<std::string>, int64_t>>{{std::nullopt, 0}, {"12", 12}}) {
    n.countHeader = header;
    auto r = n.client->FindTags(1, "q", {.CountOnly = 1});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->Items.empty());
    ASSERT_TRUE(r->FindCount.has_value());
    EXPECT_EQ(r->FindCount->Count, 5);
    EXPECT_TRUE(r->FindCount->Estimate);
    EXPECT_EQ(r->Count, count);
  }

  n.countHeader.reset();
  n.reply = R"([{"uuid": "u1", "latest": {"text": [[1, 2]]}}])";
  auto bad = n.client->FindTags(1, "q", {});
  ASSERT_FALSE(bad.has_value());
  // Compared whole, to fix the order of the parts: the client's prefix, the decoder's, the item's
  // index, then the words of ReadLatest with the array quoted.
  EXPECT_EQ(bad.error().message(),
            "unable to decode Quarnel response: failed to decode JSON: item 0: "
            "unable to decode latest text value, invalid value: [1, 2]");
}

}  // namespace
}  // namespace drovelkit

namespace drovelkit {
namespace {

TEST(FindTags, NamesThatAreNotUTF8KeepTheirBytes) {
  SearchNode n;
  // The literal is split after \xff because the "d" is a hex digit and would be taken into the
  // escape. FF, the C3 before "|", the E2 82 before "]" and the lone 80 are stray bytes; the C3 A9
  // in u3 is well formed and must come through untouched.
  n.reply =
      "[{\"uuid\": \"u1\", \"metric_name\": \"good\", \"type\": \"numeric\"},"
      " {\"uuid\": \"u2\", \"metric_name\": \"b\xff"
      "d\xc3|ST[k:\xe2\x82]\", \"check_tags\": [\"t:\x80\"]},"
      " {\"uuid\": \"u3\", \"metric_name\": \"caf\xc3\xa9\"}]";
  auto found = n.client->FindTags(1, "and(__name:*)", FindTagsOptions{});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Items.size(), 3u);
  EXPECT_EQ(found->Items[0].MetricName, "good");
  EXPECT_EQ(found->Items[1].MetricName,
            "b\xff"
            "d\xc3|ST[k:\xe2\x82]");
  EXPECT_EQ(found->Items[1].CheckTags, std::vector<std::string>{"t:\x80"});
  EXPECT_EQ(found->Items[2].MetricName, "caf\xc3\xa9");

  // A reply that could hold the stand-ins itself is refused, naming where.
  n.reply = "[{\"uuid\": \"u1\", \"metric_name\": \"\\udbff\\ude41\"}, {\"uuid\": \"u2\", \"metric_name\": \"x\xff\"}]";
  found = n.client->FindTags(1, "and(__name:*)", FindTagsOptions{});
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(),
              ::testing::HasSubstr(fmt::format("bytes that are not UTF-8 at offset {}", n.reply.find('\xff'))));
  EXPECT_THAT(found.error().message(), ::testing::HasSubstr("x\\xff"));
}

}  // namespace
}  // namespace drovelkit
