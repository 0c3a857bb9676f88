#include "base/task_group.h"

#include <atomic>
#include <latch>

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
