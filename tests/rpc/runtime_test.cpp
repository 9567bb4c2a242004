/*
 * Exercises the coroutine runtime: tasks, sleeping, detached work, blocking calls moved off the
 * I/O threads, and the asynchronous mutex. Tasks start running when they are created, and several
 * tests lean on that to have many in flight at once. SyncWait then brings each result or exception
 * back to the test thread.
 */
#include "rpc/runtime.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace hp::rpc {
namespace {

Task<int> sleepThenReturn(int ms) {
  co_await Sleep(std::chrono::milliseconds(ms));
  co_return ms;
}

Task<int> immediately(int v) { co_return v; }

// The sleep comes first so that the exception is thrown after a suspension, not while the caller
// is still creating the task.
Task<int> throwing() {
  co_await Sleep(std::chrono::milliseconds(1));
  throw std::runtime_error("boom");
}

TEST(Task, CompletesInlineWhenNothingWaits) {
  Task<int> t = immediately(7);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.result(), 7);
}

TEST(Task, SleepsAndResumesManyTasksConcurrently) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SyncWait(sleepThenReturn(i % 3)), i % 3);
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(sleepThenReturn(i % 7));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(SyncWait(std::move(tasks[i])), i % 7);
}

TEST(Task, ExceptionsReachTheAwaiter) { EXPECT_THROW(SyncWait(throwing()), std::runtime_error); }

TEST(Task, DroppedTasksRunToCompletion) {
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    // The counter is a parameter, not a capture: the lambda object is gone after this statement,
    // while the coroutine keeps its parameters until it ends.
    Detach([](std::atomic<int>& d) -> Task<void> {
      co_await Sleep(std::chrono::milliseconds(2));
      ++d;
    }(done));
  }
  for (int i = 0; i < 500 && done < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(done, 50);
}

TEST(RunBlocking, RunsOffTheIoThreads) {
  auto task = []() -> Task<bool> { co_return co_await RunBlocking([] { return IoPool::OnIoThread(); }); };
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(SyncWait(task()));
}

TEST(AsyncMutex, SerialisesTasksInArrivalOrder) {
  AsyncMutex mu;
  std::vector<int> order;
  int inside = 0, maxInside = 0;
  auto worker = [&](int id) -> Task<void> {
    // The guard lives until the coroutine ends, so the lock is held across the sleep and protects
    // the plain counters and the vector.
    auto guard = co_await mu.Lock();
    maxInside = std::max(maxInside, ++inside);
    co_await Sleep(std::chrono::milliseconds(1));
    order.push_back(id);
    --inside;
  };
  std::vector<Task<void>> tasks;
  // Worker 0 takes the lock at once and the others queue as they are created, which makes the id
  // order the arrival order.
  for (int i = 0; i < 20; ++i) tasks.push_back(worker(i));
  for (auto& t : tasks) SyncWait(std::move(t));
  EXPECT_EQ(maxInside, 1);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mu.busy());
}

}  // namespace
}  // namespace hp::rpc
