/*
 * Exercises encoding to text and decoding through a callback that reads the parsed document and
 * returns a Result. Values are read with simdjson's on-demand API, so a value of the wrong type
 * fails inside the callback, at the read. In the last test the order of steps matters: a large
 * decode grows the parser, a lease then looks at its capacity, and a rejected document comes just
 * before a good one.
 */
#include "drovelkit/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace drovelkit {
namespace {

struct Sample {
  std::string name;
  void WriteJSON(base::JsonWriter& w) const { w.BeginObject().Key("name").String(name).EndObject(); }
};

TEST(JSON, EncodeAddsNewlineAndKeepsMarkup) {
  EXPECT_EQ(encodeJSON(Sample{"<a&b>"}).value(), "{\"name\":\"<a&b>\"}\n");
}

TEST(JSON, DecodeReportsNilReaderAndBadInput) {
  auto nil = decodeJSON(nullptr, [](simdjson::ondemand::document&) -> base::Result<void> { return {}; });
  EXPECT_EQ(nil.error().message(), "unable to decode from nil reader");

  // Text after the first value does not fail the decode: the callback still gets 7.
  std::string body = "{\"n\": 7} trailing";
  int64_t n = 0;
  auto ok = decodeJSON(&body, [&](simdjson::ondemand::document& d) -> base::Result<void> {
    if (auto e = d["n"].get_int64().get(n)) return base::Fail(base::Error(simdjson::error_message(e)));
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 7);

  // Valid JSON with a string where an integer is wanted: the error starts in the callback, and the
  // prefix checked below is put before it.
  std::string wrong = "{\"n\": \"x\"}";
  auto bad = decodeJSON(&wrong, [&](simdjson::ondemand::document& d) -> base::Result<void> {
    if (auto e = d["n"].get_int64().get(n)) return base::Fail(base::Error(simdjson::error_message(e)));
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode JSON: ")) << bad.error().message();
}

// Each thread keeps its parser from one document to the next; a document
// decoded while another is being read gets a parser of its own, and a
// document the parser rejected leaves nothing behind for the next one.
TEST(JSON, DecodeKeepsTheThreadsParserAndNestsSafely) {
  auto readInts = [](simdjson::ondemand::document& d, std::vector<int64_t>& out,
                     const std::function<void()>& between) -> base::Result<void> {
    for (auto e : d.get_array()) {
      int64_t v = 0;
      if (auto err = e.get_int64().get(v)) return base::Fail(base::Error(simdjson::error_message(err)));
      out.push_back(v);
      // The size is 1 just once, so the nested decode runs after the first element, while 4999 are
      // unread. Sharing one parser would overwrite what the outer loop still has to read.
      if (out.size() == 1) between();
    }
    return {};
  };
  std::string big = "[1";
  for (int i = 2; i <= 5000; ++i) big += "," + std::to_string(i);
  big += "]";
  std::vector<int64_t> outer, inner;
  auto r = decodeJSON(&big, [&](simdjson::ondemand::document& d) {
    return readInts(d, outer, [&] {
      std::string small = "[7,8,9]";
      EXPECT_TRUE(decodeJSON(&small, [&](simdjson::ondemand::document& e) { return readInts(e, inner, [] {}); }));
    });
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(outer.size(), 5000u);
  EXPECT_EQ(outer.back(), 5000);
  EXPECT_EQ(inner, (std::vector<int64_t>{7, 8, 9}));
  {
    // A new parser would have no such capacity, so this shows the lease hands out the one that
    // read the large text.
    JsonParserLease Lease;
    EXPECT_GE(Lease.parser().capacity(), big.size());
  }

  std::string broken = "[1,2,";
  EXPECT_FALSE(decodeJSON(&broken, [&](simdjson::ondemand::document& d) {
    std::vector<int64_t> ignored;
    return readInts(d, ignored, [] {});
  }));
  std::string after = "[3]";
  std::vector<int64_t> got;
  ASSERT_TRUE(decodeJSON(&after, [&](simdjson::ondemand::document& d) { return readInts(d, got, [] {}); }));
  EXPECT_EQ(got, (std::vector<int64_t>{3}));
}

}  // namespace
}  // namespace drovelkit
