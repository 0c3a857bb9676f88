#include "base/task_group.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Tasks run side by side, never one after another: here each waits for all
// the others to have started, and the inner tasks of each outer task too.
TEST(TaskGroup, TasksRunTogetherAndMayWaitForTheirOwn) {
  constexpr int kOuter = 4, kInner = 3;
  std::latch started(kOuter);
  std::atomic<int> inner_done{0};
  TaskGroup group;
  for (int i = 0; i < kOuter; ++i) {
    group.Go([&] {
      started.arrive_and_wait();
      std::latch together(kInner);
      TaskGroup inner;
      for (int j = 0; j < kInner; ++j) {
        inner.Go([&] {
          together.arrive_and_wait();
          inner_done.fetch_add(1);
        });
      }
      inner.Wait();
    });
  }
  group.Wait();
  EXPECT_EQ(inner_done.load(), kOuter * kInner);
}

// ForEach runs every index once, all side by side (each waits for all the
// others to have started), the last on the calling thread.
TEST(TaskGroup, ForEachRunsEveryIndexTogether) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4}}) {
    std::latch together(static_cast<std::ptrdiff_t>(n));
    std::vector<std::atomic<int>> ran(n);
    std::atomic<bool> lastHere{false};
    const auto caller = std::this_thread::get_id();
    TaskGroup::ForEach(n, [&](size_t i) {
      together.arrive_and_wait();
      ran[i].fetch_add(1);
      if (i + 1 == n) lastHere = std::this_thread::get_id() == caller;
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << n << " tasks, index " << i;
    EXPECT_EQ(lastHere.load(), n > 0);
  }
}

// Threads are kept: many rounds of a few tasks use a few threads, not one
// per task.
TEST(TaskGroup, ThreadsAreReused) {
  std::atomic<int> ran{0};
  for (int round = 0; round < 200; ++round) {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) group.Go([&] { ran.fetch_add(1); });
  }  // the destructor waits
  EXPECT_EQ(ran.load(), 600);
  EXPECT_LT(TaskThreads(), 60u);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(TaskGroup, TasksWriteToTheCaptureOfTheirStarter) {
  OutputCapture capture;
  {
    ScopedCapture scoped(&capture);
    TaskGroup outer;
    for (int i = 0; i < 4; ++i) {
      outer.Go([i] {
        TaskGroup inner;  // tasks of tasks, too
        inner.Go([i] { WriteStdout("x" + std::to_string(i) + "\n"); });
        inner.Wait();
      });
    }
    outer.Wait();
    EXPECT_EQ(CurrentCapture(), &capture);
  }
  EXPECT_EQ(CurrentCapture(), nullptr);
  std::string text = capture.Take();
  std::sort(text.begin(), text.end());
  EXPECT_EQ(text, "\n\n\n\n0123xxxx");
  EXPECT_EQ(capture.Take(), "");
  // A thread that ran a task under a capture writes freely afterwards.
  TaskGroup later;
  later.Go([] { EXPECT_EQ(CurrentCapture(), nullptr); });
  later.Wait();
}

}  // namespace
}  // namespace base
