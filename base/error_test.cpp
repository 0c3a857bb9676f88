#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner = Error("connection refused").set_kind("connect");
  Error outer = Error::Wrap("request failed: ", inner);
  EXPECT_EQ(outer.message(), "request failed: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  EXPECT_TRUE(outer.Is("connect"));
  EXPECT_FALSE(outer.Is("timeout"));
  EXPECT_EQ(fmt::format("x {}", outer), "x request failed: connection refused");
}

}  // namespace
}  // namespace base
