// Concurrent tasks that a caller starts and then waits for, like a handful of
// requests sent side by side. Each task runs on a thread of its own at once
// (tasks may wait for tasks of their own, so none ever queues behind
// another); the threads are kept when their task ends and take the next task
// started, so a program that starts a few tasks per item does not pay for a
// new thread each time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running.
  ~TaskGroup() { Wait(); }

  // Starts `task`; it must not throw. It runs with the output capture of the
  // calling thread (base/output.h). When no thread can be started (a process
  // limit) it runs on the calling thread before Go returns.
  void Go(std::function<void()> task);
  // Starts `task` as Go does, or returns false and leaves it in `task` when no
  // thread can be started, for a caller that can do with fewer threads.
  bool TryGo(std::function<void()>& task);
  // Returns once every task started so far has ended.
  void Wait();

  // Runs task(0) .. task(n - 1) side by side and returns once all have
  // ended. The calling thread runs the last one itself instead of waiting
  // idle: one hand-off fewer per call, none at all for a single task.
  static void ForEach(size_t n, const std::function<void(size_t)>& task);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
};

// Threads kept for tasks, idle or busy (for tests).
size_t TaskThreads();

}  // namespace base
