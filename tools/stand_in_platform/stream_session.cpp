/*
 * Serves one FLV response body piece by piece. The source gives pieces with due times, and the
 * session sends each piece once its due time, scaled by the current speed, has passed. Each pump
 * call first re-reads the streamer's fault, conditions and live flag from the shared
 * PlatformState, so changes take effect during the stream. It then either writes up to 64 KiB,
 * returns a short sleep, or ends the body. StopSignal is shared by every session, and its
 * condition variable wakes sleeping pumps as soon as a stop is requested.
 */
#include "stand_in_platform/stream_session.h"

#include <algorithm>
#include <limits>

namespace livekeep::stand_in {
namespace {

// A cap per call, so one pump never writes an unbounded amount between checks of the fault and the
// stop flag.
constexpr std::size_t kWriteBudget = 64 * 1024;     // bytes per pump call
constexpr std::chrono::milliseconds kMaxSleep{20};  // so faults and stops act quickly

}  // namespace

void StopSignal::request_stop() {
  {
    // The flag is set under the lock and the notify happens after the lock is released, so a
    // waiter that wakes finds stopped_ already true.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// Clears the flag only; it wakes no one, since nothing waits for a flag to become false.
void StopSignal::reset() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // The predicate makes the result true even when the stop arrived just as the timeout ran out.
  return cv_.wait_for(lock, duration, [this] { return stopped_; });
}

bool SyntheticSource::next(std::string& bytes, std::int64_t& due_ms) {
  if (!generator_.next(piece_)) {
    bytes.clear();
    return false;
  }
  // The swap hands the bytes over without a copy; the caller's old buffer goes back to piece_.
  bytes.swap(piece_.bytes);
  due_ms = piece_.timestamp_ms;
  return true;
}

StreamSession::StreamSession(std::unique_ptr<PieceSource> source, Clock::time_point origin,
                             std::string uid, PlatformState& state, const StopSignal& stop)
    : source_(std::move(source)),
      origin_(origin),
      started_(Clock::now()),
      uid_(std::move(uid)),
      state_(state),
      stop_(stop),
      anchor_wall_(origin) {
  // Paired with stream_finished in the destructor, so the state sees each session from
  // construction to destruction.
  state_.stream_started();
}

StreamSession::~StreamSession() {
  state_.stream_finished();
}

StreamSession::Clock::time_point StreamSession::due_time(std::int64_t due_ms) const {
  const auto offset_us =
      static_cast<std::int64_t>(static_cast<double>(due_ms - anchor_media_ms_) * 1000.0 / speed_);
  return anchor_wall_ + std::chrono::microseconds(offset_us);
}

// At speed 1 pieces are due on the origin's clock (a broadcast's live edge);
// at any other speed the clock restarts from where the connection is now.
void StreamSession::follow_speed(double speed, Clock::time_point now) {
  if (speed == speed_) return;
  speed_ = speed;
  anchor_on_next_piece_ = false;
  if (speed == 1.0) {
    // Going back to speed 1 re-anchors on the origin itself, so pieces line up with the
    // broadcast's live edge again, not with when the speed changed.
    anchor_wall_ = origin_;
    anchor_media_ms_ = 0;
    return;
  }
  anchor_wall_ = now;
  // A piece that has been started is made due now. Otherwise take_next_piece anchors the next
  // piece it takes to the wall time at which it takes it.
  if (pending_offset_ < pending_.size()) {
    anchor_media_ms_ = pending_due_ms_;
  } else {
    anchor_on_next_piece_ = true;
  }
}

bool StreamSession::take_next_piece(Clock::time_point now) {
  pending_offset_ = 0;
  pending_is_garbage_ = false;
  // Once the source has ended it is never asked again, because source_done_ makes every later call
  // fail at once.
  if (source_done_ || !source_->next(pending_, pending_due_ms_)) {
    source_done_ = true;
    pending_.clear();
    return false;
  }
  if (anchor_on_next_piece_) {
    anchor_on_next_piece_ = false;
    anchor_media_ms_ = pending_due_ms_;
    anchor_wall_ = now;
  }
  return true;
}

void StreamSession::queue_garbage(std::uint64_t count) {
  garbage_sent_ = true;
  pending_.clear();
  pending_offset_ = 0;
  pending_is_garbage_ = true;
  // The seed mixes the uid with the byte count already sent, so the same streamer and position
  // give the same bytes. Each step advances a 64-bit linear congruential sequence and keeps its
  // top byte.
  std::uint64_t seed = stable_hash(uid_) ^ sent_;
  while (pending_.size() < count) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    pending_.push_back(static_cast<char>(seed >> 56));
  }
}

PumpResult StreamSession::cut_inside_a_tag(const Writer& write, Clock::time_point now) {
  // If the connection is already partway through a piece, aborting now cuts that tag as it is.
  const bool inside = pending_offset_ > 0 && pending_offset_ < pending_.size();
  if (!inside) {
    if (pending_offset_ == pending_.size() && !take_next_piece(now)) return PumpResult::kAbort;
    // At a boundary, half of the next piece is sent first. For a 100-byte piece, 50 bytes go out
    // and then the connection aborts, leaving the tag incomplete.
    const std::size_t half = std::max<std::size_t>(1, (pending_.size() - pending_offset_) / 2);
    if (write(pending_.data() + pending_offset_, half)) {
      pending_offset_ += half;
      sent_ += half;
    }
  }
  return PumpResult::kAbort;
}

PumpResult StreamSession::wait_until(Clock::time_point when, Clock::time_point now) const {
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
  // Past or near due times still sleep 1 ms, and long waits are cut to 20 ms, so a stop or a
  // changed fault is seen within 20 ms.
  const auto sleep = std::clamp(wait, std::chrono::milliseconds(1), kMaxSleep);
  return stop_.wait_for(sleep) ? PumpResult::kAbort : PumpResult::kContinue;
}

PumpResult StreamSession::pump(const Writer& write) {
  if (stop_.stop_requested()) return PumpResult::kAbort;
  const auto now = Clock::now();
  const StreamFaultSetting fault = state_.fault(uid_);
  const StreamConditions conditions = state_.conditions(uid_);
  follow_speed(conditions.speed, now);

  const bool timed_cut = fault.fault == StreamFault::kCut && fault.after_ms > 0;
  // A timed cut counts from when this connection was made, not from the broadcast's origin.
  if (timed_cut && now - started_ >= std::chrono::milliseconds(fault.after_ms)) {
    return cut_inside_a_tag(write, now);
  }
  const bool fault_reached =
      fault.fault != StreamFault::kNone && !timed_cut && sent_ >= fault.after_bytes;
  if (fault_reached && fault.fault == StreamFault::kCut) return PumpResult::kAbort;
  if (fault_reached && fault.fault == StreamFault::kStall) {
    // A stall with no duration never ends: each call sleeps up to 20 ms until the fault or the
    // stop changes.
    if (fault.stall_ms <= 0) return wait_until(now + kMaxSleep, now);
    // stall_until_ is set only once per connection, so after a timed stall expires the stream
    // keeps flowing even though the fault is still reached.
    if (!stalled_) {
      stalled_ = true;
      stall_until_ = now + std::chrono::milliseconds(fault.stall_ms);
    }
    if (now < stall_until_) return wait_until(stall_until_, now);
  }
  const bool at_boundary = pending_offset_ == pending_.size();
  // A broadcast that is over ends the body cleanly, on a tag boundary.
  const bool ending = (fault_reached && fault.fault == StreamFault::kEnd) || !state_.is_live(uid_);
  if (ending && at_boundary) return PumpResult::kDone;

  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  const bool stops_at_count = (fault.fault == StreamFault::kCut && !timed_cut) ||
                              (fault.fault == StreamFault::kStall && !fault_reached);
  // Example: after_bytes 1000 with 900 sent gives a limit of 100, so the next pump sees exactly
  // 1000 bytes and acts on the fault.
  if (stops_at_count) limit = fault.after_bytes - sent_;  // > 0: not reached yet
  std::size_t budget = kWriteBudget;
  std::size_t written = 0;
  while (budget > 0 && limit > 0) {
    if (pending_offset_ == pending_.size()) {
      if (ending || (fault.fault == StreamFault::kEnd && sent_ >= fault.after_bytes)) break;
      if (conditions.garbage_bytes > 0 && !garbage_sent_ &&
          sent_ >= conditions.garbage_after_bytes) {
        // Garbage is queued at most once per connection, and only between pieces, so it never
        // splits a tag.
        queue_garbage(conditions.garbage_bytes);
      } else if (!take_next_piece(now)) {
        // After a partial write, the next call finds the source done with nothing written and
        // returns kDone.
        return written > 0 ? PumpResult::kContinue : PumpResult::kDone;
      }
    }
    // Garbage is never paced, and an ending stream sends out the rest of its piece at once so it
    // can finish on a boundary.
    if (!ending && !pending_is_garbage_ && due_time(pending_due_ms_) > now) break;
    std::size_t count = std::min<std::uint64_t>({pending_.size() - pending_offset_, budget, limit});
    if (!write(pending_.data() + pending_offset_, count)) return PumpResult::kAbort;
    pending_offset_ += count;
    sent_ += count;
    written += count;
    budget -= count;
    limit -= count;
  }
  if (written > 0) return PumpResult::kContinue;
  return wait_until(due_time(pending_due_ms_), now);
}

}  // namespace livekeep::stand_in
