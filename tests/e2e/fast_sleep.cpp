// Preloaded into a program under test (LD_PRELOAD): every relative sleep
// lasts E2E_SLEEP_SCALE times as long (for instance 0.1), so that end-to-end
// tests can run a program through its retry pauses without waiting for them.
// Nothing else changes: time-outs, clocks and the program's logic stay real.
// With E2E_THREAD_LIMIT=N set, thread creation fails (EAGAIN) once N threads
// were started, as under a container's process limit.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

double Scale() {
  static const double scale = [] {
    const char* s = std::getenv("E2E_SLEEP_SCALE");
    double v = s != nullptr ? std::strtod(s, nullptr) : 1.0;
    return v >= 0 && std::isfinite(v) ? v : 1.0;
  }();
  return scale;
}

timespec Scaled(const timespec& t) {
  double ns = (static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec)) * Scale();
  timespec out;
  out.tv_sec = static_cast<time_t>(ns / 1e9);
  out.tv_nsec = static_cast<long>(ns - static_cast<double>(out.tv_sec) * 1e9);
  if (out.tv_nsec < 0) out.tv_nsec = 0;
  if (out.tv_nsec > 999'999'999) out.tv_nsec = 999'999'999;
  return out;
}

using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

}  // namespace

extern "C" int nanosleep(const timespec* req, timespec* rem) {
  static const auto real = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
  if (req == nullptr) return real(req, rem);
  timespec t = Scaled(*req);
  int r = real(&t, nullptr);
  // An interrupted sleep reports nothing left: the caller's loop ends.
  if (r != 0 && errno == EINTR && rem != nullptr) *rem = timespec{0, 0};
  return r;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
  static const auto real = reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  if (req == nullptr || (flags & TIMER_ABSTIME) != 0) return real(clock, flags, req, rem);
  timespec t = Scaled(*req);
  int r = real(clock, flags, &t, nullptr);
  if (r == EINTR && rem != nullptr) *rem = timespec{0, 0};
  return r;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long limit = [] {
    const char* s = std::getenv("E2E_THREAD_LIMIT");
    return s != nullptr ? std::strtol(s, nullptr, 10) : -1L;
  }();
  static std::atomic<long> created{0};
  if (limit >= 0 && created.fetch_add(1) >= limit) return EAGAIN;
  return real(thread, attr, start, arg);
}
