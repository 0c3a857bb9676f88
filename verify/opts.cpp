/*
 * Ties the engine's command-line parser and help printer to the verification program. Both public
 * functions build their ProgramText through one helper, so parsing and help rest on the same
 * Program value and the same texts; the help shows the caller's program name, while the parser
 * passes a fixed one.
 */
#include "verify/opts.h"

namespace verify {

namespace {

constexpr std::string_view kIntro =
    "Compares this process's share of the source account with the destination\n"
    "account, metric by metric, and writes nothing. A metric must be listed by the\n"
    "destination's tag search for --dest-id; its raw samples, its rollups on every\n"
    "destination owner and its text samples must equal the source's. Every\n"
    "difference is listed, then a summary: metrics compared, equal, different,\n"
    "missing, unreadable.";

// Keep these numbers in step with kStatusSame, kStatusDifferent and kStatusIncomplete.
constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0  no differences: the destination holds everything the source holds\n"
    "  1  differences found (metrics missing or different); every metric was read\n"
    "  2  verification incomplete: a metric could not be read after its retries,\n"
    "     a cluster could not be reached, or the command line was wrong";

// The intro and exit statuses view string literals, which outlive any result.
engine::ProgramText VerifyText(std::string program) {
  return {engine::Program::Verify, std::move(program), kIntro, kExitStatuses};
}

}  // namespace

std::string usageText(const std::string& program) { return engine::UsageText(VerifyText(program)); }

base::Result<engine::ParseOutcome> parseVerifyArgs(const std::vector<std::string>& args, int64_t now) {
  return engine::parseArgs(args, now, VerifyText("quarnelverify"));
}

}  // namespace verify
