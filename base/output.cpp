#include "base/output.h"

#include <cerrno>
#include <unistd.h>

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

}  // namespace

void WriteStdout(std::string_view text) {
  if (t_capture != nullptr) {
    t_capture->Append(text);
    return;
  }
  WriteAll(STDOUT_FILENO, text);
}
void WriteStdoutDirect(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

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
