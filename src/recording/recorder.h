// One recording: the stream address of a row downloaded into a new file in
// the streamer's folder until the stream ends or is stopped, and the end state
// written back into the row and into the health record. The monitor decides
// when to record and starts one recorder thread per live streamer that is
// not being recorded; the recorder decides how.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "http/download.h"
#include "recording/health_log.h"
#include "os/os.h"
#include "recording/save_folder_guard.h"
#include "recording/watchdog.h"
#include "streamers/streamer_table.h"

namespace livekeep {

// The streamer's folder below the save folder: nickname(account), made safe
// whatever a web reply or a hand-edited configuration says. Separators and the
// other characters a file name may not hold are removed, as are control
// characters; a leading "." becomes "_", so the name is never hidden, "." or
// "..", and never empty.
std::string streamer_folder_name(std::string_view nickname, std::string_view account);

// "yyyy-MM-dd HHmm" of the local time, on the 24-hour clock.
std::string recording_file_stem(const os::LocalDateTime& t);

// Claims a new file in `folder` for a recording starting at `stem`:
// "stem.flv", or when that name is taken "stem (2).flv", "stem (3).flv", ...
// The file is created empty, so no other recorder can take the same name and
// no existing recording is ever replaced. The GBK path, or the empty text
// when no file could be created.
// `error`, when given, receives the system's reason when no file was made.
std::string claim_recording_file(std::string_view folder, std::string_view stem,
                                 int* error = nullptr);

// The streamer's recording folder below the settings' recording folder (GBK).
std::string streamer_recording_folder(const RecordingSettings& settings, std::string_view nickname,
                                      std::string_view account);

// What the row reads after a download ended: the new record_state, or nothing
// when the state must stay as the user left it (a stop the user already took
// back with the record action).
std::optional<std::string_view> end_state_for(DownloadResult result, std::string_view state_read,
                                              bool stopped_by_user);

// A fresh stream address for a room, asked of the platform when a
// connection ended: the streamer is live (with the address), offline, or
// the platform did not answer.
struct FreshAddress {
  enum class State { live, offline, unknown };
  State state = State::unknown;
  std::string url;
};
using AddressLookup =
    std::function<FreshAddress(std::string_view room_id, const std::function<bool()>& should_stop)>;

// How a recorder rides out a connection that ends, fails or stalls.
struct ReconnectPolicy {
  // Asked again until the streamer is seen offline or this passes without a
  // byte; zero ends the recording with its first connection.
  std::chrono::milliseconds bound{60'000};
  // The wait before the second try, doubled each time after (0.5, 1, 2, 4 s
  // ...) up to `longest_wait`; the first try goes at once.
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds longest_wait{8'000};
  WatchdogLimits watchdog;
};

// One running or finished recording.
class RecordingJob {
 public:
  RecordingJob(std::uint64_t token, int row) : token_(token), row_(row) {}
  RecordingJob(const RecordingJob&) = delete;
  RecordingJob& operator=(const RecordingJob&) = delete;

  std::uint64_t token() const { return token_; }  // non-zero, unique in the process
  int row() const { return row_; }

  // The user's stop: the download aborts at its next progress step.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // Set by whoever runs the job once the recorder is done with the row.
  void mark_finished() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

  // The monitor's size refresh: written only while the recording has not
  // begun to write its end, so the recorder's final size always wins. False
  // once it has.
  bool write_running_size(StreamerTable& table, std::string_view size_text);

  // Told by the recorder as the file grows; summary() shows it.
  void note_progress(std::uint64_t bytes, std::int64_t media_ms, bool behind) {
    progress_bytes_.store(bytes);
    progress_media_ms_.store(media_ms);
    progress_behind_.store(behind);
  }

  // One file of the recording; a recording split into parts has several.
  struct Part {
    std::string path;  // GBK
    std::uint64_t bytes = 0;
    std::int64_t media_ms = 0;
  };

  struct Summary {
    std::string nickname;   // GBK
    std::string account;    // GBK
    std::string path;       // GBK; empty when no file could be made
    std::string end_state;  // GBK; empty while the recording runs
    std::uint64_t bytes = 0;
    std::int64_t media_ms = 0;  // media time the file holds
    std::string reason;         // once ended: the health record's reason
    int row = -1;
    bool behind = false;        // running, and its media time falls behind the clock
    int reconnects = 0;
    std::vector<Part> parts;    // every file kept, the current one last
  };
  Summary summary() const;

 private:
  friend class Recorder;

  const std::uint64_t token_;
  const int row_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> progress_bytes_{0};
  std::atomic<std::int64_t> progress_media_ms_{0};
  std::atomic<bool> progress_behind_{false};
  std::mutex size_mutex_;
  bool ending_ = false;  // guarded by size_mutex_
  mutable std::mutex summary_mutex_;
  Summary summary_;
};

// What every recorder shares.
struct RecorderContext {
  StreamerTable& table;
  const RecordingSettings& settings;
  // Set while monitoring is off: every download aborts at its next step.
  const std::atomic<bool>& stop_all;
  DownloadOptions download;
  // Told when a recording cannot write into its folder or its disk fills.
  SaveFolderGuard& folders;
  // Where each recording's health is recorded; may be null.
  HealthLog* health_log = nullptr;
  // Fresh addresses when a connection ends; empty: the same address only.
  AddressLookup fresh_address;
  ReconnectPolicy reconnect;
  // Told of each recording's start, parts and end, and of a recording that
  // falls behind the clock; may be null.
  EventStream* events = nullptr;
};

class Recorder {
 public:
  // The recorder thread's work, from reading the row to writing its end
  // state (and clearing recorder_handle and cancel_token, its last writes).
  static void run(const RecorderContext& context, RecordingJob& job);

 private:
  static void record(const RecorderContext& context, RecordingJob& job);
  static void set_summary(RecordingJob& job, const RecordingJob::Summary& summary);
  friend class RecordingSession;
  // From here on the monitor's size refresh writes nothing to the row.
  static void begin_ending(RecordingJob& job);
};

}  // namespace livekeep
