// A desktop program with its own home folder, its desktop services replaced
// by recorders, and helpers to let the window's thread run.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "streamers/state_texts.h"
#include "os/os.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/shell_app.h"
#include "shell/streamer_list_model.h"
#include "shell/toast_overlay.h"
#include "text/encoding.h"

namespace livekeep::shell::test {

// Runs the window's events until the condition holds or the bound passes
// (a guard against hanging, not a timing check).
inline bool run_until(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > bound.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

// What the window asked of the desktop.
struct DesktopLog {
  std::vector<QString> web_pages;
  std::vector<QString> revealed_files;
  std::vector<QString> opened_folders;
  std::vector<QString> copied;
  std::vector<QString> picker_captions;
  std::optional<QString> next_pick;  // what the folder picker answers
  int exit_questions = 0;
  bool exit_answer = false;  // what the exit question answers: false cancels
};

inline DesktopServices recorded_desktop(DesktopLog& log) {
  DesktopServices d;
  d.open_web_page = [&log](const QString& url) {
    log.web_pages.push_back(url);
    return true;
  };
  d.reveal_file = [&log](const QString& file) {
    log.revealed_files.push_back(file);
    return true;
  };
  d.open_folder = [&log](const QString& folder) {
    log.opened_folders.push_back(folder);
    return true;
  };
  d.pick_folder = [&log](const QString& caption, const QString&) {
    log.picker_captions.push_back(caption);
    return log.next_pick;
  };
  d.copy_text = [&log](const QString& text) { log.copied.push_back(text); };
  d.confirm_exit = [&log](QWidget*) {
    ++log.exit_questions;
    return log.exit_answer;
  };
  return d;
}

class ShellFixture : public ::testing::Test {
 protected:
  // The program as main() makes it, with a fresh home folder.
  // `options_` gives the rest (the start-up notices, the health poll).
  void start_shell(bool use_tray = true, MonitorTiming timing = fast_timing(),
                   bool monitor_at_start = false) {
    ShellOptions options = options_;
    options.home = home_.path();
    options.timing = timing;
    options.use_tray = use_tray;
    options.monitor_at_start = monitor_at_start;
    options.control_socket = control_socket_;
    options.home_reason = "named by --home";
    shell_ = std::make_unique<ShellApp>(options);
    shell_->window().set_desktop(recorded_desktop(desktop_));
    if (before_start_) before_start_(*shell_);
    shell_->start();
  }
  void TearDown() override { shell_.reset(); }

  static MonitorTiming fast_timing() {
    MonitorTiming timing;
    timing.row_delay = std::chrono::milliseconds(10);
    timing.pass_delay = std::chrono::milliseconds(50);
    return timing;
  }

  MainWindow& window() { return shell_->window(); }
  StreamerTable& table() { return shell_->table(); }

  // A streamer row as config.json or an add run would give it.
  void add_row(const std::string& userid, const char* nickname = "小明",
               const std::string& avatar = "") {
    table().add({utf8_to_gbk(nickname), "acc" + userid, userid, avatar, "sec-" + userid});
    window().model().sync_now();
  }
  void select_row(int row) {
    window().list()->setCurrentIndex(window().model().index(row));
    window().list()->selectionModel()->select(window().model().index(row),
                                              QItemSelectionModel::ClearAndSelect);
  }

  std::vector<QString> toasts() const {
    return shell_->window().toast_overlay().visible_messages();
  }
  bool toast_shown(const char* utf8) {
    return run_until(
        [&] {
          for (const QString& t : toasts())
            if (t == ui_text(utf8)) return true;
          return false;
        },
        std::chrono::seconds(5));
  }
  // Lets queued toasts arrive, then tells whether any is up.
  bool any_toast() {
    settle();
    return !toasts().empty();
  }
  // Lets queued events (toasts, reaps) arrive.
  static void settle() {
    run_until([] { return false; }, std::chrono::milliseconds(100));
  }
  // Toasts shown so far, whether still up or not.
  int toasts_shown() { return shell_->window().toast_overlay().shown_count(); }
  // How many toasts up now start with `utf8_prefix`.
  int toasts_starting(const char* utf8_prefix) const {
    int count = 0;
    for (const QString& t : toasts()) count += t.startsWith(ui_text(utf8_prefix)) ? 1 : 0;
    return count;
  }

  std::string config_text() const {
    return os::read_file(home_.path() + "/config.json").value_or("");
  }

  static ShellOptions default_options() {
    ShellOptions options;
    options.health_poll_interval = std::chrono::milliseconds(20);
    return options;
  }

  livekeep::test::TempDir home_;
  ShellOptions options_ = default_options();
  // Run between making the program and starting it (to watch the start).
  std::function<void(ShellApp&)> before_start_;
  bool control_socket_ = false;  // as main() opens it
  DesktopLog desktop_;
  std::unique_ptr<ShellApp> shell_;
};

}  // namespace livekeep::shell::test
