// Placeholder program: linked against the same libraries as quarnelmigrate so
// their start-up initialisation runs, then it returns at once. The one thing
// it answers is --version.
#include <string_view>

#include "base/output.h"
#include "drovelkit/version.h"
#include "migrate/quarnelmigrate.h"

int main(int argc, char** argv) {
  (void)migrate::LinkedIn();
  if (argc == 2 && std::string_view(argv[1]) == "--version")
    base::WriteStdout(drovelkit::VersionText("whisper2quarnel"));
  return 0;
}
