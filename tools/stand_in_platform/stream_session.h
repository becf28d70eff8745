// One FLV stream being served: paces the generator's pieces in real time
// and applies the streamer's live flag and stream fault as it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "stand_in_platform/flv_generator.h"
#include "stand_in_platform/platform_state.h"

namespace livekeep::stand_in {

// A stop request that sleeping streams notice at once.
class StopSignal {
 public:
  void request_stop();
  void reset();
  bool stop_requested() const;
  // Sleeps up to `duration`; true when a stop was requested.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

enum class PumpResult {
  kContinue,  // call again
  kDone,      // the body ended normally
  kAbort,     // close the connection without finishing the body
};

class StreamSession {
 public:
  using Writer = std::function<bool(const char* data, std::size_t size)>;

  // `uid` names the streamer whose live flag and fault govern the stream.
  StreamSession(const FlvStreamParams& params, std::string uid, PlatformState& state,
                const StopSignal& stop);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Sends what is due (at most one buffer's worth) or sleeps a short while
  // until something is; never blocks for long.
  PumpResult pump(const Writer& write);

  std::uint64_t bytes_sent() const { return sent_; }

 private:
  bool take_next_piece();
  std::int64_t elapsed_ms() const;

  FlvGenerator generator_;
  std::string uid_;
  PlatformState& state_;
  const StopSignal& stop_;
  std::chrono::steady_clock::time_point start_;
  std::string pending_;             // the piece being sent
  std::size_t pending_offset_ = 0;  // how much of it went out
  std::uint32_t pending_due_ms_ = 0;
  bool generator_done_ = false;
  std::uint64_t sent_ = 0;
};

}  // namespace livekeep::stand_in
