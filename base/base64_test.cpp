/*
 * Pins the encoder's exact text for each padding length, for input that yields "+" and "/", and
 * for a lone zero byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"cpu|ST[a:b]", "Y3B1fFNUW2E6Yl0="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // not the URL-safe "-_"
      {std::string(1, '\0'), "AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
