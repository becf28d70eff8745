// The window's tray messages and toasts for events, and the tray's switch of
// the live messages.
#include "shell/event_notifier.h"

#include <gtest/gtest.h>

#include <QAction>
#include <fstream>
#include <tuple>

#include "notify/event_notices.h"
#include "shell/shell_fixture.h"

namespace livekeep::shell::test {
namespace {

// The defaulted == lets whole vectors of messages be compared, in order.
struct TrayMessage {
  QString title;
  QString message;
  bool warning;
  bool operator==(const TrayMessage&) const = default;
};

// Records each toast as "kind|message". It converts the text from GBK to UTF-8 so that it can be
// compared with the UTF-8 literals in the tests.
class ToastLog : public Toasts {
 public:
  void show_toast(std::string_view kind, std::string_view message) override {
    shown.push_back(gbk_to_utf8(std::string(kind) + "|" + std::string(message)));
  }
  std::vector<std::string> shown;
};

// Publishes seven events for one streamer plus two alerts. The tests expect only the live event,
// the low-disk alert and the refusing-platform alert to produce a message. Recording start, part
// close, recording end and offline produce none.
void publish_one_of_each(EventStream& events) {
  const EventStreamer xm{"7", "小明", "xm"};
  events.publish(event_kind::kStreamerLive, xm);
  events.publish(event_kind::kRecordingStarted, xm, "/rec/a.flv");
  events.publish(event_kind::kPartClosed, xm, "/rec/a.flv");
  events.publish(event_kind::kAlertLowDisk, {}, "无法录制到 /rec：磁盘空间不足，剩余 5 MB");
  events.publish(event_kind::kAlertPlatformRefusing, {}, "HTTP 429",
                 R"({"http_status":429,"pause_ms":60000,"round":1})");
  events.publish(event_kind::kRecordingEnded, xm, "stream_ended");
  events.publish(event_kind::kStreamerOffline, xm);
}

TEST(EventNotifier, WithATrayLiveStreamersAndAlertsAreTrayMessages) {
  struct Case {
    const char* name;
    bool notify_live;
    std::vector<TrayMessage> shown;
  };
  // Live messages are plain; both alerts are warnings under the same title. The refusing alert's
  // text is built from its "HTTP 429" detail.
  const TrayMessage live{ui_text("开播提醒"), ui_text("小明(xm) 开播了"), false};
  const TrayMessage disk{ui_text("健康提醒"), ui_text("无法录制到 /rec：磁盘空间不足，剩余 5 MB"),
                         true};
  const TrayMessage refusing{ui_text("健康提醒"),
                             ui_text("平台拒绝了查询（HTTP 429），稍后自动重试"), true};
  // The live switch only removes the live message; the alerts are shown either way.
  const Case cases[] = {
      {"live messages on", true, {live, disk, refusing}},
      {"live messages off", false, {disk, refusing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStream events;
    RecordingSettings settings;
    settings.set_notify_live(c.notify_live);
    ToastLog toasts;
    std::vector<TrayMessage> shown;
    EventNotifier notifier(events, settings, toasts,
                           [&](const QString& title, const QString& message, bool warning) {
                             shown.push_back({title, message, warning});
                           });
    publish_one_of_each(events);
    // Waits until the expected count has arrived, then runs events for 400 ms more, so any extra
    // message would also be caught.
    ASSERT_TRUE(run_until([&] { return shown.size() >= c.shown.size(); }));
    run_until([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(shown, c.shown);
    // With a tray callback, nothing goes to toasts.
    EXPECT_TRUE(toasts.shown.empty());
  }
}

// Without a tray callback the notifier is driven by hand through tell_new_events. Only the live
// event becomes a toast, and it keeps its own position in the stream, so a second call sends
// nothing.
TEST(EventNotifier, WithoutATrayTheyAreToastsUnlessAToastToldThemAlready) {
  EventStream events;
  RecordingSettings settings;
  ToastLog toasts;
  EventNotifier notifier(events, settings, toasts, {});
  publish_one_of_each(events);
  notifier.tell_new_events();
  // The full disk and the refusing platform had toasts of their own.
  EXPECT_EQ(toasts.shown, (std::vector<std::string>{"普通|小明(xm) 开播了"}));
  // Told once: a second look finds nothing new.
  notifier.tell_new_events();
  EXPECT_EQ(toasts.shown.size(), 1u);
}

using ShellNotices = ShellFixture;

// config.json starts with notify_live off, so the tray's checkable action starts unchecked and a
// live event shows nothing. Turning the switch on drops the key from the saved file, since on is
// the default. Turning it off writes false again.
TEST_F(ShellNotices, TheTraySwitchOfLiveMessagesIsSavedOnlyWhenOff) {
  std::ofstream(home_.path() + "/config.json")
      << R"({"config":{"save":"","definition":"蓝光","notify_live":false}})";
  start_shell(/*use_tray=*/true);
  std::vector<TrayMessage> shown;
  shell_->set_tray_message([&](const QString& title, const QString& message, bool warning) {
    shown.push_back({title, message, warning});
  });
  QAction* live = shell_->live_notices_action();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->text(), ui_text("开播提醒"));
  EXPECT_TRUE(live->isCheckable());
  EXPECT_FALSE(live->isChecked());
  EXPECT_TRUE(shell_->tray_menu().actions().contains(live));

  shell_->events().publish(event_kind::kStreamerLive, {"1", "甲", "a"});
  // Past the notifier's next look.
  run_until([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_TRUE(shown.empty());

  live->trigger();  // on: the default, so config.json no longer names it
  EXPECT_TRUE(shell_->settings().notify_live());
  EXPECT_EQ(config_text().find("notify_live"), std::string::npos) << config_text();
  shell_->events().publish(event_kind::kStreamerLive, {"2", "乙", "b"});
  ASSERT_TRUE(run_until([&] { return !shown.empty(); }));
  EXPECT_EQ(shown.front().message, ui_text("乙(b) 开播了"));

  live->trigger();  // off again
  EXPECT_FALSE(shell_->settings().notify_live());
  EXPECT_NE(config_text().find("\"notify_live\":false"), std::string::npos) << config_text();
}

// A folder in place of config.json makes the save fail. The test expects exactly one
// kAlertConfigNotSaved event and exactly one toast with that text.
TEST_F(ShellNotices, AConfigFileThatCannotBeSavedIsAnAlert) {
  start_shell(/*use_tray=*/false);
  // A folder where config.json should be: no save can replace it.
  std::filesystem::create_directory(home_.path() + "/config.json");
  window().save_config();
  const auto alerts = shell_->events().after(0);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, event_kind::kAlertConfigNotSaved);
  // rfind with position 0 can only match at the start, so this checks that the detail begins with
  // the prefix.
  EXPECT_EQ(alerts[0].detail.rfind("config.json 保存失败：", 0), 0u) << alerts[0].detail;
  // The toast already said it: no second toast for the alert.
  settle();
  // After events settle, the alert has not added a second toast to the one the failed save already
  // showed.
  EXPECT_EQ(toasts_starting("config.json 保存失败："), 1);
}

}  // namespace
}  // namespace livekeep::shell::test
