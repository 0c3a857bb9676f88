/*
 * Checks query encoding, path cleaning, URL splitting and reference resolution, first with fixed
 * examples and then by comparison. The last test gives the same base and reference to resolveURL
 * and to resolveURLByParser and demands the same text or the same error. It guards the shortcut in
 * resolveURL: a change to what counts as plain must leave every answer as the parser gives it.
 */
#include "drovelkit/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace drovelkit {
namespace {

TEST(Query, EncodesSortedKeysAndParsesBack) {
  // "a b" has two values and comes second in the list, but first in the output. Its space turns
  // into "+", and the "&" within a value into %26, so it can't be taken for a separator.
  Values v{{"start_ts", {"12.005"}}, {"a b", {"x&y", "2"}}, {"end_ts", {"13"}}};
  EXPECT_EQ(EncodeQuery(v), "a+b=x%26y&a+b=2&end_ts=13&start_ts=12.005");
  EXPECT_EQ(ParseQuery(EncodeQuery(v)).value(), v);
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Path, CleanAndJoin) {
  // ".." is dropped at the root but kept at the front of a relative path, so "/../a" becomes "/a"
  // while "../../x" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a/b/..", "a"},
      {"../../x", "../../x"},
      {"/a/..", "/"},
      {"./", "."},
      {"a/b/../../c/", "c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"/locate/xml", "ABC", "m/../n"}), "/locate/xml/ABC/n");
  EXPECT_EQ(JoinPath({"/topology/xml", ""}), "/topology/xml");
  // With only empty elements the result is empty, not the "." that CleanPath gives for an empty
  // text.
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
  // "%zz" is no valid escape, so the whole URL is refused.
  auto bad = URL::Parse("http://h/%zz");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot parse"), std::string::npos);

  // The final slash matters: "dir" counts as a directory, so "x/y" lands inside it and "../z" goes
  // one level up from it.
  const URL base = *URL::Parse("http://h:1/base/dir/");
  const std::pair<const char*, const char*> cases[] = {
      {"/state", "http://h:1/state"}, {"/raw?a=1&b=2", "http://h:1/raw?a=1&b=2"}, {"x/y", "http://h:1/base/dir/x/y"},
      {"../z", "http://h:1/base/z"},  {"http://o:2/p", "http://o:2/p"},           {"?q", "http://h:1/base/dir/?q"},
  };
  for (auto [ref, want] : cases) EXPECT_EQ(resolveURL(base, ref).value(), want) << ref;
  // A base without a path still gives a single slash between host and reference.
  EXPECT_EQ(resolveURL(*URL::Parse("http://h:1"), "/state").value(), "http://h:1/state");
  EXPECT_FALSE(resolveURL(base, "/a b"));
}

// resolveURL answers plain references itself; whatever the reference, its
// answer (or its refusal) is the parser's.
TEST(URL, ResolvesAsTheParserDoes) {
  // The bases with a user, an IPv6 host or a fragment are ones resolveURL won't combine with a
  // bare path by itself, so both ways to an answer are exercised.
  const char* bases[] = {"http://h:1",       "http://h:1/base/dir/", "https://node.example:8443/x?y=1",
                         "http://user@h:1/", "http://[::1]:9/",      "http://h:1/a#frag",
                         "http://h:1/%7Ex/"};
  std::vector<std::string> refs = {"/state",
                                   "/raw/1/abc?start=1&end=2",
                                   "/a//b",
                                   "/a/./b",
                                   "/a/../b",
                                   "/.",
                                   "/..",
                                   "/a/.",
                                   "/a/..",
                                   "/a/b/",
                                   "/%41%zz",
                                   "/%4",
                                   "/a b",
                                   "/a#f",
                                   "/a?b/../c",
                                   "/a?",
                                   "//other/p",
                                   "/",
                                   "http://o:2/p",
                                   "http://o:2",
                                   "http://o:2?q",
                                   "http://o:x/p",
                                   "http://o:/p",
                                   "HTTP://o:2/p",
                                   "http://[::1]:2/p",
                                   "http://u@o:2/p",
                                   "http://o:2/a/../b",
                                   "ftp://o/p",
                                   "x/y",
                                   "?q",
                                   "",
                                   "/{}",
                                   "/a;b=c,d!$&'()*+"};
  // Random references over characters that matter to a parser.
  const std::string alphabet = "/./%aZ09?#:@-_~!+=[]{} ";
  // A fixed seed and plain remainders, with no distribution object, give the same references on
  // every standard library.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // A third each begin as an absolute path, as a whole URL and with nothing, so that many reach
    // the checks of the shortcut. Up to 11 random characters follow.
    std::string r = i % 3 == 0 ? "/" : (i % 3 == 1 ? "http://h:2/" : "");
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) r += alphabet[rng() % alphabet.size()];
    refs.push_back(r);
  }
  for (const char* b : bases) {
    const URL base = *URL::Parse(b);
    for (const std::string& ref : refs) {
      auto fast = resolveURL(base, ref);
      auto parsed = resolveURLByParser(base, ref);
      // ASSERT, because the lines below read a value or an error from both results and need them
      // to agree.
      ASSERT_EQ(fast.has_value(), parsed.has_value()) << b << " + " << ref;
      if (fast) {
        EXPECT_EQ(*fast, *parsed) << b << " + " << ref;
      } else {
        EXPECT_EQ(fast.error().message(), parsed.error().message());
      }
    }
  }
}

}  // namespace
}  // namespace drovelkit
