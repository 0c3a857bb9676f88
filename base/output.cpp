#include "base/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace base {
namespace {

thread_local OutputCapture* t_capture = nullptr;

void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The status line, when one is shown. Writes that may land on its terminal
// take the lock, so that a redraw never falls between a wipe and the text.
struct StatusLine {
  std::mutex mu;
  int fd = -1;
  std::string text;
  bool stdoutShares = false;  // standard output is the same terminal
  bool midLine = false;       // its last write there left a line open
};
StatusLine g_status;
std::atomic<bool> g_statusShown{false};

bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

constexpr std::string_view kWipe = "\r\x1b[K";

void WriteBesideStatus(int fd, std::string_view text) {
  if (!g_statusShown.load(std::memory_order_acquire)) {
    WriteAll(fd, text);
    return;
  }
  std::lock_guard lock(g_status.mu);
  const bool shares = g_status.fd >= 0 && (fd == g_status.fd || (fd == STDOUT_FILENO && g_status.stdoutShares));
  if (!shares) {
    WriteAll(fd, text);
    return;
  }
  if (!g_status.midLine) WriteAll(g_status.fd, kWipe);
  WriteAll(fd, text);
  if (!text.empty()) g_status.midLine = text.back() != '\n';
  // Lines on standard output come fast: the line goes back at once. After
  // anything on standard error (a warning, the last error) the next redraw
  // brings it back.
  if (fd == STDOUT_FILENO && !g_status.midLine) WriteAll(g_status.fd, g_status.text + "\x1b[K");
}

}  // namespace

void WriteStdout(std::string_view text) {
  if (t_capture != nullptr) {
    t_capture->Append(text);
    return;
  }
  WriteBesideStatus(STDOUT_FILENO, text);
}
void WriteStdoutDirect(std::string_view text) { WriteBesideStatus(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteBesideStatus(STDERR_FILENO, text); }

void DrawStatusLine(int fd, std::string_view text) {
  std::lock_guard lock(g_status.mu);
  if (g_status.fd != fd) {
    g_status.fd = fd;
    g_status.stdoutShares = fd == STDOUT_FILENO || SameTerminal(fd, STDOUT_FILENO);
  }
  g_status.text.assign(text);
  // Not over a line another write left open: it waits for that line's end.
  if (!g_status.midLine) WriteAll(fd, "\r" + g_status.text + "\x1b[K");
  g_statusShown.store(true, std::memory_order_release);
}

void EndStatusLine(int fd, std::string_view text) {
  std::lock_guard lock(g_status.mu);
  WriteAll(fd, (g_status.midLine ? "\n" : "\r") + std::string(text) + "\x1b[K\n");
  g_status.fd = -1;
  g_status.midLine = false;
  g_status.text.clear();
  g_statusShown.store(false, std::memory_order_release);
}

void OutputCapture::Append(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
}

std::string OutputCapture::Take() {
  std::lock_guard lock(mu_);
  std::string out = std::move(text_);
  text_.clear();
  return out;
}

OutputCapture* CurrentCapture() { return t_capture; }

ScopedCapture::ScopedCapture(OutputCapture* capture) : previous_(t_capture) { t_capture = capture; }
ScopedCapture::~ScopedCapture() { t_capture = previous_; }

}  // namespace base
