// The metric loop both programs run: workers take items in list order, and
// the caller gets each item's result back in list order, on its own thread,
// so a report stays in list order whatever finishes first.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/output.h"
#include "base/task_group.h"
#include "engine/limiter.h"

namespace engine {

template <typename Result>
class OrderedWorkers {
 public:
  // work(index, worker): the item's result; `worker` (below the worker
  // count, 0 inline) lets the work keep buffers per worker.
  using Work = std::function<Result(size_t index, size_t worker)>;

  // With workers > 0, starts min(workers, count) threads that take items 0, 1,
  // ... until every item is taken or the loop is stopped. With workers == 0,
  // no thread is started: next() does each item on the caller's thread.
  // `stopped`, when given, is asked before each item is taken. With a
  // `gate`, a worker takes an item only once the gate admits it, and leaves
  // the gate when the item is done: the items in flight follow its limit.
  OrderedWorkers(size_t count, size_t workers, Work work, std::function<bool()> stopped = nullptr,
                 ConcurrencyLimiter* gate = nullptr)
      : count_(count),
        work_(std::move(work)),
        stopped_(std::move(stopped)),
        gate_(gate),
        results_(workers > 0 ? count : 0) {
    const size_t n = std::min(workers, count);
    workersLeft_ = n;
    for (size_t w = 0; w < n; ++w) {
      std::function<void()> worker = [this, w] { runWorker(w); };
      if (group_.TryGo(worker)) continue;
      // A thread limit: the loop goes on with the workers it got or, when it
      // got none, as with no workers: next() does each item on the caller's thread.
      base::WriteStderr(
          fmt::format("WARNING: {} of {} workers started, no further thread could be; continuing with {}\n", w, n,
                      std::max<size_t>(w, 1)));
      std::lock_guard lock(mu_);
      // Started workers may have ended already: only the unstarted ones go.
      workersLeft_ -= n - w;
      if (w == 0) results_ = {};
      break;
    }
  }

  // Stops taking items and waits for the ones in flight.
  ~OrderedWorkers() {
    stop();
    group_.Wait();
  }

  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  // The result of the next item in list order, once it is there; none when
  // no item is left or the loop stopped before taking it. `whileLocked` runs
  // with the result before any other caller of forEachFinished sees the
  // item as handed out (the driver prints there, so a fatal path prints
  // nothing twice and nothing out of order).
  std::optional<Result> next(const std::function<void(Result&)>& whileLocked = nullptr) {
    if (handedOut_ >= count_) return std::nullopt;
    if (results_.empty()) {  // inline
      if (stopRequested()) return std::nullopt;
      Result r = work_(handedOut_++, 0);
      if (whileLocked) whileLocked(r);
      return r;
    }
    std::unique_lock lock(mu_);
    const size_t k = handedOut_;
    // After forEachFinished nothing more is handed out: the process is ending.
    changed_.wait(lock, [&] { return !frozen_ && (results_[k].has_value() || workersLeft_ == 0); });
    if (!results_[k]) return std::nullopt;  // stopped before it was taken
    Result r = std::move(*results_[k]);
    results_[k].reset();
    if (whileLocked) whileLocked(r);
    handedOut_ = k + 1;
    return r;
  }

  // No further item is taken; items in flight finish. Safe from any thread.
  void stop() { stop_.store(true); }

  // For a path that ends the process: hands the finished results that next()
  // has not handed out, in list order up to the first item not finished, to
  // f, which returns false to go no further. next() hands out nothing after
  // it (a caller waiting there waits for the process to end), so no result
  // is handled twice and none after the ones f saw.
  void forEachFinished(const std::function<bool(Result&)>& f) {
    std::lock_guard lock(mu_);
    frozen_ = true;
    for (size_t k = handedOut_; k < results_.size() && results_[k]; ++k) {
      if (!f(*results_[k])) break;
    }
  }

 private:
  bool stopRequested() const { return stop_.load() || (stopped_ && stopped_()); }

  void runWorker(size_t worker) {
    while (!stopRequested()) {
      if (gate_ && !gate_->Enter([this] { return stopRequested() || next_.load() >= count_; })) break;
      const size_t k = next_.fetch_add(1);
      if (k >= count_) {
        if (gate_) gate_->Leave();
        break;
      }
      Result r = work_(k, worker);
      if (gate_) gate_->Leave();
      std::lock_guard lock(mu_);
      results_[k] = std::move(r);
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    --workersLeft_;
    changed_.notify_all();
  }

  const size_t count_;
  Work work_;
  std::function<bool()> stopped_;
  ConcurrencyLimiter* gate_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<Result>> results_;  // by list position; empty inline
  size_t handedOut_ = 0;                        // items [0, handedOut_) went to the caller
  bool frozen_ = false;                         // forEachFinished ran: nothing more goes out
  size_t workersLeft_ = 0;
  base::TaskGroup group_;  // last: its threads stop before the members they use go
};

}  // namespace engine
