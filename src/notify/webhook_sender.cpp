/*
 * Sends events to the web addresses the user sets. An EventFollower hands each event to
 * sort_into_queues, which reads the current hook list, retires hooks no longer listed, and appends
 * the event to the queue of each hook whose filter wants it. Each usable hook has its own thread
 * running send_queue, which POSTs one event at a time with retries through deliver. Every failure
 * or drop goes through note_failure. hooks_mutex_ guards live_ and retired_, while each Hook's own
 * mutex guards its queue, stats and flags.
 */
#include "notify/webhook_sender.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "http/web_request.h"
#include "text/encoding.h"

namespace livekeep {

// thread is declared last, so it is destroyed first: the jthread requests stop and joins before
// the queue and mutex it uses through a raw pointer go away.
struct WebhookSender::Hook {
  std::string url;
  bool usable = true;  // an http or https address
  mutable std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<Event> queue;
  WebhookStats stats;
  bool failing = false;  // in a run of failures already told
  bool sending = false;  // an event is between its queue and its outcome
  // Set by the hook's own thread once send_queue has returned, so a retired hook whose join cannot
  // block can be recognised and dropped.
  std::atomic<bool> ended{false};
  std::jthread thread;  // last: joined before the rest goes
};

namespace {

// An empty event list means every kind.
bool wants(const WebhookSetting& hook, std::string_view kind) {
  return hook.events.empty() ||
         std::find(hook.events.begin(), hook.events.end(), kind) != hook.events.end();
}

// Waits up to `wait`; false when a stop came first.
bool wait_unless_stopped(std::chrono::milliseconds wait, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

std::string request_headers(const Event& event) {
  return "Content-Type: application/json\r\nUser-Agent: LiveKeep\r\nX-LiveKeep-Event: " +
         event.kind + "\r\nX-LiveKeep-Event-Id: " + event.id +
         "\r\nX-LiveKeep-Sequence: " + std::to_string(event.sequence);
}

}  // namespace

std::string webhook_failure_notice(const WebhookFailure& failure) {
  // webhook URL：事件 KIND 未送达（REASON）
  return "webhook " + failure.url + "\xA3\xBA\xCA\xC2\xBC\xFE " + failure.kind +
         " \xCE\xB4\xCB\xCD\xB4\xEF\xA3\xA8" + utf8_to_gbk(failure.reason) + "\xA3\xA9";
}

WebhookSender::WebhookSender(const EventStream& stream, Hooks hooks, FailureHandler on_failure,
                             WebhookOptions options, std::uint64_t after_sequence)
    : stream_(stream),
      hooks_(std::move(hooks)),
      on_failure_(std::move(on_failure)),
      options_(options) {
  follower_ = std::make_unique<EventFollower>(
      stream, [this](const Event& event) { sort_into_queues(event); }, after_sequence);
}

// Requesting every stop before any join lets requests in flight abort together through
// should_abort. Clearing the lists then destroys each Hook, which joins its thread.
WebhookSender::~WebhookSender() {
  // No event is sorted any more; then every queue stops together rather than
  // one after another.
  follower_.reset();
  std::lock_guard lock(hooks_mutex_);
  for (auto* hooks : {&live_, &retired_})
    for (auto& hook : *hooks) hook->thread.request_stop();
  live_.clear();
  retired_.clear();
}

bool WebhookSender::running() const {
  return follower_ && follower_->running();
}

std::vector<WebhookStats> WebhookSender::stats() const {
  std::lock_guard lock(hooks_mutex_);
  std::vector<WebhookStats> all;
  for (const auto& hook : live_) {
    std::lock_guard queue_lock(hook->mutex);
    WebhookStats stats = hook->stats;
    stats.queued = hook->queue.size();
    all.push_back(std::move(stats));
  }
  return all;
}

// The follower must have handled the stream's last sequence, and every live queue must be empty
// with nothing mid-send. Retired hooks are not counted.
bool WebhookSender::all_sent() const {
  if (!running() || follower_->handled() < stream_.last_sequence()) return false;
  std::lock_guard lock(hooks_mutex_);
  return std::all_of(live_.begin(), live_.end(), [](const std::unique_ptr<Hook>& hook) {
    std::lock_guard queue_lock(hook->mutex);
    return hook->queue.empty() && !hook->sending;
  });
}

bool WebhookSender::wait_until_sent(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_sent()) {
    if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The hook list is read before the lock is taken, once per event, so a changed list applies from
// this event on. The queue keeps at least one event even with queue_limit 0. With a limit of 2 and
// two queued, a third pushes out the oldest, which is reported as "queue full" after hook.mutex is
// released, because note_failure takes it.
void WebhookSender::sort_into_queues(const Event& event) {
  const std::vector<WebhookSetting> hooks = hooks_ ? hooks_() : std::vector<WebhookSetting>{};
  std::lock_guard lock(hooks_mutex_);
  retire_hooks_not_in(hooks);
  for (const WebhookSetting& setting : hooks) {
    if (!wants(setting, event.kind)) continue;
    Hook& hook = hook_for(setting.url);
    if (!hook.usable) {
      note_failure(hook, event, "not an http or https address");
      continue;
    }
    Event dropped;
    {
      std::lock_guard queue_lock(hook.mutex);
      hook.queue.push_back(event);
      hook.wake.notify_one();
      if (hook.queue.size() <= std::max<std::size_t>(1, options_.queue_limit)) continue;
      // The oldest goes: what happens now matters more than what was.
      dropped = std::move(hook.queue.front());
      hook.queue.pop_front();
    }
    note_failure(hook, dropped, "queue full");
  }
}

// Hooks are found by URL. The raw pointer given to the thread stays valid because unique_ptr keeps
// the Hook in place when live_ grows. If the thread cannot be created, the hook is marked
// unusable, so each event for it counts as a failure.
WebhookSender::Hook& WebhookSender::hook_for(const std::string& url) {
  for (auto& hook : live_)
    if (hook->url == url) return *hook;
  auto hook = std::make_unique<Hook>();
  hook->url = url;
  hook->stats.url = url;
  hook->usable = is_web_address(url);
  if (hook->usable) {
    Hook* raw = hook.get();
    try {
      hook->thread = std::jthread([this, raw](std::stop_token stop) {
        send_queue(*raw, stop);
        raw->ended = true;
      });
    } catch (const std::system_error&) {
      hook->usable = false;
    }
  }
  live_.push_back(std::move(hook));
  return *live_.back();
}

void WebhookSender::retire_hooks_not_in(const std::vector<WebhookSetting>& hooks) {
  // A retired hook whose thread has ended joins at once when destroyed.
  std::erase_if(retired_, [](const std::unique_ptr<Hook>& hook) { return hook->ended.load(); });
  for (auto it = live_.begin(); it != live_.end();) {
    const bool configured = std::any_of(
        hooks.begin(), hooks.end(), [&](const WebhookSetting& s) { return s.url == (*it)->url; });
    if (configured) {
      ++it;
      continue;
    }
    // Joined later, once it has ended: a request in flight must not hold up
    // the events of every other hook.
    (*it)->thread.request_stop();
    // A hook without a thread (an unusable one) is destroyed right away.
    if ((*it)->thread.joinable()) retired_.push_back(std::move(*it));
    it = live_.erase(it);
  }
}

// sending is set under the same lock as the pop, so all_sent never sees an empty queue while an
// event is in flight. An event cut short by a stop is counted neither as delivered nor as dropped.
void WebhookSender::send_queue(Hook& hook, const std::stop_token& stop) {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(hook.mutex);
      hook.wake.wait(lock, stop, [&] { return !hook.queue.empty(); });
      if (stop.stop_requested()) return;
      event = std::move(hook.queue.front());
      hook.queue.pop_front();
      hook.sending = true;
    }
    const std::string failure = deliver(hook, event, stop);
    if (stop.stop_requested()) return;
    if (!failure.empty()) {
      note_failure(hook, event, failure);
    } else {
      std::lock_guard lock(hook.mutex);
      ++hook.stats.delivered;
      hook.failing = false;
    }
    std::lock_guard lock(hook.mutex);
    hook.sending = false;
  }
}

std::string WebhookSender::deliver(const Hook& hook, const Event& event,
                                   const std::stop_token& stop) const {
  WebRequest request;
  request.url = hook.url;
  request.method = kWebPost;
  request.post_bytes = event.to_json();
  request.extra_headers = request_headers(event);
  request.complete_headers = false;
  request.normalise_header_names = false;
  request.merge_cookies = false;
  // A redirected POST would become a GET elsewhere: the hook's address is
  // the one the user gave.
  request.forbid_redirects = true;
  // The idle timeout is at least one second.
  request.timeout_seconds = std::max(1, options_.idle_timeout_seconds);
  request.total_timeout_ms = static_cast<int>(options_.total_limit.count());
  request.should_abort = [&stop] { return stop.stop_requested(); };

  std::string failure = "no attempt";
  // The wait doubles between tries: with a first wait of 1 s and three tries, it waits 1 s before
  // the second and 2 s before the third. Only 2xx succeeds, status 0 counts as no answer, and the
  // result reads like "HTTP 500 after 3 tries".
  auto wait = options_.first_retry_wait;
  for (int attempt = 1; attempt <= std::max(1, options_.tries); ++attempt) {
    if (attempt > 1) {
      if (!wait_unless_stopped(wait, stop)) return "stopped";
      wait *= 2;
    }
    const WebResponse response = web_request(request);
    if (response.status >= 200 && response.status < 300) return {};
    if (stop.stop_requested()) return "stopped";
    failure = response.status == 0 ? "no answer" : "HTTP " + std::to_string(response.status);
  }
  return failure + " after " + std::to_string(std::max(1, options_.tries)) + " tries";
}

// Every failure is counted, but the handler is told only when failing was false. It stays true
// until send_queue records a delivery, so ten failures in a row give one call. The call happens
// outside the lock.
void WebhookSender::note_failure(Hook& hook, const Event& event, const std::string& reason) {
  bool tell = false;
  {
    std::lock_guard lock(hook.mutex);
    ++hook.stats.dropped;
    hook.stats.last_failure = reason;
    tell = !hook.failing;
    hook.failing = true;
  }
  if (tell && on_failure_) on_failure_({hook.url, event.sequence, event.kind, reason});
}

}  // namespace livekeep
