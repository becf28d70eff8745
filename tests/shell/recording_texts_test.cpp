// The list's texts of recordings: the media time in the size cell and the
// last recording's tooltip.
#include "shell/recording_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "shell/qt_text.h"
#include "text/encoding.h"

namespace livekeep::shell::test {
namespace {

// QDateTime built from a date and time alone reads them as local time. The expected start and end
// texts therefore match whatever the machine's time zone is.
std::int64_t local_ms(int year, int month, int day, int hour, int minute, int second) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

// A recording of 4 min 5 s, stopped by the user, with two gaps and a torn tail.
RecordingHealth stopped_recording() {
  RecordingHealth h;
  h.path = utf8_to_gbk("/录像/小明(acc1)/2024-03-05 2107.flv");
  h.userid = "1";
  h.started_unix_ms = local_ms(2024, 3, 5, 21, 7, 5);
  h.ended_unix_ms = local_ms(2024, 3, 5, 21, 11, 12);
  // These numbers drive the expected lines: 12,900,000 bytes show as "12.3 MB", and video ending
  // at 245,000 ms shows as "4:05". The two gaps of 1,500 and 2,000 ms total 3.5 seconds.
  h.bytes = 12'900'000;
  h.video.first_ms = 0;
  h.video.last_ms = 245'000;
  h.audio.first_ms = 20;
  h.audio.last_ms = 244'900;
  h.gaps = {{30'000, 1'500, "reconnect"}, {90'000, 2'000, "jump"}};
  h.bytes_cut = 333;
  h.end_state = utf8_to_gbk("停止录制");
  h.reason = "stopped";
  return h;
}

// Whole seconds are truncated, so 999 ms reads 0:00 and 245,400 ms reads 4:05. From 3,600,000 ms
// on, hours appear and are not capped at two digits. Negative times read 0:00.
TEST(MediaTimeText, MinutesAndSecondsThenHours) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "0:00"},
      {999, "0:00"},
      {65'000, "1:05"},
      {245'400, "4:05"},
      {3'599'999, "59:59"},
      {3'600'000, "1:00:00"},
      {3'723'000, "1:02:03"},
      {360'000'000, "100:00:00"},
      {-5'000, "0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(media_time_text(c.ms), QString::fromUtf8(c.text));
  }
}

// The media time joins the size with " · " only when it is given. With an empty size, the time
// stands alone.
TEST(SizeCellText, TheMediaTimeStandsBesideTheSizeWhileRecording) {
  struct Case {
    const char* size;
    std::optional<std::int64_t> media_ms;
    const char* text;
  };
  const Case cases[] = {
      {"12.3 MB", 245'000, "12.3 MB · 4:05"},
      {"12.3 MB", std::nullopt, "12.3 MB"},  // not recording: the size alone
      {"", 7'000, "0:07"},                   // before the first size refresh
      {"", std::nullopt, ""},
      {"1.23 GB", 3'723'000, "1.23 GB · 1:02:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(size_cell_text(ui_text(c.size), c.media_ms), ui_text(c.text));
  }
}

TEST(LastRecordingLines, TellStartFileSizeTimeEndGapsAndCut) {
  const QStringList expected = {
      ui_text("上次录制"),
      ui_text("开始：2024-03-05 21:07:05"),
      ui_text("结束：2024-03-05 21:11:12"),
      ui_text("文件：/录像/小明(acc1)/2024-03-05 2107.flv"),
      ui_text("大小：12.3 MB"),
      ui_text("时长：4:05"),
      ui_text("结果：停止录制（已停止）"),
      ui_text("中断：2 处，共 3.5 秒"),
      ui_text("截去：333 字节"),
  };
  EXPECT_EQ(last_recording_lines(stopped_recording()), expected);
}

// Each case changes one field of the stopped recording and checks one line by its index. Clearing
// both media streams gives a duration of 0:00.
TEST(LastRecordingLines, WhatTheRecordLacksReadsPlainly) {
  struct Case {
    const char* name;
    std::function<void(RecordingHealth&)> change;
    int line;  // which line to compare
    const char* text;
  };
  const Case cases[] = {
      {"no end state: the reason alone", [](RecordingHealth& h) { h.end_state.clear(); }, 6,
       "结果：已停止"},
      {"a reason this window does not know", [](RecordingHealth& h) { h.reason = "split_part"; }, 6,
       "结果：停止录制（split_part）"},
      {"neither", [](RecordingHealth& h) { h.end_state.clear(), h.reason.clear(); }, 6,
       "结果：未知"},
      {"repaired at start", [](RecordingHealth& h) { h.end_state.clear(), h.reason = "recovered"; },
       6, "结果：程序意外结束，启动时已修复"},
      {"no gaps", [](RecordingHealth& h) { h.gaps.clear(); }, 7, "中断：0 处"},
      {"no media at all", [](RecordingHealth& h) { h.video = {}, h.audio = {}; }, 5, "时长：0:00"},
      {"no start time", [](RecordingHealth& h) { h.started_unix_ms = 0; }, 1, "开始：未知"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHealth h = stopped_recording();
    c.change(h);
    const QStringList lines = last_recording_lines(h);
    ASSERT_GT(lines.size(), c.line);
    EXPECT_EQ(lines[c.line], ui_text(c.text));
  }
  RecordingHealth running = stopped_recording();
  running.ended_unix_ms = 0;
  // With ended_unix_ms at 0, the end line is left out entirely rather than shown as unknown.
  EXPECT_FALSE(last_recording_lines(running).join("\n").contains(ui_text("结束：")));
}

// Every line is HTML-escaped and the lines are joined by "<br>", so there is one fewer break than
// there are lines. With no record, the second argument picks between the "no records" text and the
// "loading" text.
TEST(LastRecordingTooltip, EscapesEveryLineAndSaysWhenThereIsNone) {
  RecordingHealth h = stopped_recording();
  h.path = "/rec/<b>bold</b> & co.flv";
  const QString tip = last_recording_tooltip(&h, true);
  EXPECT_TRUE(tip.contains(ui_text("文件：/rec/&lt;b&gt;bold&lt;/b&gt; &amp; co.flv")));
  EXPECT_FALSE(tip.contains("<b>"));
  EXPECT_EQ(tip.count("<br>"), last_recording_lines(h).size() - 1);

  EXPECT_TRUE(last_recording_tooltip(nullptr, true).contains(ui_text("暂无录制记录")));
  EXPECT_TRUE(last_recording_tooltip(nullptr, false).contains(ui_text("正在读取录制记录…")));
}

}  // namespace
}  // namespace livekeep::shell::test
