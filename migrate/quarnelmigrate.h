// The migration command: QuarnelMigrate is the whole run of quarnelmigrate.
#pragma once

namespace migrate {

// Hands the program's arguments to the option parser; call before QuarnelMigrate.
void SetArgs(int argc, char** argv);

// The whole run: returns after the last metric; otherwise ends the process.
void QuarnelMigrate();

// Referenced by whisper2quarnel so the migration library (and everything it
// links) is part of that program and its start-up initialisation runs.
bool LinkedIn();

}  // namespace migrate
