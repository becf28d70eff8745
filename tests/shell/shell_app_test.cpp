// The program as a whole: how it ends, and what it says at start-up.
#include "shell/shell_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSignalSpy>
#include <filesystem>

#include "flv/flv_test_writer.h"
#include "recording/health_log.h"
#include "shell/shell_fixture.h"
#include "shell/worker_threads.h"

namespace livekeep::shell::test {
namespace {

namespace fs = std::filesystem;

using ShellAppTest = ShellFixture;

// make_exit_box with no parent must ask the question and have exactly two buttons, one accepting
// with the exit label and one cancelling; cancel is both the default and the escape button, so
// Enter or Escape keeps the program running.
TEST(ExitBox, AsksBeforeEndingTheRecordingsAndDefaultsToCancel) {
  const auto box = make_exit_box(nullptr);
  EXPECT_EQ(box->text(), ui_text("正在监控录制，确定退出程序吗？"));
  ASSERT_EQ(box->buttons().size(), 2);
  for (QAbstractButton* button : box->buttons()) {
    const bool accepts = box->buttonRole(button) == QMessageBox::AcceptRole;
    EXPECT_EQ(button->text(), ui_text(accepts ? "退出" : "取消"));
  }
  EXPECT_EQ(box->defaultButton()->text(), ui_text("取消"));
  EXPECT_EQ(box->escapeButton()->text(), ui_text("取消"));
}

// With use_tray false the window has nowhere to hide, so closing either ends the program or is
// cancelled. The exit question is asked only while monitoring; the recorded desktop answers with
// desktop_.exit_answer and counts each question.
TEST_F(ShellAppTest, WithoutATrayClosingEndsTheProgram) {
  struct Case {
    const char* name;
    bool monitoring;
    bool answer;
    int questions;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"idle: no question", false, false, 0, true},
      {"monitoring, cancelled", true, false, 1, false},
      {"monitoring, confirmed", true, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the recorded desktop for each case keeps exit_questions to this case's close
    // alone.
    desktop_ = {};
    desktop_.exit_answer = c.answer;
    start_shell(/*use_tray=*/false);
    ASSERT_EQ(shell_->tray(), nullptr);
    add_row("1");
    if (c.monitoring) window().toggle_monitor();
    ASSERT_EQ(shell_->monitor().is_monitoring(), c.monitoring);
    // The spy exists before close() so an ended signal sent during the close is counted.
    QSignalSpy ended(shell_.get(), &ShellApp::ended);

    window().close();
    EXPECT_EQ(desktop_.exit_questions, c.questions);
    if (c.ends) {
      EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
      EXPECT_FALSE(window().isVisible());
      EXPECT_FALSE(shell_->monitor().is_monitoring());
    } else {
      // After a cancel, settle gives any late ended signal time to arrive before a count of zero
      // is trusted; the window must stay shown, not minimised, and still monitoring.
      settle();
      EXPECT_EQ(ended.count(), 0);
      EXPECT_TRUE(window().isVisible());
      EXPECT_FALSE(window().isMinimized());
      EXPECT_TRUE(shell_->monitor().is_monitoring());
    }
    shell_.reset();
  }
}

// With a tray, close() only hides the window while monitoring goes on. Quitting from the tray menu
// then stops monitoring, and the stop's usual toast must not appear over a window nobody sees.
TEST_F(ShellAppTest, LeavingWhileMonitoringShowsNoToastOverTheHiddenWindow) {
  start_shell(/*use_tray=*/true);
  add_row("1");
  window().toggle_monitor();
  ASSERT_TRUE(shell_->monitor().is_monitoring());
  window().close();  // to the tray
  settle();
  // Counted after settling, so toasts from closing to the tray are not charged to the exit.
  const int before = toasts_shown();
  QSignalSpy ended(shell_.get(), &ShellApp::ended);
  // The exit entry is the tray menu's last action.
  shell_->tray_menu().actions().back()->trigger();  // 退出程序
  EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
  settle();
  EXPECT_FALSE(shell_->monitor().is_monitoring());
  EXPECT_EQ(toasts_shown(), before);
  for (const QString& toast : toasts()) EXPECT_NE(toast, ui_text("已停止直播监控录制"));
}

// Each case puts something different at config.json before start. The test then checks that
// exactly one toast about the file appears, or none when the file is sound. A folder in the file's
// place is reported with the system error. Text that is not a JSON object is reported with a note
// that a .bak copy will be made at the next save.
TEST_F(ShellAppTest, AConfigFileThatCannotBeReadIsToldAtStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    const char* toast;  // nullptr: none about config.json
  };
  const std::vector<Case> cases = {
      {"a folder in its place", [](const std::string& path) { fs::create_directories(path); },
       "config.json 读取失败：系统错误 21"},
      {"no JSON object",
       [](const std::string& path) { ASSERT_TRUE(os::write_file_atomically(path, "[1, 2")); },
       "config.json 无法读取，下次保存时将先另存为 config.json.bak"},
      {"a sound file",
       [](const std::string& path) {
         ASSERT_TRUE(os::write_file_atomically(path, R"({"config":{"save":"","definition":""}})"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home_.path() + "/config.json";
    // remove_all clears whatever the previous case left, file or folder, before this case prepares
    // the path.
    fs::remove_all(path);
    c.prepare(path);
    start_shell();
    settle();
    EXPECT_EQ(toasts_starting("config.json"), c.toast != nullptr ? 1 : 0);
    if (c.toast != nullptr) {
      EXPECT_TRUE(toast_shown(c.toast));
    }
    shell_.reset();
  }
}

// The refusal is scoped around start_shell only, so just that start's thread for the one purpose
// fails. The test expects a warning toast naming it, a visible window, and monitoring that still
// starts for a new row.
TEST_F(ShellAppTest, ThreadsTheSystemRefusesLeaveTheProgramRunning) {
  struct Case {
    ThreadPurpose purpose;
    const char* toast;
  };
  const std::vector<Case> cases = {
      {ThreadPurpose::memory_trim, "无法启动内存整理线程，程序照常运行"},
      {ThreadPurpose::avatar_fetch, "无法启动头像下载线程，头像将不显示"},
      {ThreadPurpose::update_call, "无法启动更新检查线程，本次未读取远程设置"},
      {ThreadPurpose::health_read, "无法启动录制记录读取线程，列表中不显示上次录制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    {
      RefuseThreadStarts refused(c.purpose);
      start_shell();
    }
    EXPECT_TRUE(toast_shown(c.toast));
    // back() is the newest visible toast, which should be the refusal, in warning colours.
    EXPECT_EQ(window().toast_overlay().visible_toasts().back()->colours(),
              toast_colours(kToastWarning));
    EXPECT_TRUE(window().isVisible());
    // The rest of the program works on.
    add_row("1");
    window().toggle_monitor();
    EXPECT_TRUE(shell_->monitor().is_monitoring());
    shell_.reset();
  }
}

// ca_store_notice returns the notice text, and an empty string means there is none. Duplicates
// count each extra listing: a, b, a ignores one row, and a, b, a, b, a ignores three, two more a
// and one more b. Each expected warning must appear exactly once. After settling, no toast may
// start with an absent prefix, and every visible toast must be in warning colours.
TEST_F(ShellAppTest, StartUpNoticesAreToldOnceAsWarnings) {
  const std::string ca_notice =
      utf8_to_gbk("系统中没有 CA 证书，无法验证任何 HTTPS 主机（请安装 ca-certificates）");
  struct Case {
    const char* name;
    std::function<std::string()> ca_store_notice;
    std::vector<StreamerProfile> rows;
    std::vector<const char*> toasts;  // the warnings expected among the start's toasts
    std::vector<const char*> absent;
  };
  const StreamerProfile a{"a", "acc1", "1", "", "sec-1"};
  const StreamerProfile b{"b", "acc2", "2", "", "sec-2"};
  const std::vector<Case> cases = {
      {"no CA certificates",
       [&] { return ca_notice; },
       {a},
       {"系统中没有 CA 证书，无法验证任何 HTTPS 主机（请安装 ca-certificates）"},
       {"config.json 中有"}},
      {"a row listed twice",
       [] { return std::string(); },
       {a, b, a},
       {"config.json 中有 1 个重复的主播，已忽略"},
       {"系统中没有 CA 证书"}},
      {"two rows listed thrice",
       [] { return std::string(); },
       {a, b, a, b, a},
       {"config.json 中有 3 个重复的主播，已忽略"},
       {}},
      {"nothing to tell",
       [] { return std::string(); },
       {a, b},
       {},
       {"config.json 中有", "系统中没有 CA 证书"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // config.json is rewritten before each start, so the case's rows, duplicates included, are
    // what the program reads.
    ASSERT_TRUE(os::write_file_atomically(home_.path() + "/config.json",
                                          ConfigFile::config_text("", "", c.rows)));
    options_.ca_store_notice = c.ca_store_notice;
    start_shell();
    for (const char* toast : c.toasts) {
      EXPECT_TRUE(toast_shown(toast)) << toast;
      EXPECT_EQ(toasts_starting(toast), 1) << toast;
    }
    settle();
    for (const char* prefix : c.absent) EXPECT_EQ(toasts_starting(prefix), 0) << prefix;
    for (const ToastWidget* toast : window().toast_overlay().visible_toasts())
      EXPECT_EQ(toast->colours(), toast_colours(kToastWarning));
    shell_.reset();
  }
}

// A recording the program was killed in the middle of: its "open" line in
// recordings.jsonl and a file that ends inside a tag.
class RecoveryAtStartTest : public ShellAppTest {
 protected:
  // Builds 4000 ms of stream, with a video tag every 40 ms and an audio tag 5 ms after each, and
  // keeps its size in whole_size_. The file written is that stream plus 333 bytes copied from
  // offset 13 of it. A repair must cut the file back to exactly whole_size_.
  void SetUp() override {
    flv::testing::StreamBuilder stream;
    for (int ms = 0; ms < 4000; ms += 40) {
      stream.video(ms, flv::testing::legacy_video(ms % 1000 == 0 ? 1 : 2, 7, 1, 0,
                                                  flv::testing::payload(600, ms)));
      stream.audio(ms + 5, flv::testing::aac_audio(1, flv::testing::payload(80, ms)));
    }
    whole_size_ = stream.size();
    const std::string torn = stream.bytes() + stream.bytes().substr(13, 333);
    fs::create_directories(home_.path() + "/rec");
    file_ = home_.path() + "/rec/killed.flv";
    ASSERT_TRUE(os::write_file_atomically(file_, torn));

    // Only an "open" line is appended, with no "end", so the log keeps this recording unfinished
    // for user 1, the userid of the single row in config.json.
    RecordingHealth opened;
    opened.id = "killed-1";
    opened.userid = "1";
    opened.path = file_;
    opened.started_unix_ms = 1'709'644'025'000;
    ASSERT_TRUE(HealthLog(home_.path()).append("open", opened));
    ASSERT_TRUE(os::write_file_atomically(
        home_.path() + "/config.json",
        ConfigFile::config_text("", "", {{"a", "acc1", "1", "", "sec-1"}})));
  }

  // A repair counts as told when some toast starts with the repaired-file prefix and names the 333
  // bytes cut.
  static bool repair_told(const std::vector<QString>& toasts) {
    for (const QString& toast : toasts)
      if (toast.startsWith(ui_text("已修复录制文件 ")) && toast.contains(ui_text("截去 333 字节")))
        return true;
    return false;
  }
  // A missing file counts as size 0, which never equals whole_size_.
  std::uint64_t file_size() const { return os::file_size(file_).value_or(0); }

  std::string file_;
  std::uint64_t whole_size_ = 0;
};

// before_start_ connects to icons_changed before start() runs, so the first switch-on is seen as
// it happens; the size_when_on check keeps only that first moment. By then the file must already
// be whole and the repair already told.
TEST_F(RecoveryAtStartTest, ATornRecordingIsRepairedAndToldBeforeMonitoringStarts) {
  // What the program looked like the moment monitoring came on.
  std::optional<std::uint64_t> size_when_on;
  bool told_when_on = false;
  before_start_ = [&](ShellApp& shell) {
    QObject::connect(&shell.window(), &MainWindow::icons_changed, [&](bool on) {
      if (!on || size_when_on) return;
      size_when_on = file_size();
      told_when_on = repair_told(toasts());
    });
  };
  start_shell(true, fast_timing(), /*monitor_at_start=*/true);
  ASSERT_TRUE(run_until([&] { return shell_->monitor().is_monitoring(); }));
  ASSERT_TRUE(size_when_on.has_value());
  EXPECT_EQ(*size_when_on, whole_size_);
  EXPECT_TRUE(told_when_on);
  EXPECT_TRUE(shell_->recovery_done());
  // Only the repair's toast is held to warning colours.
  for (const ToastWidget* toast : window().toast_overlay().visible_toasts()) {
    if (repair_told({toast->message()})) {
      EXPECT_EQ(toast->colours(), toast_colours(kToastWarning));
    }
  }

  // The log now tells how it ended, and the row's tooltip shows it.
  EXPECT_TRUE(shell_->health_log().unfinished().empty());
  // The recovered recording now has an ending: reason recovered, with bytes_cut equal to the 333
  // appended bytes.
  const auto last = shell_->health_log().last_ended("1");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->reason, "recovered");
  EXPECT_EQ(last->bytes_cut, 333u);
  EXPECT_TRUE(run_until([&] {
    const QString tip =
        window().model().data(window().model().index(0), Qt::ToolTipRole).toString();
    return tip.contains(ui_text("程序意外结束，启动时已修复")) &&
           tip.contains(QString::fromStdString(file_));
  }));
}

// The repair is still pending when the test toggles the switch, so the toggle only queues the
// switch-on, announced by a toast. Monitoring follows once the file is repaired.
TEST_F(RecoveryAtStartTest, ASwitchOnAskedForDuringTheRepairFollowsIt) {
  start_shell();
  // No event has run yet, so the repair cannot have been reported over.
  ASSERT_FALSE(shell_->recovery_done());
  window().toggle_monitor();
  EXPECT_FALSE(shell_->monitor().is_monitoring());
  EXPECT_TRUE(toast_shown("正在检查上次未完成的录制，完成后开始监控"));
  ASSERT_TRUE(run_until([&] { return shell_->monitor().is_monitoring(); }));
  EXPECT_EQ(file_size(), whole_size_);
  EXPECT_TRUE(repair_told(toasts()));
}

// With the recovery thread refused, the file is already whole and recovery_done true when
// start_shell returns. The toast still comes through the event loop, hence the wait for it.
TEST_F(RecoveryAtStartTest, WithoutAThreadTheRepairRunsBeforeTheWindowShows) {
  {
    RefuseThreadStarts refused(ThreadPurpose::recovery);
    start_shell();
  }
  EXPECT_EQ(file_size(), whole_size_);
  EXPECT_TRUE(shell_->recovery_done());
  EXPECT_TRUE(run_until([&] { return repair_told(toasts()); }, std::chrono::seconds(5)));
  window().toggle_monitor();
  EXPECT_TRUE(shell_->monitor().is_monitoring());
}

// The program is ended while the repair runs and a switch-on from start is waiting. The program
// must end, the repair must still complete, and the waiting switch-on must be dropped.
TEST_F(RecoveryAtStartTest, EndingTheProgramDuringTheRepairDropsAWaitingSwitchOn) {
  start_shell(true, fast_timing(), /*monitor_at_start=*/true);
  ASSERT_FALSE(shell_->recovery_done());
  QSignalSpy ended(shell_.get(), &ShellApp::ended);
  shell_->exit_program();
  ASSERT_TRUE(run_until([&] { return ended.count() == 1; }));
  // The repair itself is finished all the same.
  ASSERT_TRUE(run_until([&] { return file_size() == whole_size_; }));
  settle();
  EXPECT_FALSE(shell_->monitor().is_monitoring());
}

}  // namespace
}  // namespace livekeep::shell::test
