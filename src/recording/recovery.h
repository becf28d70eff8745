// Recordings that never ended: the process was killed, the power went or the
// disk filled before the recorder could write its end. At the next start,
// before monitoring begins, each such file is cut back to its last whole tag
// (a torn tag, a zero-filled or garbage tail), its health record gets the
// end line of what really happened, and the front end says what was kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events/event_stream.h"
#include "recording/health_log.h"
#include "streamers/toasts.h"

namespace livekeep {

struct RecoveredRecording {
  enum class Outcome {
    repaired,  // cut back to its last whole tag (or already whole)
    removed,   // held no whole tag at all
    not_flv,   // left untouched
    missing,   // the file is gone
  };
  std::string path;  // GBK
  Outcome outcome = Outcome::repaired;
  std::uint64_t bytes_kept = 0;
  std::uint64_t bytes_cut = 0;
  double seconds_kept = 0;
  // Its health record as the end line written for it says.
  RecordingHealth record;
};

// Repairs one file as described above and fills `health` with what it holds.
RecoveredRecording repair_recording_file(const std::string& path, RecordingHealth& health);

// Repairs every unfinished recording of the log and writes their end lines.
std::vector<RecoveredRecording> recover_unfinished_recordings(HealthLog& log);

// What the front end says of one (GBK): "已修复录制文件 F：保留 N 秒，截去 M 字节",
// "F 不是 FLV 文件，未作修改", ...
std::string recovery_notice(const RecoveredRecording& recovered);

// Repairs and tells each through the toasts port (a warning each) and, when
// given, the event stream (an alert each, about the file's streamer).
void recover_and_tell(HealthLog& log, Toasts& toasts, EventStream* events = nullptr);

}  // namespace livekeep
