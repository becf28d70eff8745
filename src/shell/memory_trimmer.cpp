/*
 * Runs one thread that calls malloc_trim, counts each call under the mutex, then waits out the
 * interval; if the thread cannot start, nothing trims and the destructor returns at once.
 */
#include "shell/memory_trimmer.h"

#include <malloc.h>

#include "shell/worker_threads.h"

namespace livekeep::shell {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval) {
  auto thread =
      try_start_thread(ThreadPurpose::memory_trim, [this, interval](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
          lock.unlock();
          ::malloc_trim(0);
          lock.lock();
          ++trims_;
          // The predicate never holds, so only the timeout or a stop request ends the wait.
          wake_.wait_for(lock, stop, interval, [] { return false; });
        }
      });
  if (thread) thread_ = std::move(*thread);
}

MemoryTrimmer::~MemoryTrimmer() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

int MemoryTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

}  // namespace livekeep::shell
