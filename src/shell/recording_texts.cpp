/*
 * Turns recording facts into the Chinese texts the list shows: media times as m:ss or h:mm:ss, the
 * size cell with the time appended, reason words mapped to phrases, and the multi-line
 * last-recording tooltip built from a RecordingHealth, escaped and wrapped as HTML.
 */
#include "shell/recording_texts.h"

#include <QDateTime>
#include <algorithm>
#include <array>
#include <utility>

#include "os/progress_texts.h"
#include "shell/qt_text.h"

namespace livekeep::shell {
namespace {

QString local_time_text(std::int64_t unix_ms) {
  // Zero or negative times mean the moment was never recorded and read 未知.
  if (unix_ms <= 0) return ui_text("未知");
  return QDateTime::fromMSecsSinceEpoch(unix_ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString gaps_text(const std::vector<MediaGap>& gaps) {
  if (gaps.empty()) return ui_text("0 处");
  std::int64_t total_ms = 0;
  // Negative lengths add nothing; gaps of 1500 and 2300 ms give "2 处，共 3.8 秒".
  for (const MediaGap& gap : gaps) total_ms += std::max<std::int64_t>(0, gap.length_ms);
  return ui_text("%1 处，共 %2 秒")
      .arg(gaps.size())
      .arg(static_cast<double>(total_ms) / 1000.0, 0, 'f', 1);
}

QString outcome_text(const RecordingHealth& health) {
  const QString state = qt_text(health.end_state);
  // Without a reason the end state stands alone, or 未知 if it too is empty; with both, the reason
  // follows in full-width parentheses.
  if (health.reason.empty()) return state.isEmpty() ? ui_text("未知") : state;
  const QString why = reason_text(health.reason);
  return state.isEmpty() ? why : ui_text("%1（%2）").arg(state, why);
}

}  // namespace

QString media_time_text(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  const auto two = [](std::int64_t n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
  };
  // Hours appear only from 3600 s on: 3725000 ms gives 3725 s and "1:02:05", while 61000 ms gives
  // "1:01"; negative input reads "0:00".
  if (seconds >= 3600)
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(two(seconds / 60 % 60), two(seconds % 60));
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(two(seconds % 60));
}

QString size_cell_text(const QString& size, std::optional<std::int64_t> media_ms) {
  if (!media_ms) return size;
  // With no size text the cell holds only the time, so no leading separator appears.
  if (size.isEmpty()) return media_time_text(*media_ms);
  return size + QStringLiteral(" \u00B7 ") + media_time_text(*media_ms);
}

QString reason_text(std::string_view reason) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 17> kReasons = {{
      {"stream_ended", "直播结束"},
      {"stopped", "已停止"},
      {"disk_low", "剩余空间不足"},
      {"disk_full", "磁盘已满"},
      {"write_failed", "写入文件失败"},
      {"not_flv", "收到的不是 FLV 流"},
      {"damaged_stream", "流数据损坏"},
      {"cut", "连接中断"},
      {"empty_stream", "没有收到数据"},
      {"out_of_memory", "内存不足"},
      {"http_error", "服务器拒绝"},
      {"no_file", "无法创建文件"},
      {"failed", "录制失败"},
      {"recovered", "程序意外结束，启动时已修复"},
      {"recovered_empty", "程序意外结束，文件没有完整数据，已删除"},
      {"recovered_not_flv", "程序意外结束，文件不是 FLV，未修改"},
      {"recovered_missing", "程序意外结束，文件已不存在"},
  }};
  for (const auto& [word, words] : kReasons)
    if (word == reason) return ui_text(words);
  // A word not in the table is shown as it is.
  return QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size()));
}

QStringList last_recording_lines(const RecordingHealth& h) {
  QStringList lines;
  lines << ui_text("上次录制") << ui_text("开始：%1").arg(local_time_text(h.started_unix_ms));
  // The end line is left out while a recording has no end time.
  if (h.ended_unix_ms > 0) lines << ui_text("结束：%1").arg(local_time_text(h.ended_unix_ms));
  lines << ui_text("文件：%1").arg(qt_text(h.path))
        << ui_text("大小：%1").arg(qt_text(byte_size_text(h.bytes)))
        << ui_text("时长：%1")
               .arg(media_time_text(static_cast<std::int64_t>(h.media_seconds() * 1000.0)))
        << ui_text("结果：%1").arg(outcome_text(h)) << ui_text("中断：%1").arg(gaps_text(h.gaps))
        << ui_text("截去：%1 字节").arg(h.bytes_cut);
  return lines;
}

QString last_recording_tooltip(const RecordingHealth* health, bool loaded) {
  QStringList lines;
  if (health != nullptr) {
    lines = last_recording_lines(*health);
  } else {
    lines << ui_text(loaded ? "暂无录制记录" : "正在读取录制记录…");
  }
  // Each line is escaped before the br tags join them, so a path holding < or & shows as text.
  for (QString& line : lines) line = line.toHtmlEscaped();
  // Kept on one line each however long a path is.
  return QStringLiteral("<p style=\"white-space:pre\">") + lines.join(QStringLiteral("<br>")) +
         QStringLiteral("</p>");
}

}  // namespace livekeep::shell
