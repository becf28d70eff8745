// Whether recordings can be written into the save folder, checked before each
// recording starts. A folder that is missing and cannot be made, read-only,
// not a folder or full would otherwise make every pass claim a file and ask
// for a stream, only to fail again a few seconds later. The guard says once
// per episode which folder failed and why, and holds recordings back for a
// minute before it looks again, or until the folder setting changes. A disk
// with less free space than the setting asks counts as full: no recording
// starts, and running ones end cleanly before the disk fills.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_stream.h"
#include "streamers/toasts.h"

namespace livekeep {

// "无法录制到 " (GBK): the warning names the folder, then "：" and the reason.
inline constexpr std::string_view kCannotRecordInto = "\xCE\xDE\xB7\xA8\xC2\xBC\xD6\xC6\xB5\xBD ";

// "无法录制到 FOLDER：REASON" (GBK) for the system's error number; with the
// free space known, a full disk reads "磁盘空间不足，剩余 N MB".
std::string cannot_record_notice(std::string_view folder, int error,
                                 std::optional<std::uint64_t> free_bytes = std::nullopt);

class SaveFolderGuard {
 public:
  // The folder's problem as the system's error number, 0 when it is writable.
  using Probe = std::function<int(const std::string& folder)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Bytes free in the folder's file system; nothing when unknown.
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

  static constexpr std::chrono::seconds kRetryAfter{60};

  // `toasts` must outlive the guard. The probe and clock default to the
  // file system and the steady clock; tests supply their own.
  explicit SaveFolderGuard(Toasts& toasts, Probe probe = {}, Clock clock = {},
                           FreeSpace free_space = {});

  // How long a failed folder is left alone before it is looked at again, and
  // how often a running recording looks at its free space (a minute; tests
  // shorten it).
  void set_retry_after(std::chrono::milliseconds period) { retry_after_ = period; }

  // Where a full disk is told as an alert, once per episode like the
  // warning; null for nowhere. Set before the guard is used.
  void set_events(EventStream* events) { events_ = events; }

  // Below this many free bytes a folder counts as full (the setting
  // min_free_megabytes); 0 until set. Any thread.
  void set_min_free_bytes(std::uint64_t bytes) { min_free_bytes_ = bytes; }
  // Whether a running recording in `folder` must end for lack of space: the
  // episode starts as for a failed check. Looks at most once a minute per
  // caller (`last_look` is the caller's own).
  bool space_ran_out(const std::string& folder,
                     std::chrono::steady_clock::time_point& last_look);

  // Whether a recording may start in `folder` now (GBK): the save folder,
  // then the streamer's own. While the same folder failed less than a minute
  // ago the answer is no without looking.
  bool may_record(const std::string& folder);
  // A recorder that could not write into `folder` reports it here: the
  // episode starts (or goes on) as if the check had failed.
  void report_failure(const std::string& folder, int error);
  // The error of the folder's episode in progress; 0 when none.
  int current_error(const std::string& folder) const;

 private:
  struct Episode {
    int error = 0;
    std::chrono::steady_clock::time_point failed_at{};
  };

  // The folder's problem, the free-space rule included; the caller holds
  // the lock.
  int check(const std::string& folder, std::optional<std::uint64_t>& free);
  void fail(const std::string& folder, int error, std::optional<std::uint64_t> free = {});

  Toasts& toasts_;
  EventStream* events_ = nullptr;
  Probe probe_;
  Clock clock_;
  FreeSpace free_space_;
  std::atomic<std::uint64_t> min_free_bytes_{0};
  std::chrono::milliseconds retry_after_{kRetryAfter};
  mutable std::mutex mutex_;
  // By folder: the save folder and each streamer's folder have their own.
  std::map<std::string, Episode> episodes_;
};

}  // namespace livekeep
