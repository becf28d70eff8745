// Waiting for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace livekeep::test {

// Polls every `every` until the condition holds; false when it still does
// not after `limit` (a bound against hanging, not a timing check).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace livekeep::test
