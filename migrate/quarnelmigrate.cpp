#include "migrate/quarnelmigrate.h"

#include "migrate/opts.h"

namespace migrate {

void SetArgs(int argc, char** argv) { setProgramArgs(argc, argv); }
void QuarnelMigrate() { parseOpts(); }
bool LinkedIn() { return true; }

}  // namespace migrate
