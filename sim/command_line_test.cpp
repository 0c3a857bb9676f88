/*
 * Checks ParseCommandLine on argument lists written as strings: options must land in the settings
 * in the order given, help and version must win over bad settings beside them, and an error must
 * name its option. The tests call it through Parse, which builds the argv it expects.
 */
#include "sim/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sim {
namespace {

// Taking args by value gives writable strings that stay alive for the whole call, as argv points
// into them. The program name goes in before any pointer is taken, since the insert may move the
// strings.
base::Result<CommandLine> Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quarnelsim");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsBecomeSettingsInOrder) {
  auto c = Parse({"--cluster", "name=a nodes=2", "--cluster", "name=b", "--seed", "cluster=a account=3", "--duration",
                  "2s", "--nodes-file", "/tmp/n"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->action, CommandLine::Action::kRun);
  ASSERT_EQ(c->settings.clusters.size(), 2u);
  EXPECT_EQ(c->settings.clusters[0].name, "a");
  EXPECT_EQ(c->settings.clusters[1].name, "b");
  ASSERT_EQ(c->settings.seeds.size(), 1u);
  EXPECT_EQ(c->settings.duration, std::chrono::milliseconds(2000));
  EXPECT_EQ(c->settings.nodes_file, "/tmp/n");

  auto bare = Parse({});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->settings.clusters.size(), 1u) << "one default cluster when none is given";
}

TEST(CommandLine, HelpAndVersionComeBeforeAnySetting) {
  // nodes=0 is refused in ErrorsNameTheOption, so success here shows that the cluster text was not
  // judged.
  auto help = Parse({"--help", "--cluster", "nodes=0"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->action, CommandLine::Action::kHelp);
  EXPECT_NE(help->help.find("--cluster"), std::string::npos);

  auto version = Parse({"--version", "--config", "/nonexistent/settings.json"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->action, CommandLine::Action::kVersion);
}

TEST(CommandLine, ErrorsNameTheOption) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--cluster", "name=a nodes=0"}, "--cluster \"name=a nodes=0\": "},
      {{"--duration", "soon"}, "--duration: "},
      {{"--no-such-option"}, "--no-such-option"},
  };
  for (const auto& [args, prefix] : cases) {
    auto c = Parse(args);
    ASSERT_FALSE(c) << args[0];
    EXPECT_NE(c.error().message().find(prefix), std::string::npos) << c.error().message();
  }
}

}  // namespace
}  // namespace sim
