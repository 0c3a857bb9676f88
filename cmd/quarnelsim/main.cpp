// quarnelsim: substitute Quarnel clusters on loopback, for trying the
// migration tool, the end-to-end tests and the benchmarks.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include <httplib.h>

#include "base/output.h"
#include "drovelkit/version.h"
#include "sim/command_line.h"
#include "sim/sim.h"

namespace {

int Fail(const std::string& message) {
  base::WriteStderr("ERROR: " + message + "\n");
  return 1;
}

// Writes the file whole under a temporary name first, so that a reader that
// sees the file sees all of it.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A cluster's store grows by every sample written to it, a few hundred
// kilobytes per request, and each request's body and reply come and go. With
// the allocator's defaults nearly every page of that is faulted in on its own
// (page faults were a sixth of the program's time under a migration). Kept in
// the heap, grown in large steps and backed by huge pages, they are not. The
// settings are read once at start-up, so the program starts itself again with
// them; settings the caller chose are left alone.
void StartWithHeapSettings(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  ::setenv("GLIBC_TUNABLES",
           "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
           "glibc.malloc.trim_threshold=1073741824:glibc.malloc.top_pad=67108864",
           1);
  // By its own path, so that the process keeps its name.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  ::unsetenv("GLIBC_TUNABLES");  // not started again: go on with the defaults
}

}  // namespace

int main(int argc, char** argv) {
  StartWithHeapSettings(argv);
  auto command = sim::ParseCommandLine(argc, argv);
  if (!command) return Fail(command.error().message());
  switch (command->action) {
    case sim::CommandLine::Action::kHelp:
      base::WriteStdout(command->help);
      return 0;
    case sim::CommandLine::Action::kVersion:
      base::WriteStdout(drovelkit::VersionText("quarnelsim") + fmt::format("cpp-httplib {}\n", CPPHTTPLIB_VERSION));
      return 0;
    case sim::CommandLine::Action::kRun:
      break;
  }
  const sim::SimSettings& settings = command->settings;

  // Every thread started from here on inherits the blocked signals; this
  // thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sim = sim::Sim::Start(settings);
  if (!sim) return Fail(sim.error().message());
  std::string lines = (*sim)->NodeLines();
  for (size_t i = 0; i < (*sim)->seeded().size(); ++i) {
    lines += fmt::format("seeded {} {} {}\n", settings.seeds[i].cluster, settings.seeds[i].account,
                         (*sim)->seeded()[i].count);
  }
  if (!settings.nodes_file.empty() && !WriteFileAtomically(settings.nodes_file, lines + "ready\n")) {
    (*sim)->Stop();
    return Fail(fmt::format("cannot write {}", settings.nodes_file));
  }
  base::WriteStdout(lines + "ready\n");

  const auto deadline = settings.duration ? std::chrono::steady_clock::now() + *settings.duration
                                          : std::chrono::steady_clock::time_point::max();
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = deadline == std::chrono::steady_clock::time_point::max() ? std::chrono::hours(1) : deadline - now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>(nsecs.count())};
    int sig = sigtimedwait(&signals, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  (*sim)->Stop();
  return 0;
}
