// One ordered stream of what happens: a streamer went live, a recording
// started, a part closed, a recording ended, a streamer went offline, and
// health alerts. Every event has an id, a time, a sequence number and the
// streamer it is about. Publishing never blocks; readers (webhooks, the
// status API's event stream, the front ends) each follow the stream at their
// own pace from a sequence number, and one that falls too far behind skips
// what it missed (the sequence numbers show the hole).
//
// Depends on nothing of ours: texts here are UTF-8.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

// The kinds, as they appear in JSON and in webhook subscriptions.
namespace event_kind {
inline constexpr std::string_view kStreamerLive = "streamer_live";
inline constexpr std::string_view kRecordingStarted = "recording_started";
inline constexpr std::string_view kPartClosed = "part_closed";
inline constexpr std::string_view kRecordingEnded = "recording_ended";
inline constexpr std::string_view kStreamerOffline = "streamer_offline";
// Health alerts; `detail` says more.
inline constexpr std::string_view kAlertLowDisk = "alert_low_disk";
inline constexpr std::string_view kAlertConfigNotSaved = "alert_config_not_saved";
inline constexpr std::string_view kAlertCertificate = "alert_certificate";
inline constexpr std::string_view kAlertPlatformRefusing = "alert_platform_refusing";
inline constexpr std::string_view kAlertBehind = "alert_recording_behind";
inline constexpr std::string_view kAlertRecovered = "alert_recovered_file";

// Every kind, in the order above: what a webhook may subscribe to.
inline constexpr std::array<std::string_view, 11> kAll = {
    kStreamerLive,          kRecordingStarted, kPartClosed,          kRecordingEnded,
    kStreamerOffline,       kAlertLowDisk,     kAlertConfigNotSaved, kAlertCertificate,
    kAlertPlatformRefusing, kAlertBehind,      kAlertRecovered};
inline constexpr bool is_known(std::string_view kind) {
  for (std::string_view known : kAll)
    if (known == kind) return true;
  return false;
}
inline constexpr bool is_alert(std::string_view kind) {
  return kind.starts_with("alert_");
}
}  // namespace event_kind

struct EventStreamer {
  std::string userid;
  std::string nickname;  // UTF-8
  std::string account;   // UTF-8
  bool operator==(const EventStreamer&) const = default;
};

struct Event {
  std::uint64_t sequence = 0;  // 1, 2, 3 ... in the order published
  std::string id;              // unique across runs
  std::int64_t unix_ms = 0;
  std::string kind;            // one of event_kind
  EventStreamer streamer;      // empty for alerts about no streamer
  std::string detail;          // UTF-8: a message, a path, a reason
  // Further members as a JSON object's text (UTF-8), e.g. a part's health
  // record; empty for none.
  std::string data_json;

  // The event as one JSON object (UTF-8, no line end).
  std::string to_json() const;
};

class EventStream {
 public:
  // How many recent events are kept for readers that are behind.
  static constexpr std::size_t kKept = 4096;

  // Publishes an event: fills in sequence, id and time; returns the
  // sequence number. Never blocks for long; any thread.
  std::uint64_t publish(std::string_view kind, EventStreamer streamer = {},
                        std::string detail = {}, std::string data_json = {});

  // The events after `sequence` that are still kept, oldest first.
  std::vector<Event> after(std::uint64_t sequence) const;
  // Like after(), but waits up to `wait` for one to arrive or a stop.
  std::vector<Event> wait_after(std::uint64_t sequence, std::chrono::milliseconds wait,
                                const std::stop_token& stop = {}) const;
  std::uint64_t last_sequence() const;

 private:
  // The events after `sequence`, as shared handles taken under the lock:
  // copying the events themselves happens outside it, so a reader far
  // behind never holds up a publisher.
  std::vector<std::shared_ptr<const Event>> handles_after(std::uint64_t sequence) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any arrived_;
  std::deque<std::shared_ptr<const Event>> kept_;  // consecutive sequence numbers
  std::uint64_t next_ = 1;
};

// A listener the core publishes through: code that may run without an
// event stream (tests, tools) takes a pointer that may be null.
inline void publish_to(EventStream* stream, std::string_view kind, EventStreamer streamer = {},
                       std::string detail = {}, std::string data_json = {}) {
  if (stream != nullptr) stream->publish(kind, std::move(streamer), std::move(detail), std::move(data_json));
}

}  // namespace livekeep
