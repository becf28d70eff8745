/*
 * Decides per folder whether recordings may be written and tells each failure once. may_record and
 * space_ran_out both run check, which takes the probe's error first and then applies the
 * free-space rule; any failure goes to fail, which records a time-stamped episode for that folder.
 * While an episode is younger than retry_after_, may_record says no without probing; a passing
 * check erases the episode. One mutex guards the episode map and the probes.
 */
#include "recording/save_folder_guard.h"

#include <cerrno>

#include "json/json_document.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {

std::string cannot_record_notice(std::string_view folder, int error,
                                 std::optional<std::uint64_t> free_bytes) {
  std::string notice = std::string(kCannotRecordInto) + std::string(folder) + "\xA3\xBA";  // ：
  // Free space is shown in whole MB, rounded down: 52,428,800 bytes free reads 50 MB. When free
  // space is unknown, a full disk gets the system's reason text like any other error.
  if (error == ENOSPC && free_bytes) {
    // 磁盘空间不足，剩余 N MB
    return notice + "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3\xA3\xAC\xCA\xA3\xD3\xE0 " +
           std::to_string(*free_bytes / (1024 * 1024)) + " MB";
  }
  return notice + os::failure_reason_text(error);
}

SaveFolderGuard::SaveFolderGuard(Toasts& toasts, Probe probe, Clock clock, FreeSpace free_space)
    : toasts_(toasts),
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      free_space_(std::move(free_space)) {
  if (!probe_) probe_ = [](const std::string& folder) { return os::folder_write_problem(folder); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!free_space_) free_space_ = [](const std::string& folder) { return os::free_bytes(folder); };
}

int SaveFolderGuard::check(const std::string& folder, std::optional<std::uint64_t>& free) {
  const int error = probe_(folder);
  if (error != 0) return error;
  // Unknown free space passes. Example: with a 1 GiB minimum and 500 MiB free, the result is
  // ENOSPC even though the probe found the folder writable.
  const std::uint64_t needed = min_free_bytes_.load();
  if (needed == 0) return 0;
  free = free_space_(folder);
  return free && *free < needed ? ENOSPC : 0;
}

bool SaveFolderGuard::space_ran_out(const std::string& folder,
                                    std::chrono::steady_clock::time_point& last_look) {
  const auto now = clock_();
  // The throttle runs before the lock, on the caller's own time point; only a full disk ends a
  // running recording, while other errors leave it going.
  if (now - last_look < retry_after_) return false;
  last_look = now;
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> free;
  const int error = check(folder, free);
  if (error != ENOSPC) return false;
  fail(folder, error, free);
  return true;
}

bool SaveFolderGuard::may_record(const std::string& folder) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  const auto episode = episodes_.find(folder);
  if (episode != episodes_.end() && now - episode->second.failed_at < retry_after_) return false;
  std::optional<std::uint64_t> free;
  const int error = check(folder, free);
  if (error == 0) {
    if (episode != episodes_.end()) episodes_.erase(episode);
    return true;
  }
  fail(folder, error, free);
  return false;
}

void SaveFolderGuard::report_failure(const std::string& folder, int error) {
  std::lock_guard lock(mutex_);
  // A report without an error number still starts an episode, recorded as EIO.
  fail(folder, error != 0 ? error : EIO);
}

void SaveFolderGuard::fail(const std::string& folder, int error,
                           std::optional<std::uint64_t> free) {
  Episode& episode = episodes_[folder];
  // The same cause in the same folder is the same episode: said once.
  if (episode.error != error) {
    const std::string notice = cannot_record_notice(folder, error, free);
    toasts_.show_toast(kToastWarning, notice);
    if (error == ENOSPC || error == EDQUOT) {
      JsonDocument data;
      data.create();
      data.set_text("folder", folder);
      if (free) data.set_int64("free_bytes", static_cast<std::int64_t>(*free));
      data.set_int64("min_free_bytes", static_cast<std::int64_t>(min_free_bytes_.load()));
      publish_to(events_, event_kind::kAlertLowDisk, {}, gbk_to_utf8(notice), data.to_text_utf8());
    }
  }
  episode.error = error;
  // Every failure, told or not, restarts the retry window.
  episode.failed_at = clock_();
}

int SaveFolderGuard::current_error(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  const auto episode = episodes_.find(folder);
  return episode == episodes_.end() ? 0 : episode->second.error;
}

}  // namespace livekeep
