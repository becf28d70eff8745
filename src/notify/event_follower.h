// Follows an event stream on a thread of its own: every event, in the order
// published, goes to one handler. A follower that fell more than
// EventStream::kKept events behind goes on with the oldest one still kept and
// counts what it missed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "events/event_stream.h"

namespace livekeep {

class EventFollower {
 public:
  using Handler = std::function<void(const Event&)>;

  // Starts at once with the events after `after_sequence` (0: every event
  // still kept). `stream` must outlive the follower; the handler runs on the
  // follower's thread and must not throw.
  EventFollower(const EventStream& stream, Handler handle, std::uint64_t after_sequence = 0);
  // Stops and joins: returns once the handler has returned for good.
  ~EventFollower();
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  // False when the system refused the thread: nothing is followed.
  bool running() const { return thread_.joinable(); }
  // The last sequence number handed to the handler.
  std::uint64_t handled() const { return handled_.load(); }
  // Events the stream no longer kept when the follower came to them.
  std::uint64_t skipped() const { return skipped_.load(); }

 private:
  void follow(const std::stop_token& stop);

  const EventStream& stream_;
  Handler handle_;
  std::atomic<std::uint64_t> handled_;
  std::atomic<std::uint64_t> skipped_{0};
  std::jthread thread_;  // last: started once everything it uses is ready
};

}  // namespace livekeep
