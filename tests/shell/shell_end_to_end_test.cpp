// The desktop program against the stand-in platform, and as a process.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QBuffer>
#include <QRegularExpression>
#include <QSignalSpy>

#include "common/scoped_env.h"
#include "shell/avatar_loader.h"
#include "shell/shell_fixture.h"
#include "shell/single_instance.h"
#include "stand_in_platform/stand_in_platform.h"
#include "support/child_process.h"
#include "support/loopback_server.h"

namespace livekeep::shell::test {
namespace {

using namespace std::chrono_literals;

stand_in::Scenario one_live_streamer() {
  stand_in::ScenarioStreamer s = stand_in::make_streamer(
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {"7100000000000000021", "sec-window", "窗口主播", "window_live", "21", true,
       "7200000000000000021"},
      stand_in::built_in_stream(stand_in::StreamMedia::kBroadcast, 4'000'000), {"FULL_HD1"});
  s.user_count = 88;
  s.create_time = 1709644025;
  stand_in::Scenario scenario;
  scenario.streamers.push_back(s);
  // The path win leads to sec-window, the streamer above, so pasting the short-link base URL plus
  // /win/ adds this streamer.
  scenario.short_links["win"] = {"sec-window", "", "", true};
  return scenario;
}

class ShellEndToEnd : public ShellFixture {
 protected:
  // Starts the platform with the scenario and writes its endpoints into endpoints.json in the home
  // folder the shell will be given; either failure stops the test, with the error text where there
  // is one.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform_.start(one_live_streamer(), &error)) << error;
    ASSERT_TRUE(platform_.write_endpoints_json(home_.path() + "/endpoints.json"));
  }
  // The shell is torn down first, through ShellFixture::TearDown, so it is gone before the
  // platform stops.
  void TearDown() override {
    ShellFixture::TearDown();
    platform_.stop();
  }
  stand_in::StandInPlatform platform_;
};

// The whole user path: paste the short link, add it, see the row get its nickname and avatar, and
// start monitoring until the row records and its size grows. Then stop, and see the stop toast and
// state.
TEST_F(ShellEndToEnd, AddALinkMonitorRecordAndStop) {
  start_shell();
  window().select_add_page();
  QTest::mousePress(window().link_box()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  window().link_box()->setPlainText(
      QString::fromStdString(platform_.base_url(stand_in::Role::kShortLink) + "/win/"));
  QTest::mouseClick(window().add_button(), Qt::LeftButton);
  // After adding, the window is back on page 0.
  EXPECT_EQ(window().pages()->currentIndex(), 0);

  // The row appears with its avatar; the empty panel goes.
  ASSERT_TRUE(run_until([&] { return window().model().rowCount() == 1; }));
  EXPECT_EQ(window().model().text(0, StreamerField::nickname), ui_text("窗口主播"));
  EXPECT_FALSE(window().empty_panel()->isVisible());
  EXPECT_TRUE(run_until([&] {
    return !window()
                .model()
                .data(window().model().index(0), StreamerListModel::kAvatarRole)
                .value<QPixmap>()
                .isNull();
  }));
  // Waiting for the add run to finish keeps the config.json check from reading the file before the
  // uid is in it.
  window().wait_for_add_runs();
  EXPECT_NE(config_text().find("7100000000000000021"), std::string::npos);

  // Monitoring: the row records and its size grows.
  QTest::mouseClick(window().monitor_button(), Qt::LeftButton);
  ASSERT_TRUE(run_until(
      [&] { return window().model().text(0, StreamerField::record_state) == ui_text("录制中"); }));
  EXPECT_EQ(window().model().text(0, StreamerField::live_state), ui_text("直播中"));
  QString first_size;
  // The size is waited for first until it carries a unit, then until it changes, which shows the
  // recording growing.
  ASSERT_TRUE(run_until([&] {
    first_size = window().model().text(0, StreamerField::recorded_size);
    return first_size.contains("KB") || first_size.contains("MB");
  }));
  EXPECT_TRUE(run_until(
      [&] { return window().model().text(0, StreamerField::recorded_size) != first_size; }));

  QTest::mouseClick(window().monitor_button(), Qt::LeftButton);
  EXPECT_TRUE(toast_shown("已停止直播监控录制"));
  EXPECT_TRUE(run_until([&] {
    return window().model().text(0, StreamerField::record_state) == ui_text("停止录制");
  }));
}

// Before monitoring, the tooltip says there is no record yet. While recording, the size cell
// carries a media time that advances. After the stop, the time goes and the tooltip names the new
// file and its stop result.
TEST_F(ShellEndToEnd, ARecordingShowsItsMediaTimeAndThenItsHealth) {
  start_shell();
  window().link_box()->setPlainText(
      QString::fromStdString(platform_.base_url(stand_in::Role::kShortLink) + "/win/"));
  window().add_streamers();
  window().wait_for_add_runs();
  ASSERT_TRUE(run_until([&] { return window().model().rowCount() == 1; }));
  StreamerListModel& model = window().model();
  auto size_cell = [&] {
    return model.data(model.index(0), StreamerListModel::kSizeCellRole).toString();
  };
  EXPECT_TRUE(run_until([&] { return shell_->health_records().loaded(); }));
  EXPECT_TRUE(
      model.data(model.index(0), Qt::ToolTipRole).toString().contains(ui_text("暂无录制记录")));

  window().toggle_monitor();
  // "12.3 MB · 0:02": the size and, beside it, the media time, which moves on.
  const QRegularExpression running(QString::fromUtf8("^\\d.* (B|KB|MB) · \\d+:\\d\\d$"));
  QString first;
  ASSERT_TRUE(run_until([&] {
    first = size_cell();
    // A time past 0:00 shows the clock has begun; the next check needs the part after " · " to
    // differ from this one.
    return running.match(first).hasMatch() && !first.endsWith(" 0:00");
  })) << size_cell().toStdString();
  EXPECT_TRUE(run_until([&] {
    const QString now = size_cell();
    return running.match(now).hasMatch() &&
           now.section(QString::fromUtf8(" · "), 1) != first.section(QString::fromUtf8(" · "), 1);
  }));

  window().toggle_monitor();
  ASSERT_TRUE(run_until([&] { return shell_->monitor().running_recordings() == 0; }));
  // Ended: the size alone, and the tooltip tells the recording just made.
  EXPECT_TRUE(run_until([&] { return !size_cell().contains(QString::fromUtf8("·")); }));
  const std::string path = table().get(0, StreamerField::record_path);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(run_until([&] {
    const QString tip = model.data(model.index(0), Qt::ToolTipRole).toString();
    // The tooltip holds the path HTML-escaped, so the path is escaped the same way before
    // searching.
    return tip.contains(qt_text(path).toHtmlEscaped()) && tip.contains(ui_text("结果：停止录制"));
  }));
}

// With no tray and the exit confirmed, closing must stop every recording before ended is emitted.
TEST_F(ShellEndToEnd, ClosingWithoutATrayEndsTheRecordingsFirst) {
  desktop_.exit_answer = true;
  start_shell(/*use_tray=*/false);
  window().link_box()->setPlainText(
      QString::fromStdString(platform_.base_url(stand_in::Role::kShortLink) + "/win/"));
  window().add_streamers();
  window().wait_for_add_runs();
  ASSERT_TRUE(run_until([&] { return window().model().rowCount() == 1; }));
  window().toggle_monitor();
  ASSERT_TRUE(run_until(
      [&] { return window().model().text(0, StreamerField::record_state) == ui_text("录制中"); }));
  // A file is made with the first frame.
  ASSERT_TRUE(run_until([&] {
    return os::file_size(table().get(0, StreamerField::record_path)).value_or(0) > 0;
  }));
  // What the program looks like the moment it says it has ended.
  int recording_at_end = -1;
  std::string state_at_end;
  // Captures the program at the moment ended fires. No recording may still run, and the row must
  // read stopped. The single recording must also end stopped, with its file keeping its data.
  QObject::connect(shell_.get(), &ShellApp::ended, [&] {
    recording_at_end = shell_->monitor().running_recordings();
    state_at_end = table().get(0, StreamerField::record_state);
  });
  window().close();
  EXPECT_EQ(desktop_.exit_questions, 1);
  ASSERT_TRUE(run_until([&] { return recording_at_end >= 0; }));
  EXPECT_EQ(recording_at_end, 0);
  EXPECT_EQ(state_at_end, utf8_to_gbk("停止录制"));
  const auto recordings = shell_->monitor().recordings();
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0].end_state, utf8_to_gbk("停止录制"));
  EXPECT_GT(os::file_size(recordings[0].path).value_or(0), 0u);
}

// Serves a 64 by 64 blue PNG and adds two rows pointing at it, one with a GBK-encoded userid and
// one with an ASCII userid. Each row's avatar must arrive, checked by a blue pixel at 25, 25.
TEST_F(ShellEndToEnd, AvatarsOfUseridsBeyondAsciiAreShown) {
  QImage picture(64, 64, QImage::Format_ARGB32);
  picture.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  livekeep::test::HttpTestServer avatars;
  avatars.routes().Get("/a.png", [&](const httplib::Request&, httplib::Response& reply) {
    reply.set_content(png.toStdString(), "image/png");
  });
  ASSERT_TRUE(avatars.start());

  start_shell();
  // A hand-edited config.json can hold any userid; GBK bytes are no UTF-8.
  add_row(utf8_to_gbk("用户七"), "七", avatars.url("/a.png"));
  add_row("8", "八", avatars.url("/a.png"));
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(run_until([&] {
      const QPixmap avatar = window()
                                 .model()
                                 .data(window().model().index(row), StreamerListModel::kAvatarRole)
                                 .value<QPixmap>();
      return !avatar.isNull() && QColor(avatar.toImage().pixel(25, 25)) == QColor(Qt::blue);
    }));
  }
}

// A host that accepts and never answers serves the avatars of 100 rows. All rows must show at
// once, and the add worker must still add a 101st. Destroying the shell must not wait out the
// silent fetches; start and end are each bounded at 20 seconds.
TEST_F(ShellEndToEnd, AnAvatarHostThatNeverAnswersHoldsNothingUp) {
  // Accepts and says nothing, for as long as it runs.
  livekeep::test::RawSocketServer silent(
      [](livekeep::test::RawConnection& c) { c.wait_for_stop(120s); });
  ASSERT_TRUE(silent.ok());
  std::string rows;
  // Builds the user array by hand, with a comma before every entry but the first and a distinct
  // avatar path per row.
  for (int i = 0; i < 100; ++i) {
    rows += std::string(i ? "," : "") + R"({"nickname":"n)" + std::to_string(i) +
            R"(","account":"a","userid":")" + std::to_string(1000 + i) +
            R"(","sec_uid":"s","avatar":")" + silent.url("/a" + std::to_string(i) + ".png") +
            R"("})";
  }
  ASSERT_TRUE(
      os::write_file_atomically(home_.path() + "/config.json",
                                R"({"config":{"save":"","definition":""},"user":[)" + rows + "]}"));

  QElapsedTimer started;
  started.start();
  start_shell();
  // All hundred rows are there at once; their avatars come (or not) later.
  EXPECT_EQ(window().model().rowCount(), 100);
  EXPECT_TRUE(window().isVisible());
  EXPECT_LT(started.elapsed(), 20'000);  // a guard: nothing waited for the silent host
  // At least one connection shows the avatar fetching did begin.
  EXPECT_TRUE(run_until([&] { return silent.connections() >= 1; }));
  // The add worker is not held up either.
  window().select_add_page();
  QTest::mousePress(window().link_box()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  window().link_box()->setPlainText(
      QString::fromStdString(platform_.base_url(stand_in::Role::kShortLink) + "/win/"));
  QTest::mouseClick(window().add_button(), Qt::LeftButton);
  EXPECT_TRUE(run_until([&] { return window().model().rowCount() == 101; }));
  // Ending the program abandons the silent fetches instead of waiting them out.
  QElapsedTimer ending;
  ending.start();
  shell_.reset();
  EXPECT_LT(ending.elapsed(), 20'000);
  silent.stop();
}

// The process id a lock's holder wrote into its lock file; read without
// locking, so a starting program is never disturbed.
long holder_of(const std::string& lock_path) {
  // A missing file reads as "0", and strtol gives 0 for text that is no number, so an absent or
  // half-written lock never matches the child's pid.
  return std::strtol(os::read_file(lock_path).value_or("0").c_str(), nullptr, 10);
}

// XDG_RUNTIME_DIR points at a temporary folder, so the lock path is that folder, the name and
// .lock. The window runs offscreen as a child process. Once the child's pid is in the lock, the
// lock reports held_elsewhere, and guard_single_instance refuses and calls its callback once.
// After SIGKILL the lock is free again, so a second guard acquires it without calling the
// callback.
TEST(SingleInstance, ASecondInstanceIsRefusedUntilTheFirstIsGone) {
  livekeep::test::TempDir runtime;
  livekeep::test::TempDir home;
  livekeep::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  livekeep::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  const std::string name = std::string(kInstanceName);
  const std::string lock_path = instance_lock_path(name);
  EXPECT_EQ(lock_path, runtime.path() + "/" + name + ".lock");

  livekeep::test::ChildProcess first({LIVEKEEP_WINDOW_COMMAND, "--home", home.path()});
  ASSERT_TRUE(first.started());
  // The first instance holds the name once it runs. (Probing with a lock of
  // our own could take it away from the starting instance for a moment.)
  ASSERT_TRUE(run_until([&] { return holder_of(lock_path) == first.pid(); }, 120s));
  EXPECT_EQ(os::ProcessLock::try_acquire_file(lock_path).status(),
            os::ProcessLock::Status::held_elsewhere);
  int told = 0;
  EXPECT_FALSE(guard_single_instance(name, [&] { ++told; }).has_value());
  EXPECT_EQ(told, 1);

  // Killed without any clean-up, it leaves the name free.
  ASSERT_TRUE(first.signal(SIGKILL));
  // The test expects 128 plus the signal number as the exit code of a killed child.
  EXPECT_EQ(first.wait_exit(30s), 128 + SIGKILL);
  const auto second = guard_single_instance(name, [&] { ++told; });
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->acquired());
  EXPECT_EQ(told, 1);
}

// SIGTERM must end the window process with exit code 0, printing its error output otherwise. Its
// home folder lock must then be free to acquire.
TEST(WindowProcess, SigtermEndsItCleanly) {
  livekeep::test::TempDir runtime;
  livekeep::test::TempDir home;
  livekeep::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  livekeep::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  livekeep::test::ChildProcess window({LIVEKEEP_WINDOW_COMMAND, "--home", home.path()});
  ASSERT_TRUE(window.started());
  // It holds its home folder once it runs.
  ASSERT_TRUE(
      run_until([&] { return holder_of(home.path() + "/.livekeep.lock") == window.pid(); }, 120s));
  ASSERT_TRUE(window.signal(SIGTERM));
  EXPECT_EQ(window.wait_exit(30s), 0) << window.errors();
  EXPECT_TRUE(os::ProcessLock::try_acquire_folder(home.path()).acquired());
}

// A 200 by 100 red PNG must come back as a kAvatarSize square, red at pixel 25, 25; text that is
// not an image and an empty string both give a null image.
TEST(AvatarImages, AnyPictureBecomesAFiftyPixelSquare) {
  QImage wide(200, 100, QImage::Format_ARGB32);
  wide.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  wide.save(&buffer, "PNG");
  const QImage square = avatar_image(png.toStdString());
  EXPECT_EQ(square.size(), QSize(kAvatarSize, kAvatarSize));
  EXPECT_EQ(QColor(square.pixel(25, 25)), QColor(Qt::red));
  EXPECT_TRUE(avatar_image("<html>not a picture</html>").isNull());
  EXPECT_TRUE(avatar_image("").isNull());
}

}  // namespace
}  // namespace livekeep::shell::test
