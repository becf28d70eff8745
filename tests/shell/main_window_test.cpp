/*
 * Exercises the shell's main window through ShellFixture. Each test starts the shell and drives
 * the window through its commands, mouse clicks and sent events. It then checks the page index,
 * the toasts, the calls recorded by the fake desktop and config.json on disk. Rows are added
 * through the fixture and changed directly in the shared table, and the window's model is expected
 * to follow, including writes from another thread. Case tables under SCOPED_TRACE run in order,
 * and several cases rely on the state the previous case left. The buttons_for test needs no shell
 * at all.
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <thread>

#include "shell/shell_fixture.h"
#include "shell/streamer_list_delegate.h"
#include "shell/update_service.h"
#include "shell/worker_threads.h"

namespace livekeep::shell::test {
namespace {

namespace fs = std::filesystem;

using MainWindowTest = ShellFixture;

// With no rows, the window starts on page 0. The empty panel is visible, and the action bar stays
// hidden until a row is clicked. The save folder defaults to the home's download folder, and the
// link box holds its placeholder as real text.
TEST_F(MainWindowTest, StartsOnTheListPageWithTheEmptyPanelAndTheSettings) {
  start_shell();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(window().size(), QSize(615, 491));
  EXPECT_EQ(window().pos(), QPoint(50, 50));
  EXPECT_EQ(window().pages()->currentIndex(), 0);
  EXPECT_TRUE(window().empty_panel()->isVisible());
  EXPECT_FALSE(window().action_bar()->isVisible());
  EXPECT_EQ(window().monitor_button()->text(), ui_text("监控录制"));
  EXPECT_EQ(window().definition_button()->text(), ui_text("蓝光"));
  EXPECT_EQ(window().save_folder_box()->toolTip(),
            QString::fromStdString(home_.path() + "/download"));
  EXPECT_EQ(window().version_label()->text(), LIVEKEEP_VERSION);
  EXPECT_EQ(window().link_box()->toPlainText(), ui_text("输入要监控的主播主页链接，一行一个"));
}

TEST_F(MainWindowTest, HeaderLabelsAndTheEmptyPanelSwitchPages) {
  start_shell();
  struct Case {
    const char* name;
    std::function<QWidget*()> target;
    int page;
  };
  // Each click starts from the page the previous case left. "list label again" brings the window
  // back to page 0 so that clicking the empty panel itself can be seen to switch to page 1.
  const std::vector<Case> cases = {
      {"add label", [&] { return window().add_label(); }, 1},
      {"list label", [&] { return window().list_label(); }, 0},
      {"empty panel button", [&] { return static_cast<QWidget*>(window().empty_button()); }, 1},
      {"list label again", [&] { return window().list_label(); }, 0},
      {"empty panel", [&] { return window().empty_panel(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The point (5, 5) lies inside every target's own rectangle, so the click lands on the widget
    // itself and not on a child or the centre.
    QTest::mouseClick(c.target(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(window().pages()->currentIndex(), c.page);
    // Page 0 pairs with the list label and page 1 with the add label. Only the selected label is
    // bold, and the underline must share its x.
    QLabel* selected = c.page == 0 ? window().list_label() : window().add_label();
    QLabel* other = c.page == 0 ? window().add_label() : window().list_label();
    EXPECT_TRUE(selected->font().bold());
    EXPECT_FALSE(other->font().bold());
    EXPECT_EQ(window().underline()->x(), selected->x());
  }
}

TEST_F(MainWindowTest, TheLinkBoxPlaceholderGoesAndComesBack) {
  start_shell();
  window().select_add_page();
  QPlainTextEdit* box = window().link_box();
  const QString placeholder = ui_text("输入要监控的主播主页链接，一行一个");
  // A press inside the viewport clears the placeholder, so the box then reads empty.
  QTest::mousePress(box->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(box->toPlainText(), "");
  // Leaving it empty puts the placeholder back; leaving text keeps it.
  QFocusEvent out(QEvent::FocusOut);
  // The focus-out event is sent directly, so no other widget has to take focus for the placeholder
  // rule to run.
  QApplication::sendEvent(box, &out);
  EXPECT_EQ(box->toPlainText(), placeholder);
  QTest::mousePress(box->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  box->setPlainText("https://x/user/1");
  QApplication::sendEvent(box, &out);
  EXPECT_EQ(box->toPlainText(), "https://x/user/1");
  // A click into a box holding real text leaves it.
  QTest::mousePress(box->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(box->toPlainText(), "https://x/user/1");
}

// With only the placeholder in the box, the add run finds no links. The window still returns to
// page 0 at once, and config.json is still written with its "config" member.
TEST_F(MainWindowTest, AddingWithThePlaceholderResolvesNothingButSaves) {
  start_shell();
  window().select_add_page();
  QTest::mouseClick(window().add_button(), Qt::LeftButton);
  // Blocks until the background add run ends, so the row count and the config check see its
  // finished result.
  window().wait_for_add_runs();
  EXPECT_EQ(window().pages()->currentIndex(), 0);  // back to the list at once
  EXPECT_EQ(table().row_count(), 0);
  EXPECT_NE(config_text().find("\"config\""), std::string::npos);
}

// With a row present but none selected, each command shows its own toast, and the fake desktop
// records no page, copy, reveal or folder.
TEST_F(MainWindowTest, RowCommandsWithoutASelectionSayWhatIsMissing) {
  start_shell();
  add_row("1");
  struct Case {
    const char* name;
    std::function<void()> command;
    const char* toast;
  };
  const std::vector<Case> cases = {
      {"visit home page", [&] { window().visit_home_page(); }, "先选择一个主播再打开"},
      {"copy stream source", [&] { window().copy_stream_source(); }, "先选择一个主播再复制"},
      {"open recording folder", [&] { window().open_recording_folder(); }, "先选择一个主播再打开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.command();
    EXPECT_TRUE(toast_shown(c.toast));
  }
  EXPECT_TRUE(desktop_.web_pages.empty());
  EXPECT_TRUE(desktop_.copied.empty());
  EXPECT_TRUE(desktop_.revealed_files.empty() && desktop_.opened_folders.empty());
}

TEST_F(MainWindowTest, RowCommandsActOnTheSelectedStreamer) {
  // endpoints.json is written before start_shell so the shell reads "web.test" as the web host,
  // which the expected home page URL below is built from.
  fs::create_directories(home_.path());
  os::write_file_atomically(home_.path() + "/endpoints.json",
                            R"({"webcast_api":"a","share_api":"b","web_api":"c","web":"web.test",)"
                            R"("short_link":"s","update":"u"})");
  start_shell();
  add_row("1", "小明");
  add_row("2", "小红");
  // Row 1 is the second streamer added. The home page URL expected below ends in "sec-2" for it.
  select_row(1);

  // Nothing live and nothing recorded yet.
  window().copy_stream_source();
  EXPECT_TRUE(toast_shown("当前主播未开播"));
  window().open_recording_folder();
  EXPECT_TRUE(toast_shown("还没有录制"));
  window().visit_home_page();
  ASSERT_EQ(desktop_.web_pages.size(), 1u);
  EXPECT_EQ(desktop_.web_pages[0], "https://web.test/user/sec-2");

  // The streamer's folder exists once something was recorded into it.
  const std::string folder = home_.path() + "/download/小红(acc2)";
  fs::create_directories(folder);
  window().open_recording_folder();
  ASSERT_EQ(desktop_.opened_folders.size(), 1u);
  EXPECT_EQ(desktop_.opened_folders[0], QString::fromStdString(folder));

  // A live row with a recording.
  table().set(1, StreamerField::hls_url, "https://cdn/x.m3u8");
  // record_path is held GBK-encoded, so the test converts the path before writing it. Once it is
  // set, the command reveals that file rather than opening the folder.
  table().set(1, StreamerField::record_path, utf8_to_gbk(folder + "/2024-03-05 2107.flv"));
  window().copy_stream_source();
  EXPECT_TRUE(toast_shown("直播源已复制"));
  ASSERT_EQ(desktop_.copied.size(), 1u);
  EXPECT_EQ(desktop_.copied[0], "https://cdn/x.m3u8");
  window().open_recording_folder();
  ASSERT_EQ(desktop_.revealed_files.size(), 1u);
  EXPECT_EQ(desktop_.revealed_files[0], QString::fromStdString(folder + "/2024-03-05 2107.flv"));

  // A row without a secure id opens nothing.
  table().set(1, StreamerField::sec_uid, "");
  window().visit_home_page();
  EXPECT_EQ(desktop_.web_pages.size(), 1u);
}

// The action bar appears on the first click on a row and stays visible after the selection is
// cleared. Adding a row clears any selection.
TEST_F(MainWindowTest, ClickingARowShowsTheActionBarForGood) {
  start_shell();
  add_row("1");
  ASSERT_FALSE(window().action_bar()->isVisible());
  // visualRect gives row 0's rectangle in viewport coordinates, so the click hits its centre.
  const QRect first = window().list()->visualRect(window().model().index(0));
  QTest::mouseClick(window().list()->viewport(), Qt::LeftButton, {}, first.center());
  EXPECT_TRUE(window().action_bar()->isVisible());
  window().list()->selectionModel()->clearSelection();
  EXPECT_TRUE(window().action_bar()->isVisible());
  // A new row clears the selection.
  select_row(0);
  add_row("2");
  EXPECT_TRUE(window().list()->selectionModel()->selectedIndexes().isEmpty());
}

// buttons_for takes a row's live text and record text, both GBK, plus whether monitoring runs, and
// returns three flags compared in the listed order.
TEST(RowButtons, WhichButtonsAHoveredRowShows) {
  struct Case {
    const char* live;
    const char* record;
    bool monitoring;
    RowButtons expected;
  };
  // Across these cases, the third flag equals "not monitoring". The second flag is set only for
  // live plus "录制中". The first flag is set for live with any other record text, including empty.
  // An offline row gets neither of the first two, even while its record text says recording.
  const std::vector<Case> cases = {
      {"尚未监控", "", false, {false, false, true}},
      {"未开播", "", true, {false, false, false}},
      {"直播中", "录制中", true, {false, true, false}},
      {"直播中", "录制中", false, {false, true, true}},
      {"直播中", "手动停止", true, {true, false, false}},
      {"直播中", "录制完成", false, {true, false, true}},
      {"直播中", "", true, {true, false, false}},
      {"未开播", "录制中", true, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.live) + " " + c.record);
    EXPECT_EQ(buttons_for(utf8_to_gbk(c.live), utf8_to_gbk(c.record), c.monitoring), c.expected);
  }
}

// Removal is refused while the row records, and refused for row 0 while a later row still holds a
// recorder handle after a manual stop. config.json is rewritten whether the removal is refused or
// done.
TEST_F(MainWindowTest, RemovingIsRefusedWhileRecordingAndSavedEitherWay) {
  start_shell();
  add_row("1", "一");
  add_row("2", "二");
  add_row("3", "三");
  // Saving first puts all three names into config.json before the cases delete the file and expect
  // it back.
  window().save_config();
  struct Case {
    const char* name;
    int row;
    std::function<void()> prepare;
    const char* toast;  // nullptr: removed
    int rows_after;
  };
  // The cases share the table: the second overwrites row 1's record_state set by the first, and
  // the third removes row 2, leaving "一" and "二".
  const std::vector<Case> cases = {
      {"recording row", 1, [&] { table().set(1, StreamerField::record_state, kRecording); },
       "请先停止录制，再移除", 3},
      {"a later row still ending", 0,
       [&] {
         // A manual stop with a non-empty recorder_handle marks row 1 as still ending, which
         // blocks removing row 0 even though row 0 itself is free.
         table().set(1, StreamerField::record_state, kManuallyStopped);
         table().set(1, StreamerField::recorder_handle, "7");
       },
       "正在结束录制，请稍后再移除", 3},
      {"free row", 2, [] {}, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The config is rewritten even when nothing changed.
    fs::remove(home_.path() + "/config.json");
    window().remove_row(c.row);
    if (c.toast != nullptr) {
      EXPECT_TRUE(toast_shown(c.toast));
    }
    EXPECT_EQ(table().row_count(), c.rows_after);
    EXPECT_EQ(window().model().rowCount(), c.rows_after);
    EXPECT_TRUE(fs::exists(home_.path() + "/config.json"));
  }
  // "三" was row 2, the only row removed by the cases, while "二" stays stored.
  EXPECT_EQ(config_text().find("三"), std::string::npos);
  EXPECT_NE(config_text().find("二"), std::string::npos);

  // Removing the last rows brings the empty panel back.
  table().set(1, StreamerField::recorder_handle, "");
  window().remove_row(1);
  window().remove_row(0);
  EXPECT_TRUE(window().empty_panel()->isVisible());
  EXPECT_EQ(config_text().find("\"user\""), std::string::npos);
}

// While monitoring is off, the chosen definition goes to the button, the settings (as GBK) and
// config.json. While monitoring runs, choose_definition only shows a toast and leaves the menu
// hidden.
TEST_F(MainWindowTest, TheDefinitionChangesOnlyWhileMonitoringIsOff) {
  start_shell();
  add_row("1");
  window().choose_definition();
  EXPECT_TRUE(window().definition_menu()->isVisible());
  // The menu is hidden and the choice is fed straight to definition_chosen, so no menu item has to
  // be clicked.
  window().definition_menu()->hide();
  window().definition_chosen(ui_text("超清"));
  EXPECT_EQ(window().definition_button()->text(), ui_text("超清"));
  EXPECT_EQ(shell_->settings().definition(), utf8_to_gbk("超清"));
  EXPECT_NE(config_text().find("\"definition\":\"超清\""), std::string::npos);

  window().toggle_monitor();
  ASSERT_TRUE(shell_->monitor().is_monitoring());
  EXPECT_EQ(window().monitor_button()->text(), ui_text("停止监控"));
  window().choose_definition();
  EXPECT_TRUE(toast_shown("正在监控录制，不能更改清晰度"));
  EXPECT_FALSE(window().definition_menu()->isVisible());
  window().toggle_monitor();
  EXPECT_EQ(window().monitor_button()->text(), ui_text("监控录制"));
}

// Each click opens the folder picker with its caption and rewrites config.json. A picked folder
// replaces the save folder, and a cancel (nullopt) keeps the folder the previous case chose.
TEST_F(MainWindowTest, TheSaveFolderPickerSavesEvenWhenCancelled) {
  start_shell();
  const std::string chosen = home_.path() + "/录像";
  fs::create_directories(chosen);
  struct Case {
    std::optional<QString> pick;
    std::string expected_folder;
  };
  const std::vector<Case> cases = {
      {QString::fromStdString(chosen), utf8_to_gbk(chosen)},
      {std::nullopt, utf8_to_gbk(chosen)},  // cancelled: unchanged
  };
  for (const Case& c : cases) {
    desktop_.next_pick = c.pick;
    // Removing config.json before each click shows that even the cancelled pick saves.
    fs::remove(home_.path() + "/config.json");
    QTest::mouseClick(window().save_folder_box(), Qt::LeftButton);
    EXPECT_EQ(desktop_.picker_captions.back(), ui_text("请选择视频保存位置"));
    EXPECT_EQ(shell_->settings().save_folder(), c.expected_folder);
    EXPECT_EQ(window().save_folder_box()->toolTip(), QString::fromStdString(chosen));
    EXPECT_NE(config_text().find("\"save\":\"" + chosen + "\""), std::string::npos);
  }
}

// Monitoring at start needs stored streamers. With none, it stays off and shows no "add streamers
// first" toast, unlike a manual start.
TEST_F(MainWindowTest, MonitoringAtStartNeedsStoredStreamers) {
  // With an empty list it stays off, quietly.
  start_shell(true, fast_timing(), /*monitor_at_start=*/true);
  EXPECT_FALSE(shell_->monitor().is_monitoring());
  // Called only to let queued toasts arrive before the toast list is scanned.
  any_toast();  // lets the queued toasts arrive
  for (const QString& toast : toasts()) EXPECT_NE(toast, ui_text("先添加要监控的主播"));
  // Resetting the shell lets the second start read the config.json written next, which holds one
  // streamer.
  shell_.reset();

  ASSERT_TRUE(os::write_file_atomically(
      home_.path() + "/config.json",
      R"({"config":{"save":"","definition":""},"user":[{"nickname":"a","account":"b",)"
      R"("userid":"1","sec_uid":"c","avatar":""}]})"));
  start_shell(true, fast_timing(), /*monitor_at_start=*/true);
  EXPECT_TRUE(shell_->monitor().is_monitoring());
  EXPECT_EQ(window().monitor_button()->text(), ui_text("停止监控"));
}

// Starting monitoring with no rows shows a toast and leaves the monitor off.
TEST_F(MainWindowTest, MonitoringWithoutRowsIsRefused) {
  start_shell();
  QTest::mouseClick(window().monitor_button(), Qt::LeftButton);
  EXPECT_TRUE(toast_shown("先添加要监控的主播"));
  EXPECT_FALSE(shell_->monitor().is_monitoring());
}

// With a tray, closing hides the window with a toast, and a Trigger activation shows it again. The
// tray menu has five actions with a separator before exit. Only exit ends the shell, and it also
// hides the tray icon.
TEST_F(MainWindowTest, ClosingHidesToTheTrayAndTheTrayBringsItBack) {
  start_shell(/*use_tray=*/true);
  QSignalSpy ended(shell_.get(), &ShellApp::ended);
  window().close();
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(toast_shown("隐藏窗口到后台运行"));
  ASSERT_NE(shell_->tray(), nullptr);
  emit shell_->tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window().isVisible());

  window().minimize_window();
  EXPECT_TRUE(toast_shown("最小化"));

  // The tray menu: show, the recording settings, the live messages' switch,
  // then exit.
  const auto actions = shell_->tray_menu().actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), ui_text("显示主界面"));
  EXPECT_EQ(actions[1]->text(), ui_text("录制设置"));
  EXPECT_EQ(actions[2]->text(), ui_text("开播提醒"));
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_EQ(actions[4]->text(), ui_text("退出程序"));
  window().hide();
  actions[0]->trigger();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(ended.count(), 0);
  actions[4]->trigger();
  // Exiting ends the shell asynchronously, so run_until waits for ended to fire exactly once.
  EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
  EXPECT_FALSE(shell_->tray()->isVisible());
}

// After 1001 writes from another thread, the cell must end at the last value. Fewer than 20
// dataChanged signals are allowed, so the model has to batch writes rather than follow each one.
TEST_F(MainWindowTest, CellsFollowWritesFromOtherThreadsInBursts) {
  start_shell();
  add_row("1");
  QSignalSpy changed(&window().model(), &QAbstractItemModel::dataChanged);
  std::thread writer([&] {
    for (int i = 0; i <= 1000; ++i) table().set(0, StreamerField::recorded_size, std::to_string(i));
  });
  // Joining first puts every write into the table before run_until lets the window's event loop
  // process them.
  writer.join();
  EXPECT_TRUE(
      run_until([&] { return window().model().text(0, StreamerField::recorded_size) == "1000"; }));
  // A thousand writes are shown in a handful of updates.
  EXPECT_LT(changed.count(), 20);
  EXPECT_GE(changed.count(), 1);
}

// Each toggle emits icons_changed once with the new monitoring state and sets the tray tooltip to
// the title, with a monitoring line while on. It also sets the button's "monitoring" property, and
// stopping shows a toast.
TEST_F(MainWindowTest, TheMonitorSwitchChangesIconsAndTrayTip) {
  start_shell();
  add_row("1");
  QSignalSpy icons(&window(), &MainWindow::icons_changed);
  window().toggle_monitor();
  ASSERT_EQ(icons.count(), 1);
  EXPECT_TRUE(icons.at(0).at(0).toBool());
  EXPECT_EQ(shell_->tray()->toolTip(), QString(kWindowTitle) + ui_text("\r\n监控录制中"));
  EXPECT_EQ(window().monitor_button()->property("monitoring").toBool(), true);
  window().toggle_monitor();
  EXPECT_FALSE(icons.at(1).at(0).toBool());
  EXPECT_EQ(shell_->tray()->toolTip(), QString(kWindowTitle));
  EXPECT_TRUE(toast_shown("已停止直播监控录制"));
}

// config.json as a folder: every read and write of it fails, for root too.
void make_config_unwritable(const std::string& home) {
  // remove_all clears either a file or a folder left by an earlier case before the folder is made.
  fs::remove_all(home + "/config.json");
  fs::create_directories(home + "/config.json");
}

// A failing save is toasted once per cause. Repeated failures from the window or from an add run's
// thread stay silent until a successful save re-arms the toast. The next failure, here from
// remove_row, is shown again.
TEST_F(MainWindowTest, AFailedSaveIsToldOncePerCauseFromEitherThread) {
  start_shell();
  add_row("1");
  // Settling first keeps the toasts from the start and the added row out of the counts.
  settle();
  const char* failed = "config.json 保存失败：";
  struct Case {
    const char* name;
    bool writable;
    std::function<void()> save;
    int new_toasts;  // failure toasts this step brings
  };
  // Each case's expected count relies on the failure state the case before it left, so the order
  // is part of the test.
  const std::vector<Case> cases = {
      {"first failure", false, [&] { window().save_config(); }, 1},
      {"the same cause again", false, [&] { window().save_config(); }, 0},
      {"again from an add run", false,
       [&] {
         window().add_streamers();
         window().wait_for_add_runs();
       },
       0},
      {"a success re-arms it", true, [&] { window().save_config(); }, 0},
      {"failing again is told again", false, [&] { window().remove_row(0); }, 1},
      {"and only once", false, [&] { window().save_config(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.writable) {
      fs::remove_all(home_.path() + "/config.json");
    } else {
      make_config_unwritable(home_.path());
    }
    // The difference in the toast count before and after gives the toasts this step alone brought.
    const int before = toasts_shown();
    c.save();
    settle();
    EXPECT_EQ(toasts_shown() - before, c.new_toasts);
    if (c.new_toasts > 0) {
      const ToastWidget* latest = window().toast_overlay().visible_toasts().back();
      EXPECT_EQ(latest->message(), ui_text(failed) + ui_text("系统错误 21"));  // EISDIR
      // The failure toast uses the warning colours, not the error colours.
      EXPECT_EQ(latest->colours(), toast_colours(kToastWarning));
    }
    // A writable step leaves config.json as a regular file, and an unwritable one leaves the
    // folder in its place.
    EXPECT_EQ(fs::is_regular_file(home_.path() + "/config.json"), c.writable);
  }
}

// Four add runs start without anything waiting for them. The window must join each one as it ends,
// so both the live add runs and the update service's live calls reach zero within the event loop.
TEST_F(MainWindowTest, AddRunsAreJoinedAsTheyEnd) {
  start_shell();
  for (int i = 0; i < 4; ++i) {
    window().select_add_page();
    window().add_streamers();
  }
  // Nothing waits for them: their ends are noticed on the window's thread.
  EXPECT_TRUE(run_until(
      [&] { return window().add_runs_alive() == 0 && shell_->updates().calls_alive() == 0; }));
}

// RefuseThreadStarts makes starting an add_run thread fail only inside its scope. The window then
// shows an error toast, counts no live run, keeps the links and stays on page 1.
TEST_F(MainWindowTest, AnAddRunThatCannotStartAddsNothingAndKeepsTheLinks) {
  start_shell();
  window().select_add_page();
  window().link_box()->setPlainText("https://x.test/user/1");
  {
    RefuseThreadStarts refused(ThreadPurpose::add_run);
    window().add_streamers();
  }
  EXPECT_TRUE(toast_shown("无法启动添加线程，未添加主播"));
  EXPECT_EQ(window().toast_overlay().visible_toasts().back()->colours(),
            toast_colours(kToastError));
  EXPECT_EQ(window().add_runs_alive(), 0);
  EXPECT_EQ(window().link_box()->toPlainText(), "https://x.test/user/1");
  EXPECT_EQ(window().pages()->currentIndex(), 1);
}

}  // namespace
}  // namespace livekeep::shell::test
