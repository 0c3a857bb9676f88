/*
 * Checks that UUID text parses in either letter case, prints in lower case, and is refused when
 * malformed.
 */
#include "base/uuid.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UUID, ParseFormatAndCanonical) {
  auto bytes = ParseUUID("8C4BD4F6-3f0c-4b1e-9F55-2d0c7f2a1b3e");
  ASSERT_TRUE(bytes);
  // Bytes follow text order: the first digit pair, 8C, is byte 0 and the last, 3e, byte 15.
  EXPECT_EQ((*bytes)[0], 0x8c);
  EXPECT_EQ((*bytes)[15], 0x3e);
  EXPECT_EQ(FormatUUID(bytes->data()), "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3e");
  EXPECT_EQ(CanonicalUUID("8C4BD4F6-3F0C-4B1E-9F55-2D0C7F2A1B3E"), "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3e");

  for (std::string bad : {"", "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3",  // short
                          "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3ee",    // long
                          "8c4bd4f6+3f0c-4b1e-9f55-2d0c7f2a1b3e",     // separator
                          "8c4bd4f63f0c-4b1e-9f55-2d0c7f2a1b3e0",     // hyphen moved
                          "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3g"}) {  // not hex
    EXPECT_FALSE(ParseUUID(bad)) << bad;
    EXPECT_FALSE(CanonicalUUID(bad)) << bad;
  }
  std::string zero = "8c4bd4f6-3f0c-4b1e-9f55-2d0c7f2a1b3e";
  // The size stays 36, so the length check passes; the zero ends the C string at 35 characters and
  // uuid_parse refuses it.
  zero[35] = '\0';
  EXPECT_FALSE(ParseUUID(zero));
}

}  // namespace
}  // namespace base
