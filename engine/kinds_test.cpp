/*
 * Checks that matching is exact in case, spaces and whole pieces, through both the text overload
 * and the template one.
 */
#include "engine/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace engine {
namespace {

TEST(HasMetricType, SplitsAtCommasExactly) {
  struct Case {
    const char* types;
    const char* kind;
    bool want;
  };
  const Case cases[] = {
      {"numeric,histogram", "numeric", true},
      {"numeric,histogram", "histogram", true},
      {"numeric,histogram", "text", false},
      {"numeric,histogram", "numeric,histogram", false},
      {"numeric, text", "text", false},
      {"numeric, text", " text", true},
      {"", "", true},
      {"", "numeric", false},
      {"Numeric", "numeric", false},
  };
  // The explicit string_view selects the text overload; a plain const char* would match the
  // template, which needs a Type member.
  for (const Case& c : cases)
    EXPECT_EQ(hasMetricType(std::string_view(c.types), c.kind), c.want) << c.types << " / " << c.kind;

  // Any type with a Type member suits the template.
  struct Item {
    std::string Type;
  };
  Item item{"histogram,text"};
  EXPECT_FALSE(hasMetricType(item, "numeric"));
  EXPECT_TRUE(hasMetricType(item, "histogram"));
  EXPECT_TRUE(hasMetricType(item, "text"));
}

}  // namespace
}  // namespace engine
