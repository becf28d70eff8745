#include "stand_in_platform/stream_session.h"

#include <algorithm>
#include <limits>

namespace livekeep::stand_in {
namespace {

constexpr std::size_t kWriteBudget = 64 * 1024;     // bytes per pump call
constexpr std::chrono::milliseconds kMaxSleep{20};  // so faults and stops act quickly

}  // namespace

void StopSignal::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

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
  return cv_.wait_for(lock, duration, [this] { return stopped_; });
}

StreamSession::StreamSession(const FlvStreamParams& params, std::string uid, PlatformState& state,
                             const StopSignal& stop)
    : generator_(params),
      uid_(std::move(uid)),
      state_(state),
      stop_(stop),
      start_(std::chrono::steady_clock::now()) {
  state_.stream_started();
}

StreamSession::~StreamSession() {
  state_.stream_finished();
}

std::int64_t StreamSession::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

bool StreamSession::take_next_piece() {
  FlvPiece piece;
  if (generator_done_ || !generator_.next(piece)) {
    generator_done_ = true;
    return false;
  }
  pending_ = std::move(piece.bytes);
  pending_offset_ = 0;
  pending_due_ms_ = piece.timestamp_ms;
  return true;
}

PumpResult StreamSession::pump(const Writer& write) {
  if (stop_.stop_requested()) return PumpResult::kAbort;
  StreamFaultSetting fault = state_.fault(uid_);
  bool fault_reached = fault.fault != StreamFault::kNone && sent_ >= fault.after_bytes;
  bool at_boundary = pending_offset_ == pending_.size();
  // A broadcast that is over ends the body cleanly, on a tag boundary.
  bool ending = (fault_reached && fault.fault == StreamFault::kEnd) || !state_.is_live(uid_);
  if (fault_reached && fault.fault == StreamFault::kCut) return PumpResult::kAbort;
  if (fault_reached && fault.fault == StreamFault::kStall) {
    return stop_.wait_for(kMaxSleep) ? PumpResult::kAbort : PumpResult::kContinue;
  }
  if (ending && at_boundary) return PumpResult::kDone;

  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (fault.fault == StreamFault::kCut || fault.fault == StreamFault::kStall) {
    limit = fault.after_bytes - sent_;  // > 0 here: the fault has not been reached
  }
  std::size_t budget = kWriteBudget;
  std::size_t written = 0;
  while (budget > 0 && limit > 0) {
    if (pending_offset_ == pending_.size()) {
      if (ending || (fault.fault == StreamFault::kEnd && sent_ >= fault.after_bytes)) break;
      if (!take_next_piece()) return written > 0 ? PumpResult::kContinue : PumpResult::kDone;
    }
    if (!ending && pending_due_ms_ > elapsed_ms()) break;
    std::size_t count = std::min<std::uint64_t>({pending_.size() - pending_offset_, budget, limit});
    if (!write(pending_.data() + pending_offset_, count)) return PumpResult::kAbort;
    pending_offset_ += count;
    sent_ += count;
    written += count;
    budget -= count;
    limit -= count;
  }
  if (written > 0) return PumpResult::kContinue;
  auto wait = std::chrono::milliseconds(std::max<std::int64_t>(pending_due_ms_ - elapsed_ms(), 1));
  return stop_.wait_for(std::min(wait, kMaxSleep)) ? PumpResult::kAbort : PumpResult::kContinue;
}

}  // namespace livekeep::stand_in
