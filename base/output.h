// Progress output. Every line goes out in one write(2) so that lines written by
// concurrent tasks never interleave.
//
// A thread may collect its standard output instead of writing it: while an
// OutputCapture is active on a thread, WriteStdout appends there. Tasks that
// a TaskGroup starts inherit the capture of the thread that started them, so
// the output of one piece of work and of all its tasks lands in one place.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace base {

// Writes `text` to standard output with a single write (looping only on a
// partial write), or appends it to the thread's capture when one is active.
// Never throws.
void WriteStdout(std::string_view text);

// Writes `text` to standard output whatever capture is active.
void WriteStdoutDirect(std::string_view text);

// The same for standard error (never captured).
void WriteStderr(std::string_view text);

// A status line redrawn in place on a terminal (fd). While it is shown, a
// write to the same terminal through the functions above first wipes it, so
// the scrollback keeps whole lines only; a write to standard output that ends
// a line draws it again below.
void DrawStatusLine(int fd, std::string_view text);
// Replaces the status line with `text` and a line end, and forgets it.
void EndStatusLine(int fd, std::string_view text);

// Output collected from one or more threads. Safe to append to from several
// threads at once.
class OutputCapture {
 public:
  void Append(std::string_view text);
  // What was collected so far; the capture is empty afterwards.
  std::string Take();

 private:
  std::mutex mu_;
  std::string text_;
};

// The capture active on the calling thread, or nullptr.
OutputCapture* CurrentCapture();

// Makes `capture` (nullptr: none) the thread's capture until destroyed, then
// restores the one before.
class ScopedCapture {
 public:
  explicit ScopedCapture(OutputCapture* capture);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  OutputCapture* previous_;
};

}  // namespace base
