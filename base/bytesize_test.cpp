/*
 * Checks parsing and formatting of byte sizes at exact values, including mixed letter case,
 * fractions and sizes that must be refused.
 */
#include "base/bytesize.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ByteSize, ParsesUnitsExactly) {
  const std::pair<const char*, int64_t> good[] = {
      {"1GiB", int64_t{1} << 30},
      {"512MiB", int64_t{512} << 20},
      {"100MB", 100'000'000},
      {"4096", 4096},
      {"7B", 7},
      {"1.5KiB", 1536},
      {"2 kb", 2000},
      {"1tib", int64_t{1} << 40},
  };
  for (const auto& [text, want] : good) {
    auto v = ParseByteSize(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(*v, want) << text;
  }
  // The two oversized inputs fail at different points: 9223372036854775808 is 2^63 and stops in
  // the digit loop, while 10000000TB passes it and is refused once scaled to 10^19.
  for (const char* text :
       {"", "0", "0GiB", "-1", "1.0001KB", "1.5B", "GiB", "1 GiBs", "1XB", "9223372036854775808", "10000000TB", " 1"}) {
    EXPECT_FALSE(ParseByteSize(text)) << text;
  }
}

TEST(ByteSize, FormatsWithTheLargestExactUnit) {
  EXPECT_EQ(FormatByteSize(int64_t{1} << 30), "1 GiB");
  EXPECT_EQ(FormatByteSize(int64_t{3} << 20), "3 MiB");
  EXPECT_EQ(FormatByteSize(100'000'000), "100 MB");
  EXPECT_EQ(FormatByteSize(1000), "1 kB");
  EXPECT_EQ(FormatByteSize(1536), "1536 bytes");
}

}  // namespace
}  // namespace base
