// The migration command: QuarnelMigrate is the whole run of quarnelmigrate.
#pragma once

#include <string>

#include "engine/options.h"

namespace migrate {

// The whole run over the program's arguments: returns after the last metric;
// otherwise ends the process.
void QuarnelMigrate(int argc, char** argv);

// What quarnelmigrate's help says besides its options: its exit statuses.
engine::ProgramText MigrateProgramText(std::string program);

// Referenced by whisper2quarnel so the migration library (and everything it
// links) is part of that program and its start-up initialisation runs.
bool LinkedIn();

}  // namespace migrate
