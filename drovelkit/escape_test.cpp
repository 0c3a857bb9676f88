/*
 * One table drives both directions: each input must escape to its expected query and path forms,
 * and each form must decode back to the input.
 */
#include "drovelkit/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace drovelkit {
namespace {

TEST(Escape, QueryAndPathSegments) {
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
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // The first two end before two digits follow; the others have a non-hex first digit, which the
  // valid second one in "a%g1" must not excuse.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;
}

}  // namespace
}  // namespace drovelkit
