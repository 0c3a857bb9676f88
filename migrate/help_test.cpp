/*
 * Parses --help and checks that the usage text starts with the program's own name, then lists its
 * options, then explains the exit statuses.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/opts.h"
#include "migrate/quarnelmigrate.h"

namespace migrate {
namespace {

// The help explains every status the program ends with, after its options.
TEST(MigrateHelp, ExplainsEveryExitStatus) {
  auto r = engine::parseArgs({"--help"}, 1'700'000'000, MigrateProgramText("quarnelmigrate"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->help);
  const std::string& u = r->usage;
  EXPECT_EQ(u.find("Usage:\n  quarnelmigrate [OPTIONS]\n\nApplication Options:\n  --src string"), 0u) << u;
  const size_t statuses = u.find("\nExit statuses:\n");
  ASSERT_NE(statuses, std::string::npos);
  EXPECT_LT(u.find("--progress"), statuses);
  // The search starts at the heading, so text among the options cannot match. 143 needs no line
  // start and may share a line.
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  130  ", " 143 "}) {
    EXPECT_NE(u.find(status, statuses), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace migrate
