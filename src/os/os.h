// The small layer between LiveKeep and the operating system: folders, files,
// the local clock and the locale. Paths inside the system are GBK texts; this
// layer turns them into UTF-8 at every file-system call.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace livekeep::os {

// The folder holding the running executable, as a GBK path without a trailing
// separator; empty when it cannot be found.
std::string executable_folder();

bool is_folder(std::string_view path);
// Whether anything (file, folder, link) stands at the path.
bool path_exists(std::string_view path);
// Creates the folder and every missing parent. True when the folder exists
// afterwards.
bool create_folders(std::string_view path);
// Why nothing can be written into the folder, as the system's error number;
// 0 when it can. A missing folder is made first (with its parents). A folder
// with no free byte left counts as full (ENOSPC).
int folder_write_problem(std::string_view path);
// Bytes free for an ordinary user on the file system holding the path;
// nothing when it cannot be asked.
std::optional<std::uint64_t> free_bytes(std::string_view path);

// Size in bytes of a regular file; nothing when it cannot be read.
std::optional<std::uint64_t> file_size(std::string_view path);

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_file(std::string_view path);
// Replaces the file's content so that a crash or a full disk leaves either the
// old or the new content: the bytes go to a temporary file beside it, are
// flushed to disk and then renamed over the target. On failure `error`, when
// given, receives the system's error number. `mode` is the file's
// permissions (0600 for a file holding secrets: it never exists readable by
// others, not even for a moment).
bool write_file_atomically(std::string_view path, std::string_view bytes, int* error = nullptr,
                           unsigned mode = 0644);

// The user's words (GBK) for why a file or folder operation failed: "权限不足"
// (no permission), "磁盘已满" (disk full), "只读文件系统", "文件夹不存在",
// "不是文件夹", "读写错误", else "系统错误" with the number.
std::string failure_reason_text(int error);

// Creates a new, empty file. False when the name is taken or the file cannot
// be made; the test and the creation are one step, so two threads or two
// processes never both get the same name.
bool create_new_file(std::string_view path);
// Cuts a file down to `size` bytes; false when it cannot.
bool truncate_file(std::string_view path, std::uint64_t size);
// Removes a file (not a folder); true when it is gone afterwards.
bool remove_file(std::string_view path);

// Replaces every doubled "/" with a single one, repeatedly, so a folder that
// ends in "/" joins cleanly with the next name.
std::string collapse_doubled_separators(std::string_view path);

// A claim that one process at a time can hold, through an exclusive lock on
// a file; the system releases it when the process ends, however it ends, so a
// crash never blocks the next start.
class ProcessLock {
 public:
  enum class Status { acquired, held_elsewhere, failed };

  // Tries once, without waiting, through the lock file `lock_path` (created
  // when missing; the holder writes its process id into it). A symbolic link
  // there is refused (failed), so a planted link cannot make the holder write
  // into another file.
  static ProcessLock try_acquire_file(std::string_view lock_path);
  // The claim on a folder, through the lock file .livekeep.lock in it.
  static ProcessLock try_acquire_folder(std::string_view folder);

  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock();

  Status status() const { return status_; }
  bool acquired() const { return status_ == Status::acquired; }
  // With held_elsewhere: the process that holds it, 0 when unknown.
  long holder_pid() const { return holder_pid_; }

 private:
  ProcessLock(Status status, int fd, long holder_pid)
      : status_(status), fd_(fd), holder_pid_(holder_pid) {}

  Status status_ = Status::failed;
  int fd_ = -1;
  long holder_pid_ = 0;
};

inline constexpr std::string_view kFolderLockFileName = ".livekeep.lock";

// The signals that end a program cleanly: Ctrl-C, a service manager's stop
// and a hang-up (the terminal closed, an SSH session dropped).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals (call it before any thread starts, so every thread
// inherits the mask) and returns a descriptor that becomes readable when one
// arrives, so a program can end its work cleanly instead of being
// interrupted. -1 when none can be made. A parent that ignored the signals
// (nohup, a shell's trap) does not make them vanish: they are reset first.
int stop_signal_descriptor();

// A local calendar date and time.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;  // 0 = Sunday; 1970-01-01 was a Thursday

  bool operator==(const LocalDateTime&) const = default;
};

// True when the fields name a real calendar date and time.
bool is_valid(const LocalDateTime& t);

LocalDateTime local_now();
// The instant `unix_ms` milliseconds after 1970-01-01 00:00:00 UTC on the
// machine's local clock (TZ honoured); nothing when out of range.
std::optional<LocalDateTime> local_time_from_unix_ms(std::int64_t unix_ms);
// Civil date and time `seconds` after 1970-01-01 00:00:00 on a fixed wall
// clock (no time zone involved).
LocalDateTime civil_time_from_seconds(std::int64_t seconds);

// Whether a C-library time format (nl_langinfo T_FMT) uses a 24-hour clock.
bool time_format_is_24_hour(std::string_view t_fmt);
// Whether the user's locale (LC_TIME from the environment) uses a 24-hour
// clock. A locale that cannot be loaded counts as the C locale (24-hour).
bool locale_uses_24_hour_clock();

// Locale names for day and month pictures, GBK; empty when unknown.
std::string locale_day_name(int weekday, bool abbreviated);
std::string locale_month_name(int month, bool abbreviated);
// The locale's AM or PM marker, GBK.
std::string locale_am_pm(bool pm);

}  // namespace livekeep::os
