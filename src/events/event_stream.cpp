/*
 * Stamps each published event with a time, a sequence number and a run-unique id, and appends it
 * to a bounded deque of shared handles under one mutex. Readers take handles under the lock and
 * copy the events outside it. wait_after sleeps on the condition variable until a newer event, a
 * stop or the timeout, then reads like after. to_json writes the fixed members in order, each text
 * escaped through append_json_text.
 */
#include "events/event_stream.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "events/json_text.h"

namespace livekeep {
namespace {

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids must differ across runs too: the start time of the process, its id
// and a random word, then the sequence.
const std::string& run_prefix() {
  // Built once on first use; static initialisation is thread-safe, so every id of a run shares
  // this prefix and differs only in the sequence suffix.
  static const std::string prefix = [] {
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "%llx-%x-%08x",
                  static_cast<unsigned long long>(unix_now_ms()), static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(random()));
    return std::string(text);
  }();
  return prefix;
}

}  // namespace

std::string Event::to_json() const {
  std::string out = "{\"sequence\":" + std::to_string(sequence) + ",\"id\":";
  append_json_text(out, id);
  out += ",\"time_ms\":" + std::to_string(unix_ms) + ",\"kind\":";
  append_json_text(out, kind);
  out += ",\"streamer\":{\"userid\":";
  append_json_text(out, streamer.userid);
  out += ",\"nickname\":";
  append_json_text(out, streamer.nickname);
  out += ",\"account\":";
  append_json_text(out, streamer.account);
  out += "},\"detail\":";
  append_json_text(out, detail);
  // data_json is appended unescaped, so it must already be the text of a JSON value.
  if (!data_json.empty()) out += ",\"data\":" + data_json;
  out += "}";
  return out;
}

std::uint64_t EventStream::publish(std::string_view kind, EventStreamer streamer,
                                   std::string detail, std::string data_json) {
  // Everything but the number is made outside the lock.
  auto event = std::make_shared<Event>();
  event->unix_ms = unix_now_ms();
  event->kind = kind;
  event->streamer = std::move(streamer);
  event->detail = std::move(detail);
  event->data_json = std::move(data_json);
  std::uint64_t sequence;
  std::shared_ptr<const Event> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    sequence = next_++;
    event->sequence = sequence;
    event->id = run_prefix() + "-" + std::to_string(sequence);
    kept_.push_back(std::move(event));
    // With kKept 4096, publishing event 4097 pushes out event 1; its handle goes to dropped, so
    // freeing the Event happens after unlock unless a reader still holds it.
    if (kept_.size() > kKept) {
      dropped = std::move(kept_.front());
      kept_.pop_front();
    }
  }
  arrived_.notify_all();
  return sequence;
}

std::vector<std::shared_ptr<const Event>> EventStream::handles_after(
    std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  if (kept_.empty() || sequence >= kept_.back()->sequence) return {};
  const std::uint64_t first = kept_.front()->sequence;
  // Kept numbers are consecutive, so the index is a subtraction: kept 10..20 and sequence 15 give
  // from 6, the event numbered 16; a sequence below 10 gets everything kept.
  const std::size_t from = sequence < first ? 0 : static_cast<std::size_t>(sequence - first + 1);
  return {kept_.begin() + static_cast<std::ptrdiff_t>(from), kept_.end()};
}

std::vector<Event> EventStream::after(std::uint64_t sequence) const {
  std::vector<Event> out;
  const auto handles = handles_after(sequence);
  out.reserve(handles.size());
  for (const auto& handle : handles) out.push_back(*handle);
  return out;
}

std::vector<Event> EventStream::wait_after(std::uint64_t sequence, std::chrono::milliseconds wait,
                                           const std::stop_token& stop) const {
  {
    std::unique_lock lock(mutex_);
    std::stop_token token = stop;
    // next_ - 1 is the last published number, so the predicate holds once anything newer than
    // sequence exists; the stop_token overload also returns on a stop request.
    arrived_.wait_for(lock, token, wait, [&] { return next_ - 1 > sequence; });
  }
  return after(sequence);
}

std::uint64_t EventStream::last_sequence() const {
  std::lock_guard lock(mutex_);
  // Zero before the first publish, since next_ starts at 1.
  return next_ - 1;
}

}  // namespace livekeep
