/*
 * Tracks per folder whether recordings can be written there. may_record probes unless the folder
 * failed under a minute ago, and fail records each episode's error and time, toasting only when
 * the error changes. Every method takes the one mutex.
 */
#include "monitor/save_folder_guard.h"

#include <cerrno>

#include "os/os.h"

namespace livekeep {

std::string cannot_record_notice(std::string_view folder, int error) {
  return std::string(kCannotRecordInto) + std::string(folder) + "\xA3\xBA" +  // ：
         os::failure_reason_text(error);
}

SaveFolderGuard::SaveFolderGuard(Toasts& toasts, Probe probe, Clock clock)
    : toasts_(toasts), probe_(std::move(probe)), clock_(std::move(clock)) {
  if (!probe_) probe_ = [](const std::string& folder) { return os::folder_write_problem(folder); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool SaveFolderGuard::may_record(const std::string& folder) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  const auto episode = episodes_.find(folder);
  // Within kRetryAfter of the last failure the answer is no without probing. For example, a folder
  // that failed at 0 s still gets no at 59 s and is probed again at 60 s.
  if (episode != episodes_.end() && now - episode->second.failed_at < kRetryAfter) return false;
  const int error = probe_(folder);
  if (error == 0) {
    // A passing probe ends the episode, so a later failure toasts again even with the same error.
    if (episode != episodes_.end()) episodes_.erase(episode);
    return true;
  }
  fail(folder, error);
  return false;
}

void SaveFolderGuard::report_failure(const std::string& folder, int error) {
  std::lock_guard lock(mutex_);
  // A zero would match a new episode's default error, so it would raise no toast and read as no
  // episode; it becomes EIO.
  fail(folder, error != 0 ? error : EIO);
}

void SaveFolderGuard::fail(const std::string& folder, int error) {
  Episode& episode = episodes_[folder];
  // The same cause in the same folder is the same episode: said once.
  if (episode.error != error)
    toasts_.show_toast(kToastWarning, cannot_record_notice(folder, error));
  episode.error = error;
  // Every failure restarts the minute, including a repeat that raised no toast.
  episode.failed_at = clock_();
}

int SaveFolderGuard::current_error(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  const auto episode = episodes_.find(folder);
  return episode == episodes_.end() ? 0 : episode->second.error;
}

}  // namespace livekeep
