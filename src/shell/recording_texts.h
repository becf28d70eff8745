// What the list says of recordings: the media time beside a running
// recording's size, and a streamer's last recording as the size cell's
// tooltip tells it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string_view>

#include "recording/health_log.h"

namespace livekeep::shell {

// "m:ss", or "h:mm:ss" from an hour on; a negative time reads "0:00".
QString media_time_text(std::int64_t ms);

// The size cell: the size alone, or beside it the media time of the running
// recording ("12.3 MB · 4:05"); before the first size, the media time alone.
QString size_cell_text(const QString& size, std::optional<std::int64_t> media_ms);

// A health record's reason word said in words ("stream_ended" is "直播结束");
// a word this window does not know is shown as it is.
QString reason_text(std::string_view reason);

// A streamer's last recording, a line each: the start (and end) time, the
// file, its size and media time, how it ended and why, its gaps and the bytes
// cut off its end.
QStringList last_recording_lines(const RecordingHealth& health);

// The tooltip for a streamer: its last recording, "暂无录制记录" when it has
// none, or "正在读取录制记录…" until recordings.jsonl has been read. Rich text
// with every line escaped, so a path holding "<" shows as written.
QString last_recording_tooltip(const RecordingHealth* health, bool loaded);

}  // namespace livekeep::shell
