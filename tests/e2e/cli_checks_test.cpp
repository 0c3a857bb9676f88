// What the programs say about their own command lines, before any cluster is
// contacted.
#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace {

// Where nothing listens: a run that got as far as connecting would fail with
// another message.
const std::string kNowhere = "http://127.0.0.1:9";

// An ID of 2^32 or more must be refused, not cut to its low 32 bits: 4294967303 is 2^32 + 7, so a
// truncating parser would take it for account 7, here the same as the source ID. 4294967296 is the
// first value past the range and would become 0.
TEST(CliChecks, AccountIDsMustFitInThirtyTwoBits) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--src", kNowhere, "--src-id", "-1", "--dest", kNowhere}, "ERROR: invalid source account ID: -1\n"},
      {{"--src", kNowhere, "--src-id", "4294967296", "--dest", kNowhere},
       "ERROR: invalid source account ID: 4294967296\n"},
      {{"--src", kNowhere, "--src-id", "7", "--dest", kNowhere, "--dest-id", "4294967303"},
       "ERROR: invalid destination account ID: 4294967303\n"},
  };
  // Both programs get the same argument lists and must print the same message, with nothing on
  // standard output.
  for (const auto& [args, want] : cases) {
    // quarnelverify keeps status 1 for differences found.
    for (const auto& [program, status] : {std::pair{QUARNELMIGRATE_BIN, 1}, std::pair{QUARNELVERIFY_BIN, 2}}) {
      auto r = e2e::Run(program, args);
      EXPECT_EQ(r.status, status) << program;
      EXPECT_EQ(r.err, want) << program;
      EXPECT_EQ(r.out, "") << program;
    }
  }
}

TEST(CliChecks, AServerAddressWithoutSchemeGetsAHint) {
  // A URL parser can treat these two differently: a scheme cannot start with a digit, but
  // `localhost:` has the form of one. Both must end in the same hint.
  for (const std::string address : {"127.0.0.1:8112", "localhost:8112"}) {
    auto r = e2e::Run(QUARNELMIGRATE_BIN, {"--src", address, "--src-id", "1", "--dest", kNowhere});
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("invalid server address " + address + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("an http:// or https:// URL, such as http://" + address), std::string::npos) << r.err;
  }
}

TEST(CliChecks, EveryProgramAnswersVersion) {
  for (const auto& [program, name] : {std::pair{QUARNELMIGRATE_BIN, "quarnelmigrate"},
                                      {QUARNELVERIFY_BIN, "quarnelverify"},
                                      {QUARNELSIM_BIN, "quarnelsim"},
                                      {WHISPER2QUARNEL_BIN, "whisper2quarnel"}}) {
    auto r = e2e::Run(program, {"--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.rfind(std::string(name) + " ", 0), 0u) << r.out;
    // The leading newline means the library has to open a line after the first one, not just
    // appear somewhere in the text.
    EXPECT_NE(r.out.find("\nlibcurl "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsimdjson "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << name;
  }
  // Without it the placeholder still returns at once, saying nothing.
  auto r = e2e::Run(WHISPER2QUARNEL_BIN, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(CliChecks, SimulatorRefusesUnknownOptionsWithAnError) {
  auto r = e2e::Run(QUARNELSIM_BIN, {"--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
  // The message has to name the refused option; a general usage error would not pass.
  EXPECT_NE(r.err.find("--bogus"), std::string::npos) << r.err;
  auto help = e2e::Run(QUARNELSIM_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("|corrupt"), std::string::npos) << help.out;
}

}  // namespace
