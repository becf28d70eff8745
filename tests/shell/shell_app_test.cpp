// The program as a whole: how it ends, and what it says at start-up.
#include "shell/shell_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSignalSpy>
#include <filesystem>

#include "shell/shell_fixture.h"
#include "shell/worker_threads.h"

namespace livekeep::shell::test {
namespace {

namespace fs = std::filesystem;

using ShellAppTest = ShellFixture;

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
    desktop_ = {};
    desktop_.exit_answer = c.answer;
    start_shell(/*use_tray=*/false);
    ASSERT_EQ(shell_->tray(), nullptr);
    add_row("1");
    if (c.monitoring) window().toggle_monitor();
    ASSERT_EQ(shell_->monitor().is_monitoring(), c.monitoring);
    QSignalSpy ended(shell_.get(), &ShellApp::ended);

    window().close();
    EXPECT_EQ(desktop_.exit_questions, c.questions);
    if (c.ends) {
      EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
      EXPECT_FALSE(window().isVisible());
      EXPECT_FALSE(shell_->monitor().is_monitoring());
    } else {
      settle();
      EXPECT_EQ(ended.count(), 0);
      EXPECT_TRUE(window().isVisible());
      EXPECT_FALSE(window().isMinimized());
      EXPECT_TRUE(shell_->monitor().is_monitoring());
    }
    shell_.reset();
  }
}

TEST_F(ShellAppTest, LeavingWhileMonitoringShowsNoToastOverTheHiddenWindow) {
  start_shell(/*use_tray=*/true);
  add_row("1");
  window().toggle_monitor();
  ASSERT_TRUE(shell_->monitor().is_monitoring());
  window().close();  // to the tray
  settle();
  const int before = toasts_shown();
  QSignalSpy ended(shell_.get(), &ShellApp::ended);
  shell_->tray_menu().actions().back()->trigger();  // 退出程序
  EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
  settle();
  EXPECT_FALSE(shell_->monitor().is_monitoring());
  EXPECT_EQ(toasts_shown(), before);
  for (const QString& toast : toasts()) EXPECT_NE(toast, ui_text("已停止直播监控录制"));
}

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

TEST_F(ShellAppTest, ThreadsTheSystemRefusesLeaveTheProgramRunning) {
  struct Case {
    ThreadPurpose purpose;
    const char* toast;
  };
  const std::vector<Case> cases = {
      {ThreadPurpose::memory_trim, "无法启动内存整理线程，程序照常运行"},
      {ThreadPurpose::avatar_fetch, "无法启动头像下载线程，头像将不显示"},
      {ThreadPurpose::update_call, "无法启动更新检查线程，本次未读取远程设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    {
      RefuseThreadStarts refused(c.purpose);
      start_shell();
    }
    EXPECT_TRUE(toast_shown(c.toast));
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

}  // namespace
}  // namespace livekeep::shell::test
