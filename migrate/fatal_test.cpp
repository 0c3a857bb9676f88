#include "migrate/fatal.h"

#include <gtest/gtest.h>

#include <string>

namespace migrate {
namespace {

TEST(Fatalf, WritesPrefixedMessageAndExitsOne) {
  EXPECT_EXIT(fatalf("failed to connect to source {}\n{}", "http://x", "boom"), ::testing::ExitedWithCode(1),
              "^ERROR: failed to connect to source http://x\nboom\n$");
  // A message naming a 1 MiB metric is cut in its middle.
  EXPECT_EXIT(fatalf("metric {}: {}", std::string(1 << 20, 'm'), "the end"), ::testing::ExitedWithCode(1),
              "^ERROR: metric m+ \\.\\.\\. \\[1038352 bytes left out\\] \\.\\.\\. m+: the end\n$");
}

}  // namespace
}  // namespace migrate
