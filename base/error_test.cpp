/*
 * Checks that a wrapped error keeps its text, cause and kind, then, in a second block, that Base64
 * decoding reverses encoding and refuses malformed text.
 */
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
  // The outer error has no kind of its own, so the match comes from walking to its cause.
  EXPECT_TRUE(outer.Is("connect"));
  EXPECT_FALSE(outer.Is("timeout"));
  EXPECT_EQ(fmt::format("x {}", outer), "x request failed: connection refused");
}

}  // namespace
}  // namespace base

#include "base/base64.h"

namespace base {
namespace {

TEST(Base64, RoundTripsAndRejectsBadInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"a b/c", "YSBiL2M="}, {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // "Zg=" fails on length; the others have valid lengths and fail on a character or on "=" out of
  // place.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace base
