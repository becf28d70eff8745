// One FLV stream being served: paces the pieces of its source in real time
// and applies the streamer's live flag, stream fault and conditions as it
// goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "stand_in_platform/broadcast.h"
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

// Where a session's pieces come from.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // The next piece into `bytes` (cleared first) and when it is due, in ms
  // after the session's origin; false once the stream has ended.
  virtual bool next(std::string& bytes, std::int64_t& due_ms) = 0;
};

// The synthetic generator: its own timeline from the connection's start.
class SyntheticSource : public PieceSource {
 public:
  explicit SyntheticSource(const FlvStreamParams& params) : generator_(params) {}
  bool next(std::string& bytes, std::int64_t& due_ms) override;

 private:
  FlvGenerator generator_;
  FlvPiece piece_;
};

// A connection to a broadcast, whose origin is the broadcast's start.
class BroadcastSource : public PieceSource {
 public:
  BroadcastSource(const BroadcastSettings& settings, BroadcastStream::TimelineSource timeline,
                  std::uint64_t first_frame)
      : stream_(settings, std::move(timeline), first_frame) {}
  bool next(std::string& bytes, std::int64_t& due_ms) override {
    return stream_.next(bytes, due_ms);
  }

 private:
  BroadcastStream stream_;
};

class StreamSession {
 public:
  using Writer = std::function<bool(const char* data, std::size_t size)>;
  using Clock = std::chrono::steady_clock;

  // `uid` names the streamer whose live flag, fault and conditions govern
  // the stream; a piece due at d ms is sent at `origin` + d ms (at speed 1).
  StreamSession(std::unique_ptr<PieceSource> source, Clock::time_point origin, std::string uid,
                PlatformState& state, const StopSignal& stop);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Sends what is due (at most one buffer's worth) or sleeps a short while
  // until something is; never blocks for long.
  PumpResult pump(const Writer& write);

  std::uint64_t bytes_sent() const { return sent_; }

 private:
  bool take_next_piece(Clock::time_point now);
  void follow_speed(double speed, Clock::time_point now);
  Clock::time_point due_time(std::int64_t due_ms) const;
  PumpResult cut_inside_a_tag(const Writer& write, Clock::time_point now);
  PumpResult wait_until(Clock::time_point when, Clock::time_point now) const;
  void queue_garbage(std::uint64_t count);

  std::unique_ptr<PieceSource> source_;
  Clock::time_point origin_;
  Clock::time_point started_;
  std::string uid_;
  PlatformState& state_;
  const StopSignal& stop_;
  std::string pending_;             // the piece being sent
  std::size_t pending_offset_ = 0;  // how much of it went out
  std::int64_t pending_due_ms_ = 0;
  bool pending_is_garbage_ = false;
  bool source_done_ = false;
  std::uint64_t sent_ = 0;
  // Pacing: a piece due at d is sent at anchor_wall_ + (d - anchor_media_ms_) / speed_.
  double speed_ = 1.0;
  Clock::time_point anchor_wall_;
  std::int64_t anchor_media_ms_ = 0;
  bool anchor_on_next_piece_ = false;
  bool stalled_ = false;  // a timed stall has begun on this connection
  Clock::time_point stall_until_;
  bool garbage_sent_ = false;
};

}  // namespace livekeep::stand_in
