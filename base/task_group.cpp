#include "base/task_group.h"

#include <deque>
#include <memory>
#include <system_error>
#include <thread>

#include "base/output.h"

namespace base {

namespace {

// Threads wait here for tasks. Never destroyed: idle threads are still
// waiting on it when the process exits.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // False when no thread was free and none could be started (a process or
  // memory limit); the task is then handed back untouched in `task`.
  bool TryRun(std::function<void()>& task) {
    std::unique_lock lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
      // An idle thread is free for it. Woken after the lock is let go, it
      // does not wake only to wait for the lock (the pool is never
      // destroyed, so notifying unlocked is safe).
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    ++threads_;
    lock.unlock();
    // The new thread runs this task first, then waits for more. The task
    // stays here until the thread exists, so a failed start loses nothing.
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    try {
      std::thread([this, held] {
        std::function<void()> first = std::move(*held);
        first();
        first = nullptr;
        Work();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      lock.lock();
      --threads_;
      task = std::move(*held);
      return false;
    }
  }

  size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace

bool TaskGroup::TryGo(std::function<void()>& task) {
  auto held = std::make_shared<std::function<void()>>(std::move(task));
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // The task writes where its starter writes (see OutputCapture).
  std::function<void()> wrapped = [this, held, capture = CurrentCapture()] {
    {
      ScopedCapture scoped(capture);
      (*held)();
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  };
  if (Pool::Get().TryRun(wrapped)) return true;
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  task = std::move(*held);
  return false;
}

void TaskGroup::Go(std::function<void()> task) {
  // Without a thread to be had the task runs on the caller's thread: slower,
  // but the tasks of a group never wait for the group's starter, so nothing
  // hangs, and the process does not end over a thread limit.
  if (!TryGo(task)) task();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
}

void TaskGroup::ForEach(size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  TaskGroup group;
  for (size_t i = 0; i + 1 < n; ++i) group.Go([&task, i] { task(i); });
  task(n - 1);
  group.Wait();
}

size_t TaskThreads() { return Pool::Get().threads(); }

}  // namespace base
