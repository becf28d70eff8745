/*
 * Tests WorkerThreads with ThreadPurpose. Threads that finish are joined as the owner's event loop
 * runs, and wait joins without asking them to stop. Destroying the owner requests a stop and ends
 * the threads still running. RefuseThreadStarts makes start return false for one purpose only,
 * while try_start_thread for other purposes still runs.
 */
#include "shell/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "shell/shell_fixture.h"

namespace livekeep::shell::test {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThreads, FinishedThreadsAreJoinedOnTheOwnersThread) {
  WorkerThreads threads(ThreadPurpose::add_run);
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.start([&](std::stop_token) { ++done; }));
  // alive reaches 0 only as the loop driven by run_until joins the threads that have finished.
  EXPECT_TRUE(run_until([&] { return threads.alive() == 0; }));
  EXPECT_EQ(done.load(), 5);
}

TEST(WorkerThreads, WaitJoinsWithoutStoppingAndTheOwnerStopsTheRest) {
  std::atomic<bool> stopped = false;
  std::atomic<bool> finished = false;
  {
    WorkerThreads threads(ThreadPurpose::update_call);
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      std::this_thread::sleep_for(50ms);
      // finished is true only if no stop was ever requested, showing that wait does not ask the
      // thread to stop.
      finished = !stop.stop_requested();
    }));
    threads.wait();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(threads.alive(), 0);
    // One that only ends when told to: going out of scope tells it.
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    }));
    EXPECT_EQ(threads.alive(), 1);
  }
  EXPECT_TRUE(stopped.load());
}

TEST(WorkerThreads, ARefusedStartRunsNothing) {
  WorkerThreads threads(ThreadPurpose::add_run);
  std::atomic<int> runs = 0;
  {
    RefuseThreadStarts refused(ThreadPurpose::add_run);
    EXPECT_FALSE(threads.start([&](std::stop_token) { ++runs; }));
    // Other purposes are untouched.
    EXPECT_TRUE(try_start_thread(ThreadPurpose::memory_trim, [&] { ++runs; }).has_value());
  }
  EXPECT_TRUE(threads.start([&](std::stop_token) { ++runs; }));
  threads.wait();
  // Two runs are expected: the memory_trim thread and the start after the refusal ended. The
  // refused start never ran.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(threads.alive(), 0);
}

}  // namespace
}  // namespace livekeep::shell::test
