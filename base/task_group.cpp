#include "base/task_group.h"

#include <deque>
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

  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > queue_.size() - 1) {
      // An idle thread is free for it. Woken after the lock is let go, it
      // does not wake only to wait for the lock (the pool is never
      // destroyed, so notifying unlocked is safe).
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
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

void TaskGroup::Go(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // The task writes where its starter writes (see OutputCapture).
  Pool::Get().Run([this, task = std::move(task), capture = CurrentCapture()] {
    {
      ScopedCapture scoped(capture);
      task();
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  });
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
