#include "migrate/quarnelmigrate.h"

namespace migrate {

void SetArgs(int, char**) {}
void QuarnelMigrate() {}
bool LinkedIn() { return true; }

}  // namespace migrate
