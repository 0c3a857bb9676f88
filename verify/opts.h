// The command line of quarnelverify: the options the option table gives it
// (those that mean something to a comparison), with a help text of its own.
// Options that only change how a migration writes are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/opts.h"

namespace verify {

// Exit statuses of quarnelverify.
inline constexpr int kStatusSame = 0;        // every metric compared equal
inline constexpr int kStatusDifferent = 1;   // differences found, every metric read
inline constexpr int kStatusIncomplete = 2;  // something could not be read or checked, or bad options

// Parses args (without the program name) the way the migration does (same
// syntax, defaults and checks), refusing every option that quarnelverify does
// not take. Errors carry the exact message to report; for the help outcome
// the caller prints usageText.
base::Result<engine::ParseOutcome> parseVerifyArgs(const std::vector<std::string>& args, int64_t now);

// The help text: usage, what a run does, the options, the exit statuses.
std::string usageText(const std::string& program);

}  // namespace verify
