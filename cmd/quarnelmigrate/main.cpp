/*
 * Hands the process arguments to the migration; a normal return exits with 0.
 */
#include "migrate/quarnelmigrate.h"

int main(int argc, char** argv) {
  migrate::QuarnelMigrate(argc, argv);
  return 0;
}
