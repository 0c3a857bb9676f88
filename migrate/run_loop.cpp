/*
 * Holds a process-wide stop flag and two replaceable listeners for metric progress. Each report
 * copies its listener under the shared mutex and calls the copy after unlocking, so a slow
 * listener blocks no other report and a listener may itself replace a hook without deadlock.
 */
#include "migrate/run_loop.h"

#include <mutex>

namespace migrate {

std::atomic<bool> stopTakingMetrics{false};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {
std::mutex g_hookMu;
metricDoneHook g_hook;
metricStartHook g_startHook;
}  // namespace

// An empty hook turns these reports off.
void setMetricStartHook(metricStartHook hook) {
  std::lock_guard lock(g_hookMu);
  g_startHook = std::move(hook);
}

void reportMetricStarted(const std::string& display) {
  metricStartHook hook;
  {
    std::lock_guard lock(g_hookMu);
    hook = g_startHook;
  }
  if (hook) hook(display);
}

void setMetricDoneHook(metricDoneHook hook) {
  std::lock_guard lock(g_hookMu);
  g_hook = std::move(hook);
}

void reportMetricDone(const metricDone& done) {
  metricDoneHook hook;
  {
    std::lock_guard lock(g_hookMu);
    hook = g_hook;
  }
  if (hook) hook(done);
}

}  // namespace migrate
