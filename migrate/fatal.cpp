#include "migrate/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "base/output.h"

namespace migrate {

namespace {
std::mutex g_fatalHookMu;
std::function<void(std::string_view)> g_fatalHook;
FatalNote g_fatalNote;
std::atomic<bool> g_fatalEntered{false};
}  // namespace

void setFatalHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_fatalHookMu);
  g_fatalHook = std::move(hook);
}

void setFatalNote(FatalNote note) {
  std::lock_guard lock(g_fatalHookMu);
  g_fatalNote = std::move(note);
}

namespace {

[[noreturn]] void fatalWith(std::string_view message, const base::Error* err) {
  // The first fatal error ends the process; any later one (another task
  // failing at the same moment) waits here for that.
  if (g_fatalEntered.exchange(true)) {
    while (true) ::pause();
  }
  std::function<void(std::string_view)> hook;
  FatalNote note;
  {
    std::lock_guard lock(g_fatalHookMu);
    hook = g_fatalHook;
    note = g_fatalNote;
  }
  if (hook) hook(message);
  // A message that names a huge metric (a 1 MiB name, once in the message
  // and once in its cause) is cut in the middle rather than printed whole.
  constexpr size_t kHead = 8 * 1024, kTail = 2 * 1024;
  std::string line = "ERROR: ";
  if (message.size() > kHead + kTail + 100) {
    line += message.substr(0, kHead);
    line += fmt::format(" ... [{} bytes left out] ... ", message.size() - kHead - kTail);
    line += message.substr(message.size() - kTail);
  } else {
    line += message;
  }
  line += '\n';
  if (note) {
    if (std::string more = note(err); !more.empty()) line += more + '\n';
  }
  base::WriteStderr(line);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void fatalMessage(std::string_view message) { fatalWith(message, nullptr); }

void fatalError(const base::Error& err) { fatalWith(err.message(), &err); }

void exitStatus(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace migrate
