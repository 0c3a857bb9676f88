/*
 * Checks the shared helpers against exact texts: escapes, queries, paths, URLs, error lists,
 * timestamps, JSON and XML. Much of it is tables of input and expected output, so a new case is
 * usually a new row. URL resolution is also compared with the parser over fixed and pseudo-random
 * references. The JSON tests nest one decode inside another to check how a thread's parser is
 * shared and reused.
 */
#include "drovelkit/common.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace drovelkit {
namespace {

TEST(Escape, QueryAndPathSegments) {
  // One row drives four checks: `in` is escaped both ways, and each result must unescape to `in`
  // again. Escaping works on bytes, so the two-byte letter in "\xc3\xa9\x01" becomes "%C3%A9".
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"..", "..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  // The one difference between the two ways back: "+" stands for a blank in a query but for itself
  // in a path.
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // In turn: no digits, one digit, two that are not hex, and a bad first digit after ordinary
  // text.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;
}

TEST(Query, EncodesSortedKeysAndParsesBack) {
  Values v{{"start_ts", {"12.005"}}, {"a b", {"x&y", "2"}}, {"end_ts", {"13"}}};
  // Keys come out in map order, so "end_ts" precedes "start_ts" although it was given last, while
  // the two values of "a b" keep their order. The "&" inside a value turns into "%26", without
  // which parsing back would split it.
  EXPECT_EQ(EncodeQuery(v), "a+b=x%26y&a+b=2&end_ts=13&start_ts=12.005");
  EXPECT_EQ(ParseQuery(EncodeQuery(v)).value(), v);
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Path, CleanAndJoin) {
  // At the root ".." has nothing to remove and is dropped, so "/../a" gives "/a". A relative path
  // has to keep it: in "a/../.." the first ".." removes "a" and the second remains.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b//", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},    {"a/../..", ".."},    {"a/b/..", "a"},
      {"../../x", "../../x"}, {"/a/..", "/"},    {"./", "."},          {"a/b/../../c/", "c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Cleaning applies to the joined text, so ".." in the last element removes "m".
  EXPECT_EQ(JoinPath({"/locate/xml", "ABC", "m/../n"}), "/locate/xml/ABC/n");
  EXPECT_EQ(JoinPath({"/topology/xml", ""}), "/topology/xml");
  // Stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(URLs, ParseKeepsTextAndResolveFollowsRFC3986) {
  auto u = URL::Parse("http://user@127.0.0.1:8080/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1:8080");
  EXPECT_EQ(u->Hostname(), "127.0.0.1");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->String(), "http://user@127.0.0.1:8080/a/b?x=1#f");
  EXPECT_EQ(URL::Parse("http://[::1]:9/")->Hostname(), "::1");
  // A malformed escape is refused when the URL is parsed, even though components are otherwise
  // kept in escaped form.
  auto bad = URL::Parse("http://h/%zz");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot parse"), std::string::npos);

  // The trailing "/" matters: relative references replace what follows the last "/", so "x/y"
  // lands under "dir". Without it, "dir" itself would be replaced.
  const URL base = *URL::Parse("http://h:1/base/dir/");
  const std::pair<const char*, const char*> cases[] = {
      {"/state", "http://h:1/state"},
      {"/raw?a=1&b=2", "http://h:1/raw?a=1&b=2"},
      {"x/y", "http://h:1/base/dir/x/y"},
      {"../z", "http://h:1/base/z"},
      {"http://o:2/p", "http://o:2/p"},
      {"?q", "http://h:1/base/dir/?q"},
  };
  for (auto [ref, want] : cases) EXPECT_EQ(resolveURL(base, ref).value(), want) << ref;
  EXPECT_EQ(resolveURL(*URL::Parse("http://h:1"), "/state").value(), "http://h:1/state");
  // A raw blank is refused, not escaped on the caller's behalf.
  EXPECT_FALSE(resolveURL(base, "/a b"));
}

// resolveURL answers plain references itself; whatever the reference, its
// answer (or its refusal) is the parser's.
TEST(URL, ResolvesAsTheParserDoes) {
  const char* bases[] = {"http://h:1",         "http://h:1/base/dir/", "https://node.example:8443/x?y=1",
                         "http://user@h:1/",   "http://[::1]:9/",      "http://h:1/a#frag",
                         "http://h:1/%7Ex/"};
  std::vector<std::string> refs = {
      "/state", "/raw/1/abc?start=1&end=2", "/a//b", "/a/./b", "/a/../b", "/.", "/..", "/a/.", "/a/..",
      "/a/b/", "/%41%zz", "/%4", "/a b", "/a#f", "/a?b/../c", "/a?", "//other/p", "/", "http://o:2/p",
      "http://o:2", "http://o:2?q", "http://o:x/p", "http://o:/p", "HTTP://o:2/p", "http://[::1]:2/p",
      "http://u@o:2/p", "http://o:2/a/../b", "ftp://o/p", "x/y", "?q", "", "/{}", "/a;b=c,d!$&'()*+"};
  // Random references over characters that matter to a parser.
  const std::string alphabet = "/./%aZ09?#:@-_~!+=[]{} ";
  // A fixed seed gives the same references on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Takes turns between an absolute path, a full URL and no prefix, 1000 references of each, and
    // then appends up to 11 characters. "/" occurs twice in the alphabet and is therefore drawn
    // more often.
    std::string r = i % 3 == 0 ? "/" : (i % 3 == 1 ? "http://h:2/" : "");
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) r += alphabet[rng() % alphabet.size()];
    refs.push_back(r);
  }
  for (const char* b : bases) {
    const URL base = *URL::Parse(b);
    for (const std::string& ref : refs) {
      auto fast = resolveURL(base, ref);
      auto parsed = resolveURLByParser(base, ref);
      // Both must accept or both refuse. A mismatch ends the test here, because the branches below
      // read the parser's value or error on the strength of this check.
      ASSERT_EQ(fast.has_value(), parsed.has_value()) << b << " + " << ref;
      if (fast) {
        EXPECT_EQ(*fast, *parsed) << b << " + " << ref;
      } else {
        EXPECT_EQ(fast.error().message(), parsed.error().message());
      }
    }
  }
}

TEST(MultiError, JoinsInOrderAndIgnoresAbsent) {
  multiError m;
  EXPECT_FALSE(m.HasError());
  EXPECT_EQ(m.String(), "");
  m.Add(std::optional<base::Error>());
  m.Add(base::Error("first"));
  m.Add(base::Error("second"));
  EXPECT_TRUE(m.HasError());
  EXPECT_EQ(m.Error().message(), "first; second");
}

TEST(FormatTimestamp, SecondsAndTruncatedMilliseconds) {
  using namespace std::chrono;
  // Milliseconds are cut, not rounded: 999,999,999 ns gives ".999" rather than the next second.
  // 999,999 ns is less than one millisecond, so the fraction disappears and "12" is left.
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(12) + milliseconds(5), "12.005"},
      {seconds(12), "12"},
      {seconds(12) + nanoseconds(999'999'999), "12.999"},
      {seconds(12) + nanoseconds(999'999), "12"},
      {nanoseconds(0), "0"},
      {seconds(1700000000) + milliseconds(120), "1700000000.120"},
  };
  for (auto [d, want] : cases) {
    // The clock's own tick may be coarser than a nanosecond, so the conversion has to be explicit.
    EXPECT_EQ(formatTimestamp(system_clock::time_point(duration_cast<system_clock::duration>(d))), want);
  }
}

// The least a type needs for encodeJSON: a const WriteJSON that writes one complete value.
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

  // The text does not end in a bracket, so the extent of the first value is found beforehand: 8
  // bytes, up to the "}". The word after it is not handed to the parser.
  std::string body = "{\"n\": 7} trailing";
  int64_t n = 0;
  auto ok = decodeJSON(&body, [&](simdjson::ondemand::document& d) -> base::Result<void> {
    if (auto e = d["n"].get_int64().get(n)) return base::Fail(base::Error(simdjson::error_message(e)));
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 7);

  // Valid JSON of the wrong type: the error arises in the callback, and decodeJSON puts its prefix
  // in front.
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
      // Appends without clearing `out`, so numbers left by a failed first attempt would show up as
      // extra elements.
      out.push_back(v);
      // Runs after the first element, while the rest of the array is still unread. An inner decode
      // that disturbed the outer parser would spoil the numbers that follow.
      if (out.size() == 1) between();
    }
    return {};
  };
  // Long enough, at 23,894 bytes, that the parser has to grow, yet far below kKeptJSONCapacity, so
  // the grown parser is kept.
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
    // Borrows the thread's parser to see that it is still the grown one. The block ends the lease
    // before the decodes below, which would otherwise count as nested and get parsers of their
    // own.
    jsonParserLease lease;
    EXPECT_GE(lease.parser().capacity(), big.size());
  }

  // The array is not closed, so no complete first value exists to fall back on and the decode has
  // to fail.
  std::string broken = "[1,2,";
  EXPECT_FALSE(decodeJSON(&broken, [&](simdjson::ondemand::document& d) {
    std::vector<int64_t> ignored;
    return readInts(d, ignored, [] {});
  }));
  // Decoded on the same thread right after the failure, and must yield its own single number.
  std::string after = "[3]";
  std::vector<int64_t> got;
  ASSERT_TRUE(decodeJSON(&after, [&](simdjson::ondemand::document& d) { return readInts(d, got, [] {}); }));
  EXPECT_EQ(got, (std::vector<int64_t>{3}));
}

TEST(XML, DecodeHandsOverRootOrFails) {
  std::string doc = "<nodes n=\"3\"/>";
  std::string name;
  EXPECT_TRUE(decodeXML(&doc, [&](pugi::xml_node r) -> base::Result<void> {
    name = r.name();
    return {};
  }));
  EXPECT_EQ(name, "nodes");
  // The inner element is not closed, so parsing fails and the callback is not run.
  std::string broken = "<nodes><node></nodes>";
  auto r = decodeXML(&broken, [](pugi::xml_node) -> base::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decode XML: "));
}

}  // namespace
}  // namespace drovelkit
