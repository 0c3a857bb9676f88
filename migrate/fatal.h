// The fatal-error exit of the migration command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace migrate {

// Writes "ERROR: " and the formatted message plus a line end to standard error
// in one write, then ends the process with status 1. Only the first caller
// does so: a thread that reaches a fatal error after another one waits for
// the process to end, so one message is ever printed.
[[noreturn]] void fatalMessage(std::string_view message);

// Called by the first fatal error, on its thread, with its message before it
// is printed (the driver prints the output that is complete by then).
// nullptr: nothing. The hook must not end in a fatal error itself.
void setFatalHook(std::function<void(std::string_view message)> hook);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

// fatalf("%v", err), the error's kinds kept for the note.
[[noreturn]] void fatalError(const base::Error& err);

// What the first fatal error adds after its message, in the same write (how
// many tries failed, how to go on); given the error when it came through
// fatalError. Empty text or nullptr: nothing.
using FatalNote = std::function<std::string(const base::Error* err)>;
void setFatalNote(FatalNote note);

// Flushes standard output and ends the process with `status`.
[[noreturn]] void exitStatus(int status);

}  // namespace migrate
