#include "migrate/quarnelmigrate.h"

int main(int argc, char** argv) {
  migrate::SetArgs(argc, argv);
  migrate::QuarnelMigrate();
  return 0;
}
