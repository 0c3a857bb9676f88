#include "engine/options.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/opts.h"

namespace engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  for (const OptionDecl& decl : OptionTable()) names.emplace_back(decl.name);
  return names;
}

// One row of the documentation's option table, "| `--name VALUE` | yes |
// text |": the option and whether quarnelverify takes it.
struct DocumentedOption {
  std::string name;
  bool verify = false;
};

// The rows of the documentation's option table, in its order. A row whose
// quarnelverify column is neither yes nor no is left out, and so missed.
std::vector<DocumentedOption> DocumentedOptions(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<DocumentedOption> rows;
  const std::regex row(R"(^\| `(--[a-z0-9-]+)[^`]*` \| (yes|no) \|)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, row)) rows.push_back({m[1], m[2] == "yes"});
  }
  return rows;
}

TEST(OptionTable, NamesAreUniqueAndEveryProgramTakesSome) {
  std::set<std::string> seen;
  for (const OptionDecl& decl : OptionTable()) {
    EXPECT_TRUE(seen.insert(std::string(decl.name)).second) << decl.name;
    EXPECT_TRUE(decl.name.starts_with("--")) << decl.name;
    EXPECT_FALSE(decl.help.empty()) << decl.name;
    EXPECT_NE(decl.programs, 0u) << decl.name;
    // Only the migration refuses nothing: an option that shapes writes is
    // the migration's alone.
    if (decl.shapesWrites) {
      EXPECT_EQ(decl.programs, unsigned{kMigrateProgram}) << decl.name;
    }
  }
  EXPECT_FALSE(OptionsOf(Program::Verify).empty());
}

// The documentation and the declarations name the same options in the same
// order, so neither can offer what the other does not know.
TEST(OptionTable, DocumentationListsEveryOptionAndNoOther) {
  std::vector<std::string> documented, documentedForVerify, takenByVerify;
  for (const DocumentedOption& row : DocumentedOptions(OPTIONS_DOC)) {
    documented.push_back(row.name);
    if (row.verify) documentedForVerify.push_back(row.name);
  }
  EXPECT_EQ(documented, TableNames());
  // The quarnelverify column names the options quarnelverify takes.
  for (const OptionDecl& decl : OptionTable()) {
    if (decl.TakenBy(Program::Verify)) takenByVerify.emplace_back(decl.name);
  }
  EXPECT_EQ(documentedForVerify, takenByVerify);
}

TEST(OptionTable, HelpShowsEachProgramItsOwnOptions) {
  const std::string migrate = UsageText({Program::Migrate, "quarnelmigrate", "", "Exit statuses:\n  0  done"});
  const std::string verify = UsageText({Program::Verify, "quarnelverify", "Compares.", "Exit status:\n  0  same"});
  for (const OptionDecl& decl : OptionTable()) {
    const std::string row = "\n  " + std::string(decl.name);
    EXPECT_EQ(migrate.find(row) != std::string::npos, decl.TakenBy(Program::Migrate)) << decl.name;
    EXPECT_EQ(verify.find(row) != std::string::npos, decl.TakenBy(Program::Verify)) << decl.name;
  }
  EXPECT_THAT(migrate, HasSubstr("\n  --src string                source cluster (required)\n"));
  EXPECT_THAT(migrate, HasSubstr("\n  --write-retry-wait duration pause after a failed write"));
  // A left part as wide as the column puts its text on the next line.
  EXPECT_THAT(migrate, HasSubstr("\n  --metrics-push-interval duration\n                              pause between"));
  EXPECT_THAT(verify,
              HasSubstr("\n  --concurrency int           metrics compared at once (defaults to 8); auto: as many as "
                        "the clusters answer without strain\n"));
  EXPECT_THAT(verify, HasSubstr("Usage:\n  quarnelverify [OPTIONS]\n\nCompares.\n\nApplication Options:\n"));
  EXPECT_THAT(verify, Not(HasSubstr("--dry-run")));
  EXPECT_TRUE(verify.ends_with("Exit status:\n  0  same"));
}

TEST(OptionTable, VerifyRefusesTheMigrationsOwnOptions) {
  const std::vector<std::string> base = {"--src", "http://a:1", "--src-id", "1", "--dest", "http://b:1"};
  const ProgramText verify{Program::Verify, "quarnelverify", "", ""};
  struct Case {
    std::vector<std::string> extra;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--dry-run"}, "flag `dry-run' is a migration option; quarnelverify writes nothing"},
      {{"--max-write-rate", "1MB"}, "flag `max-write-rate' is a migration option; quarnelverify writes nothing"},
      {{"--metrics-listen", "9100"}, "unknown flag `metrics-listen'"},
      {{"--no-such"}, "unknown flag `no-such'"},
      {{"--read-attempts", "3", "--reuse-connections", "--concurrency", "4"}, ""},
      {{"--concurrency", "auto", "--max-concurrency", "4"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = parseArgs(args, 1'700'000'000, verify);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.extra[0] << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.extra[0];
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace engine
