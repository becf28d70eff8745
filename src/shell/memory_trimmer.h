// Gives memory the program no longer uses back to the system at a steady
// pace, so a window left running for days stays small.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace livekeep::shell {

class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(std::chrono::milliseconds interval = std::chrono::milliseconds(2000));
  ~MemoryTrimmer();  // stops at once and joins
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  int trims() const;  // how many times it has trimmed so far
  // False when the system refused its thread: memory is then never trimmed.
  bool running() const { return thread_.joinable(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  int trims_ = 0;
  std::jthread thread_;
};

}  // namespace livekeep::shell
