#include "base/fnv.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Known answers: the sums split catch-up passes among shares and name
// checkpoint inputs, so they must never change between builds.
TEST(Fnv1a64, KnownAnswers) {
  struct Case {
    std::string_view in;
    uint64_t sum;
  };
  const Case cases[] = {{"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
  for (const Case& c : cases) {
    Fnv1a64 h;
    h.Add(c.in);
    EXPECT_EQ(h.Sum(), c.sum) << c.in;
  }
  Fnv1a64 pieces;
  pieces.Add("foo");
  pieces.Add("bar");
  EXPECT_EQ(pieces.Sum(), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace base
