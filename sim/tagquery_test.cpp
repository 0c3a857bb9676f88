/*
 * Checks the tag query language that selects metrics: a table of queries is parsed and matched
 * against one fixed set of tags, a list of broken queries must fail to parse, and the wildcard
 * matcher is tried on its own.
 */
#include "sim/tagquery.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(TagQuery, MatchesNamesTagsAndKinds) {
  const auto tags = MetricTags("0e4f7a76-1b7e-4a63-9b44-7e6de1f7c3b1", "http.requests|ST[env:prod,host:web 1]",
                               "numeric,histogram", {"env:demo", "check:web-2", "bare"});
  struct Case {
    const char* query;
    bool match;
  };
  const Case cases[] = {
      {"and(__name:*)", true},
      {"__name:http.requests", true},
      {"__name:http.req*", true},
      {"__name:http.requests|ST*", false},  // stream tags are not part of the name tag
      {"host:web 1", true},
      {"host:web?1", true},
      {"and(env:prod,env:demo)", true},
      {"and(env:prod,check:web-3)", false},
      {"or(check:web-3,check:web-2)", true},
      {"not(env:prod)", false},
      {"and(__type:histogram,not(__type:text))", true},
      {"__check_uuid:0e4f7a76-*", true},
      {"bare", true},
      {"env", true},
      {"b\"ZW52\":b\"cHJvZA==\"", true},  // env:prod in base64
  };
  for (const auto& c : cases) {
    auto q = TagQuery::Parse(c.query);
    // An assert, since q holds an error instead of a query when parsing fails and the next line
    // dereferences it.
    ASSERT_TRUE(q) << c.query << ": " << q.error().message();
    EXPECT_EQ(q->Matches(tags), c.match) << c.query;
  }
}

TEST(TagQuery, RejectsMalformedQueries) {
  for (const char* q : {"and(", "and(a:b", "and(a:b))", "not(a,b)", "", ":x", "b\"!!\":x", "and(a:b,)"}) {
    EXPECT_FALSE(TagQuery::Parse(q)) << q;
  }
}

TEST(TagQuery, Glob) {
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_TRUE(GlobMatch("a*c*e", "abcde"));
  // The last star takes what it likes, but the closing "e" still needs a character of its own. A
  // "?" takes exactly one.
  EXPECT_FALSE(GlobMatch("a*c*e", "abcd"));
  EXPECT_TRUE(GlobMatch("a?c", "abc"));
  EXPECT_FALSE(GlobMatch("a?c", "ac"));
}

}  // namespace
}  // namespace sim
