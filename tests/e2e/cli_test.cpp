/*
 * Runs the built programs as child processes and pins their exit status and the stream each
 * message goes to, with error texts compared in full, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace {

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
  auto r = e2e::Run(QUARNELMIGRATE_BIN, {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Application Options:"), std::string::npos);
  EXPECT_NE(r.out.find("Help Options:"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(Cli, ErrorsGoToStderrWithStatusOne) {
  // `a` and `b` are no URLs, yet the process flags are what must be reported. Process numbers
  // count from 0, so a count of 4 gives the range [0-3].
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "ERROR: the required flags `--src', `--src-id' and `--dest' were not specified\n"},
      {{"--src", "a", "--src-id", "1", "--dest", "b", "--proc-count", "4"},
       "ERROR: --proc-count requires --proc-num\n"},
      {{"--src", "a", "--src-id", "1", "--dest", "b", "--proc-count", "4", "--proc-num", "-1"},
       "ERROR: invalid process number: -1, expected: [0-3]\n"},
  };
  for (const auto& [args, want] : cases) {
    auto r = e2e::Run(QUARNELMIGRATE_BIN, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, Whisper2quarnelReturnsAtOnce) {
  auto r = e2e::Run(WHISPER2QUARNEL_BIN, {"anything"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
