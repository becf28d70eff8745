/*
 * Tests WebhookSender, which posts each event from an EventStream to every hook in a list that it
 * re-reads for each event. Each hook has its own queue and its own delivery. A failed post is
 * tried three times and then dropped, and failures go to a handler once per run of failures. Stats
 * report delivered, dropped and queued counts per URL. HookList lets a test change the hooks while
 * the sender runs, and FailureLog keeps every failure in order. The receivers answer or stay
 * silent as each test needs.
 */
#include "notify/webhook_sender.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/temp_dir.h"
#include "notify/webhook_receiver.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using std::chrono::milliseconds;

// Short waits between tries, so a run of failures takes milliseconds.
WebhookOptions quick() {
  WebhookOptions options;
  // 20 ms before the first retry keeps three failed tries quick.
  options.first_retry_wait = milliseconds(20);
  // A hook that hangs must stay hung for the whole test.
  options.idle_timeout_seconds = 300;
  options.total_limit = std::chrono::minutes(10);
  return options;
}

// The hooks a test sets, changeable while the sender runs.
class HookList {
 public:
  // The list is copied out under the lock on each read, so the sender and set() never touch it at
  // the same time.
  explicit HookList(std::vector<WebhookSetting> hooks = {}) : hooks_(std::move(hooks)) {}
  void set(std::vector<WebhookSetting> hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
  }
  WebhookSender::Hooks reader() {
    return [this] {
      std::lock_guard lock(mutex_);
      return hooks_;
    };
  }

 private:
  std::mutex mutex_;
  std::vector<WebhookSetting> hooks_;
};

// Every failure the sender told, in order.
class FailureLog {
 public:
  // The handler can be called from the sender's threads, so it appends under the lock.
  WebhookSender::FailureHandler handler() {
    return [this](const WebhookFailure& failure) {
      std::lock_guard lock(mutex_);
      failures_.push_back(failure);
    };
  }
  std::vector<WebhookFailure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WebhookFailure> failures_;
};

// Returns null when the URL has no entry in the stats.
const WebhookStats* stats_of(const std::vector<WebhookStats>& all, const std::string& url) {
  for (const WebhookStats& s : all)
    if (s.url == url) return &s;
  return nullptr;
}

void publish_kinds(EventStream& stream, const std::vector<std::string_view>& kinds) {
  // Every event names the same streamer, so the body checks below can test the nickname.
  for (std::string_view kind : kinds) stream.publish(kind, {"7", "小明", "xm"}, "detail");
}

// A hook with no kinds gets all six events. A hook listing streamer_live and part_closed gets only
// sequences 1 and 3.
TEST(WebhookSender, PostsEveryWantedEventInOrderWithItsIdAndKind) {
  WebhookReceiver all;
  WebhookReceiver some;
  ASSERT_TRUE(all.started() && some.started());
  EventStream stream;
  HookList hooks({{all.url(), {}}, {some.url(), {"streamer_live", "part_closed"}}});
  WebhookSender sender(stream, hooks.reader(), {}, quick());
  ASSERT_TRUE(sender.running());
  publish_kinds(stream, {event_kind::kStreamerLive, event_kind::kRecordingStarted,
                         event_kind::kPartClosed, event_kind::kAlertLowDisk,
                         event_kind::kRecordingEnded, event_kind::kStreamerOffline});
  ASSERT_TRUE(all.wait_for(6));
  ASSERT_TRUE(some.wait_for(2));
  EXPECT_EQ(all.sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(some.sequences(), (std::vector<std::uint64_t>{1, 3}));

  const std::vector<Event> published = stream.after(0);
  const std::vector<ReceivedPost> posts = all.posts();
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(i);
    // The body is the event's own to_json. The headers carry its kind, its id and its sequence as
    // decimal text.
    EXPECT_EQ(posts[i].body, published[i].to_json());
    EXPECT_EQ(posts[i].content_type, "application/json");
    EXPECT_EQ(posts[i].kind, published[i].kind);
    EXPECT_EQ(posts[i].event_id, published[i].id);
    EXPECT_EQ(posts[i].sequence, std::to_string(published[i].sequence));
    EXPECT_EQ(posts[i].json["streamer"]["nickname"], "小明");
  }
  // Waited for before reading stats, so the counts are final.
  ASSERT_TRUE(sender.wait_until_sent(std::chrono::seconds(30)));
  const auto stats = sender.stats();
  ASSERT_NE(stats_of(stats, all.url()), nullptr);
  EXPECT_EQ(stats_of(stats, all.url())->delivered, 6u);
  EXPECT_EQ(stats_of(stats, some.url())->delivered, 2u);
}

// Trace "a success ends the run": event 1 fails three times and is dropped (told). Event 2 gets
// 200, which ends the run. Event 3 fails three times with 404, which is a new run, so it is told
// too, giving {1, 3}. With 429 right after the 500s, the run goes on and only 1 is told.
TEST(WebhookSender, AFailedDeliveryIsTriedThreeTimesThenDroppedAndToldOncePerRun) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the answers, in order; then 200
    std::vector<std::uint64_t> posted;
    std::uint64_t delivered;
    std::uint64_t dropped;
    std::vector<std::uint64_t> told;  // the sequences of the failures told
  };
  const Case cases[] = {
      {"a success at the third try", {500, 503}, {1, 1, 1, 2}, 2, 0, {}},
      {"three failures drop the event", {500, 500, 500}, {1, 1, 1, 2}, 1, 1, {1}},
      {"a run of failures is told once",
       {500, 500, 500, 429, 429, 429},
       {1, 1, 1, 2, 2, 2},
       0,
       2,
       {1}},
      {"a success ends the run",
       {500, 500, 500, 200, 404, 404, 404},
       {1, 1, 1, 2, 3, 3, 3},
       1,
       2,
       {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookReceiver receiver(
        [&](int n) { return n < static_cast<int>(c.statuses.size()) ? c.statuses[n] : 200; });
    ASSERT_TRUE(receiver.started());
    EventStream stream;
    HookList hooks({{receiver.url(), {}}});
    FailureLog log;
    WebhookSender sender(stream, hooks.reader(), log.handler(), quick());
    // The last posted sequence equals the number of events published.
    const std::uint64_t events = c.posted.back();
    for (std::uint64_t i = 0; i < events; ++i) stream.publish(event_kind::kPartClosed);
    ASSERT_TRUE(sender.wait_until_sent(std::chrono::seconds(30)));
    EXPECT_EQ(receiver.sequences(), c.posted);
    const auto stats = sender.stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].delivered, c.delivered);
    EXPECT_EQ(stats[0].dropped, c.dropped);
    std::vector<std::uint64_t> told;
    for (const WebhookFailure& f : log.failures()) {
      told.push_back(f.sequence);
      EXPECT_EQ(f.url, receiver.url());
      EXPECT_NE(f.reason.find("HTTP "), std::string::npos) << f.reason;
      EXPECT_NE(f.reason.find("3 tries"), std::string::npos) << f.reason;
    }
    EXPECT_EQ(told, c.told);
  }
}

// The silent hook holds event 1 while the healthy hook receives all five events. The refused
// address drops all five, and four events wait behind the hung request.
TEST(WebhookSender, AHookThatHangsOrRefusesDelaysOnlyItsOwnQueue) {
  SilentReceiver silent;
  WebhookReceiver healthy;
  ASSERT_TRUE(silent.ok() && healthy.started());
  const std::string refused = refusing_url();
  EventStream stream;
  HookList hooks({{silent.url(), {}}, {refused, {}}, {healthy.url(), {}}});
  FailureLog log;
  {
    WebhookSender sender(stream, hooks.reader(), log.handler(), quick());
    stream.publish(event_kind::kStreamerLive);
    ASSERT_TRUE(eventually([&] { return silent.requests() >= 1; }));
    // While the silent hook holds its first event, the others go on.
    for (int i = 0; i < 4; ++i) stream.publish(event_kind::kPartClosed);
    ASSERT_TRUE(healthy.wait_for(5));
    EXPECT_EQ(healthy.sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(eventually([&] {
      const auto stats = sender.stats();
      return stats_of(stats, refused) != nullptr && stats_of(stats, refused)->dropped == 5;
    }));
    const auto stats = sender.stats();
    EXPECT_EQ(stats_of(stats, silent.url())->delivered, 0u);
    EXPECT_EQ(stats_of(stats, silent.url())->queued, 4u);
    // Returns false within 50 ms, since the silent hook's queue never empties.
    EXPECT_FALSE(sender.wait_until_sent(milliseconds(50)));
    // Going away abandons the request that hangs.
  }
  // The hung request was never retried or sent again.
  EXPECT_EQ(silent.requests(), 1);
  ASSERT_FALSE(log.failures().empty());
  EXPECT_EQ(log.failures()[0].url, refused);
  EXPECT_NE(log.failures()[0].reason.find("no answer"), std::string::npos);
}

// With queue_limit 3, event 1 is in flight and ten more arrive. Seven are dropped and three stay
// queued. The queue holds 2, 3 and 4, so event 5 pushes out 2, and so on. The run is told once,
// naming sequence 2.
TEST(WebhookSender, TheQueueOfAHookThatHangsIsBoundedAndKeepsTheNewest) {
  SilentReceiver silent;
  ASSERT_TRUE(silent.ok());
  EventStream stream;
  HookList hooks({{silent.url(), {}}});
  FailureLog log;
  WebhookOptions options = quick();
  options.queue_limit = 3;
  WebhookSender sender(stream, hooks.reader(), log.handler(), options);
  stream.publish(event_kind::kStreamerLive);
  ASSERT_TRUE(eventually([&] { return silent.requests() >= 1; }));
  for (int i = 0; i < 10; ++i) stream.publish(event_kind::kPartClosed);
  ASSERT_TRUE(eventually([&] {
    const auto stats = sender.stats();
    return !stats.empty() && stats[0].dropped == 7;
  }));
  EXPECT_EQ(sender.stats()[0].queued, 3u);
  ASSERT_EQ(log.failures().size(), 1u);
  EXPECT_EQ(log.failures()[0].reason, "queue full");
  // The oldest went first: the fifth event pushed out the second.
  EXPECT_EQ(log.failures()[0].sequence, 2u);
}

// Neither event is sent to either address. Each address counts two drops, and each address is
// reported once.
TEST(WebhookSender, OnlyHttpAndHttpsAddressesAreEverUsed) {
  EventStream stream;
  HookList hooks({{"file:///etc/passwd", {}}, {"ftp://127.0.0.1/x", {}}});
  FailureLog log;
  WebhookSender sender(stream, hooks.reader(), log.handler(), quick());
  stream.publish(event_kind::kStreamerLive);
  stream.publish(event_kind::kStreamerOffline);
  ASSERT_TRUE(sender.wait_until_sent(std::chrono::seconds(30)));
  const auto failures = log.failures();
  ASSERT_EQ(failures.size(), 2u);  // once per address
  for (const WebhookFailure& f : failures)
    EXPECT_EQ(f.reason, "not an http or https address") << f.url;
  for (const WebhookStats& s : sender.stats()) {
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_EQ(s.dropped, 2u);
  }
}

// The self-signed certificate is not trusted, so no post arrives. The failure counts as getting no
// answer.
TEST(WebhookSender, AnUntrustedCertificateGetsNoEvent) {
  TempDir dir;
  const TlsFiles tls = make_self_signed_certificate(dir.path());
  ASSERT_FALSE(tls.certificate.empty());
  WebhookReceiver receiver({}, &tls);
  ASSERT_TRUE(receiver.started());
  ASSERT_EQ(receiver.url().rfind("https://", 0), 0u);
  EventStream stream;
  HookList hooks({{receiver.url(), {}}});
  FailureLog log;
  WebhookSender sender(stream, hooks.reader(), log.handler(), quick());
  stream.publish(event_kind::kAlertCertificate);
  ASSERT_TRUE(sender.wait_until_sent(std::chrono::seconds(30)));
  EXPECT_TRUE(receiver.posts().empty());
  ASSERT_EQ(log.failures().size(), 1u);
  EXPECT_NE(log.failures()[0].reason.find("no answer"), std::string::npos);
}

// The list is read for each event. After the change, event 2 does not match the new hook's kinds,
// so only event 3 reaches it.
TEST(WebhookSender, AChangedListAppliesFromTheNextEvent) {
  WebhookReceiver first;
  WebhookReceiver second;
  ASSERT_TRUE(first.started() && second.started());
  EventStream stream;
  HookList hooks({{first.url(), {}}});
  WebhookSender sender(stream, hooks.reader(), {}, quick());
  stream.publish(event_kind::kStreamerLive);
  ASSERT_TRUE(first.wait_for(1));
  hooks.set({{second.url(), {"streamer_offline"}}});
  stream.publish(event_kind::kRecordingStarted);
  stream.publish(event_kind::kStreamerOffline);
  ASSERT_TRUE(second.wait_for(1));
  ASSERT_TRUE(sender.wait_until_sent(std::chrono::seconds(30)));
  EXPECT_EQ(first.sequences(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(second.sequences(), std::vector<std::uint64_t>{3});
}

// The notice names the URL and the event kind, and quotes the reason.
TEST(WebhookSender, TheFailureNoticeNamesTheHookTheEventAndWhy) {
  EXPECT_EQ(gbk_to_utf8(webhook_failure_notice(
                {"https://h/x", 4, "part_closed", "HTTP 500 after 3 tries"})),
            "webhook https://h/x：事件 part_closed 未送达（HTTP 500 after 3 tries）");
}

}  // namespace
}  // namespace livekeep::test
