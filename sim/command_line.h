// quarnelsim's command line: options on top of an optional settings file.
#pragma once

#include <string>

#include "base/error.h"
#include "sim/settings.h"

namespace sim {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  std::string help;      // the help text, for kHelp
  SimSettings settings;  // for kRun: the file's settings, then the options' on top
};

// Parses the arguments. An error's message is what the program prints after
// "ERROR: ".
base::Result<CommandLine> ParseCommandLine(int argc, char** argv);

}  // namespace sim
