/*
 * Checks that an absent optional adds nothing, so two real errors give two messages with one
 * separator, in the order added.
 */
#include "drovelkit/multi_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace drovelkit {
namespace {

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

}  // namespace
}  // namespace drovelkit
