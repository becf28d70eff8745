// Webhooks: every event a hook wants is POSTed to its address as the event's
// JSON (Content-Type application/json, with the event's kind, id and
// sequence number in X-LiveKeep-Event, X-LiveKeep-Event-Id and
// X-LiveKeep-Sequence), in the order published.
//
// One thread follows the event stream and only sorts events into one queue
// per address; each address has its own sender thread. So a hook that never
// answers delays its own queue and nothing else: publishing never waits,
// and the monitor and the recorders never wait for a hook. A queue holds at
// most `queue_limit` events; beyond that the oldest is dropped.
//
// A delivery is tried `tries` times (3), waiting `first_retry_wait` (1 s)
// before the second try and twice as long before each further one; a
// delivery that still fails is dropped for that address and the front end
// is told, once per run of failures (the next delivery that succeeds ends
// the run). Only 2xx counts as delivered; redirects are not followed.
// Only http and https addresses are ever used, and certificates are
// verified like every other call of the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "notify/event_follower.h"

namespace livekeep {

struct WebhookOptions {
  int tries = 3;
  std::chrono::milliseconds first_retry_wait{1000};
  std::size_t queue_limit = 1000;
  // Connecting, and any silence while the exchange runs, ends a try after
  // this long; the whole exchange after `total_limit`.
  int idle_timeout_seconds = 10;
  std::chrono::milliseconds total_limit{30'000};
};

// A delivery given up on (or an address that can never be used).
struct WebhookFailure {
  std::string url;  // GBK, as configured
  std::uint64_t sequence = 0;
  std::string kind;
  std::string reason;  // UTF-8: "HTTP 500", "no answer", "queue full", ...
};

struct WebhookStats {
  std::string url;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::size_t queued = 0;
  std::string last_failure;  // UTF-8; empty while none
};

// "webhook URL：事件 KIND 未送达（REASON）" (GBK), what the front ends say.
std::string webhook_failure_notice(const WebhookFailure& failure);

class WebhookSender {
 public:
  // The hooks as configured now; asked at every event, so a change applies
  // from the next event on.
  using Hooks = std::function<std::vector<WebhookSetting>()>;
  // Told on the sender threads; must not block for long.
  using FailureHandler = std::function<void(const WebhookFailure&)>;

  // Follows `stream` (which must outlive the sender) from the events after
  // `after_sequence`.
  WebhookSender(const EventStream& stream, Hooks hooks, FailureHandler on_failure = {},
                WebhookOptions options = {}, std::uint64_t after_sequence = 0);
  // Stops every thread: a request in flight is abandoned at its next
  // progress check (about a second), a wait between tries at once.
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  bool running() const;
  // Every address that has had an event, in the order first seen.
  std::vector<WebhookStats> stats() const;
  // Waits until every event published so far is delivered or dropped, or
  // `limit` passes (a program that stops gives its last events a moment to
  // reach healthy hooks); true when all were.
  bool wait_until_sent(std::chrono::milliseconds limit) const;

 private:
  struct Hook;

  void sort_into_queues(const Event& event);
  // The hook of `url`, made (and its thread started) on first use; the
  // caller holds hooks_mutex_.
  Hook& hook_for(const std::string& url);
  void retire_hooks_not_in(const std::vector<WebhookSetting>& hooks);
  void send_queue(Hook& hook, const std::stop_token& stop);
  // Empty when delivered, else why not.
  std::string deliver(const Hook& hook, const Event& event, const std::stop_token& stop) const;
  void note_failure(Hook& hook, const Event& event, const std::string& reason);

  bool all_sent() const;

  const EventStream& stream_;
  Hooks hooks_;
  FailureHandler on_failure_;
  const WebhookOptions options_;
  mutable std::mutex hooks_mutex_;
  std::vector<std::unique_ptr<Hook>> live_;     // by first use
  std::vector<std::unique_ptr<Hook>> retired_;  // removed from the settings, ending
  std::unique_ptr<EventFollower> follower_;     // last: stopped first
};

}  // namespace livekeep
