// What the list shows of recordings: the media time beside a running
// recording's size, the last recording as the size cell's tooltip, and the
// monitor switch held while unfinished recordings are repaired.
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QSignalSpy>
#include <QToolTip>

#include "recording/health_log.h"
#include "shell/health_records.h"
#include "shell/shell_fixture.h"
#include "shell/streamer_list_delegate.h"
#include "shell/streamer_list_model.h"

namespace livekeep::shell::test {
namespace {

// Checks what the streamer list model and view show about recordings. SizeCellTest builds a bare
// model over three table rows and feeds it media times directly. It then checks the size cell's
// text and which rows the model reports as changed. The RecordingViewTest cases start the whole
// shell through ShellFixture, write a health log into its home folder beforehand, and probe the
// tooltip's text and where over a row it appears. The last test holds the monitor switch, then
// checks that releasing it applies a waiting request and that toggles act at once afterwards.
class SizeCellTest : public ::testing::Test {
 protected:
  // Rows 0 and 1 get sizes and row 2 gets none, so the cases can tell a size-plus-time cell from a
  // time-only one; sync_now makes the model take in the table before any data() call.
  void SetUp() override {
    for (const char* userid : {"1", "2", "3"}) table_.add({"n", "a", userid, "", "s"});
    table_.set(0, StreamerField::recorded_size, "12.3 MB");
    table_.set(1, StreamerField::recorded_size, "5.00 KB");
    model_.sync_now();
  }
  QString cell(int row) const {
    return model_.data(model_.index(row), StreamerListModel::kSizeCellRole).toString();
  }

  StreamerTable table_;
  StreamerListModel model_{table_, nullptr};
};

TEST_F(SizeCellTest, ShowsTheMediaTimeOfRowsThatRecord) {
  // Times are milliseconds keyed by row: 245'000 ms is 245 s, four minutes five seconds, shown as
  // 4:05 after the size; 5'000 ms becomes 0:05.
  model_.set_media_times({{0, 245'000}, {2, 5'000}});
  EXPECT_EQ(cell(0), QString::fromUtf8("12.3 MB · 4:05"));
  EXPECT_EQ(cell(1), QString("5.00 KB"));
  EXPECT_EQ(cell(2), QString("0:05"));  // no size yet
  // An empty map ends every recording, so each cell goes back to its size alone, and row 2, which
  // has no size, goes back to an empty string.
  model_.set_media_times({});
  EXPECT_EQ(cell(0), QString("12.3 MB"));
  EXPECT_EQ(cell(2), QString());
}

// Each case builds on the one before it, so the expected rows depend on the list's order. Times
// show in whole seconds: 245'900 ms still reads 4:05 and redraws nothing, while 246'000 ms reads
// 4:06 and redraws row 0. Row 7 lies beyond the three rows and is ignored. When all end, only rows
// 0 and 1 change, because row 2 had already stopped.
TEST_F(SizeCellTest, RedrawsOnlyRowsWhoseShownTimeChanged) {
  model_.set_media_times({{0, 245'000}, {2, 5'000}});
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
  struct Case {
    const char* name;
    std::map<int, std::int64_t> times;
    std::vector<int> redrawn;
  };
  const std::vector<Case> cases = {
      {"the same second", {{0, 245'900}, {2, 5'100}}, {}},
      {"one row's next second", {{0, 246'000}, {2, 5'100}}, {0}},
      {"a row stops recording", {{0, 246'000}}, {2}},
      {"a row starts", {{0, 246'000}, {1, 0}}, {1}},
      {"a row beyond the list", {{0, 246'000}, {1, 0}, {7, 1'000}}, {}},
      {"all end", {}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changed.clear();
    model_.set_media_times(c.times);
    std::vector<int> redrawn;
    // Every signal must cover exactly one row and name only the size cell role; rows are compared
    // in the order the signals came.
    for (const QList<QVariant>& signal : changed) {
      const auto first = signal.at(0).value<QModelIndex>();
      EXPECT_EQ(first, signal.at(1).value<QModelIndex>());
      EXPECT_EQ(signal.at(2).value<QList<int>>(), QList<int>{StreamerListModel::kSizeCellRole});
      redrawn.push_back(first.row());
    }
    EXPECT_EQ(redrawn, c.redrawn);
  }
}

TEST_F(SizeCellTest, HasNoTooltipWithoutHealthRecords) {
  EXPECT_FALSE(model_.data(model_.index(0), Qt::ToolTipRole).isValid());
}

using RecordingViewTest = ShellFixture;

// The log gets an open and an end line for user 1 in its own scope, before the shell starts, so
// the record is already in the home folder; row 2 has none and gets the no-record text.
TEST_F(RecordingViewTest, TheSizeCellsTooltipShowsTheLastRecording) {
  RecordingHealth h;
  h.id = "r1";
  h.userid = "1";
  h.path = home_.path() + "/rec/a.flv";
  h.bytes = 2048;
  h.end_state = utf8_to_gbk("停止录制");
  h.reason = "stopped";
  {
    HealthLog log(home_.path());
    ASSERT_TRUE(log.append("open", h));
    ASSERT_TRUE(log.append("end", h));
  }
  start_shell();
  add_row("1");
  add_row("2");
  ASSERT_TRUE(run_until([&] { return shell_->health_records().loaded(); }));
  StreamerListModel& model = window().model();
  const QString first = model.data(model.index(0), Qt::ToolTipRole).toString();
  EXPECT_TRUE(first.contains(QString::fromStdString(h.path))) << first.toStdString();
  EXPECT_TRUE(first.contains(ui_text("结果：停止录制（已停止）")));
  EXPECT_TRUE(
      model.data(model.index(1), Qt::ToolTipRole).toString().contains(ui_text("暂无录制记录")));

  // The tooltip shows over the record state and the size only, so it never
  // covers the row's buttons.
  QListView& list = *window().list();
  const QRect row = list.visualRect(model.index(0));
  struct Case {
    const char* name;
    QPoint at;  // within the row
    bool shown;
  };
  const Case cases[] = {
      {"over the size", kSizeRect.center(), true},
      {"over the record state", kRecordStateRect.center(), true},
      {"over the nickname", kNicknameRect.center(), false},
      {"over the record button", kRecordButtonRect.center(), false},
  };
  // A tooltip goes a moment after it is told to.
  auto hidden = [] {
    return run_until([] { return !QToolTip::isVisible(); }, std::chrono::seconds(5));
  };
  // Each case first hides any earlier tooltip and waits for it to go, so a tooltip left from the
  // case before cannot pass as shown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QToolTip::hideText();
    ASSERT_TRUE(hidden());
    const QPoint at = row.topLeft() + c.at;
    QHelpEvent help(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list.viewport(), &help);
    if (c.shown) {
      EXPECT_TRUE(QToolTip::isVisible());
      EXPECT_EQ(QToolTip::text(), first);
    } else {
      EXPECT_TRUE(hidden());
    }
  }
  QToolTip::hideText();
}

// While the switch is held, one click queues a switch-on and says so, a second click withdraws it
// with its own toast, and a request made at start queues silently. Release applies whatever is
// waiting.
TEST_F(RecordingViewTest, ASwitchOnWaitsWhileMonitoringIsHeld) {
  struct Case {
    const char* name;
    int clicks;         // while held
    bool at_start;      // --monitor asked for it
    const char* toast;  // after the last click, or nullptr
    bool on_after_release;
  };
  const Case cases[] = {
      {"one click", 1, false, "正在检查上次未完成的录制，完成后开始监控", true},
      {"a second click takes it back", 2, false, "已取消开始监控", false},
      {"asked for at start, quietly", 0, true, nullptr, true},
      {"nothing asked", 0, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_shell();
    add_row("1");
    settle();
    const int before = toasts_shown();
    window().hold_monitor();
    if (c.at_start) window().start_monitor_when_ready();
    for (int i = 0; i < c.clicks; ++i) QTest::mouseClick(window().monitor_button(), Qt::LeftButton);
    EXPECT_FALSE(shell_->monitor().is_monitoring());
    if (c.toast != nullptr) {
      EXPECT_TRUE(toast_shown(c.toast));
    } else {
      settle();
      EXPECT_EQ(toasts_shown(), before);
    }
    window().release_monitor();
    EXPECT_EQ(shell_->monitor().is_monitoring(), c.on_after_release);
    // Once released the switch answers at once again.
    window().toggle_monitor();
    EXPECT_EQ(shell_->monitor().is_monitoring(), !c.on_after_release);
    shell_.reset();
  }
}

}  // namespace
}  // namespace livekeep::shell::test
