// Whether recordings can be written into the save folder, checked before each
// recording starts. A folder that is missing and cannot be made, read-only,
// not a folder or full would otherwise make every pass claim a file and ask
// for a stream, only to fail again a few seconds later. The guard says once
// per episode which folder failed and why, and holds recordings back for a
// minute before it looks again, or until the folder setting changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "monitor/toasts.h"

namespace livekeep {

// "无法录制到 " (GBK): the warning names the folder, then "：" and the reason.
inline constexpr std::string_view kCannotRecordInto = "\xCE\xDE\xB7\xA8\xC2\xBC\xD6\xC6\xB5\xBD ";

// "无法录制到 FOLDER：REASON" (GBK) for the system's error number.
std::string cannot_record_notice(std::string_view folder, int error);

class SaveFolderGuard {
 public:
  // The folder's problem as the system's error number, 0 when it is writable.
  using Probe = std::function<int(const std::string& folder)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kRetryAfter{60};

  // `toasts` must outlive the guard. The probe and clock default to the
  // file system and the steady clock; tests supply their own.
  explicit SaveFolderGuard(Toasts& toasts, Probe probe = {}, Clock clock = {});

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

  void fail(const std::string& folder, int error);

  Toasts& toasts_;
  Probe probe_;
  Clock clock_;
  mutable std::mutex mutex_;
  // By folder: the save folder and each streamer's folder have their own.
  std::map<std::string, Episode> episodes_;
};

}  // namespace livekeep
