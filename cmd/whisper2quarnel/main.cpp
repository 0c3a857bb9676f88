// Placeholder program: linked against the same libraries as quarnelmigrate so
// their start-up initialisation runs, then it returns at once.
#include "migrate/quarnelmigrate.h"

int main() {
  (void)migrate::LinkedIn();
  return 0;
}
