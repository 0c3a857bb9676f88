// The migration command: QuarnelMigrate is the whole run of quarnelmigrate.
#pragma once

namespace migrate {

// The whole run over the program's arguments: returns after the last metric;
// otherwise ends the process.
void QuarnelMigrate(int argc, char** argv);

// Referenced by whisper2quarnel so the migration library (and everything it
// links) is part of that program and its start-up initialisation runs.
bool LinkedIn();

}  // namespace migrate
