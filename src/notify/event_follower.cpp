#include "notify/event_follower.h"

#include <system_error>

namespace livekeep {
namespace {

// How long one wait lasts; a stop ends it at once anyway.
constexpr std::chrono::milliseconds kWait{1000};

}  // namespace

EventFollower::EventFollower(const EventStream& stream, Handler handle,
                             std::uint64_t after_sequence)
    : stream_(stream), handle_(std::move(handle)), handled_(after_sequence) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { follow(stop); });
  } catch (const std::system_error&) {
    // running() says so; the front end tells the user.
  }
}

EventFollower::~EventFollower() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void EventFollower::follow(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const std::uint64_t last = handled_.load();
    for (const Event& event : stream_.wait_after(last, kWait, stop)) {
      if (stop.stop_requested()) return;
      const std::uint64_t expected = handled_.load() + 1;
      if (event.sequence > expected) skipped_ += event.sequence - expected;
      handle_(event);
      handled_ = event.sequence;
    }
  }
}

}  // namespace livekeep
