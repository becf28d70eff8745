/*
 * Carries out the program's file-system calls on GBK paths, converting each one to UTF-8 before it
 * reaches the system. It covers folder checks and creation, whole-file reads and crash-proof
 * replacement, single-process locks, and the descriptor that reports stop signals. FileDescriptor
 * closes each descriptor it wraps unless release hands it over, which is how ProcessLock keeps its
 * lock open. Failures come back as false, an empty optional, or an errno value that
 * failure_reason_text turns into words.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::os {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object closes nothing afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports whether the close succeeded (a deferred write error
  // can show up only here).
  bool close() {
    // fd_ is cleared before closing, so the destructor never closes the same number again, even
    // when the close fails.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string native(std::string_view gbk_path) {
  return gbk_to_utf8(gbk_path);
}

bool stat_native(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

// Loops because write may take only part of the bytes. An interrupted call is retried, and a write
// of zero bytes counts as failure so the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder's entries so that a rename made in it survives a crash. A folder that cannot
// be opened is left alone.
void sync_folder(const std::string& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::string executable_folder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminating zero, and a result that fills the whole buffer may be cut short,
  // so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<size_t>(n));
  return utf8_to_gbk(parent_of(path));
}

bool is_folder(std::string_view path) {
  struct stat st {};
  return !path.empty() && stat_native(native(path), st) && S_ISDIR(st.st_mode);
}

int folder_write_problem(std::string_view path) {
  if (path.empty()) return ENOENT;
  if (!create_folders(path)) {
    // errno is saved at once because the stat below may overwrite it. A name taken by something
    // other than a folder, or an error of 0 or EEXIST, is reported as ENOTDIR.
    const int error = errno;
    struct stat st {};
    if (stat_native(native(path), st) && !S_ISDIR(st.st_mode)) return ENOTDIR;
    return error != 0 && error != EEXIST ? error : ENOTDIR;
  }
  // Adding entries to a folder needs both write and search permission.
  if (::access(native(path).c_str(), W_OK | X_OK) != 0) return errno;
  const std::optional<std::uint64_t> free = free_bytes(path);
  if (free && *free == 0) return ENOSPC;
  return 0;
}

std::optional<std::uint64_t> free_bytes(std::string_view path) {
  struct statvfs st {};
  if (path.empty() || ::statvfs(native(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool path_exists(std::string_view path) {
  struct stat st {};
  // lstat does not follow links, so a link pointing nowhere still counts as present.
  return !path.empty() && ::lstat(native(path).c_str(), &st) == 0;
}

bool create_folders(std::string_view path) {
  const std::string target = native(path);
  if (target.empty()) return false;
  // Makes each prefix that ends before a '/', then the whole path; starting the search at 1 skips
  // the root. For "/a//b" the prefixes are "/a", "/a/" (skipped because it ends in '/') and
  // "/a/b". An existing entry is accepted here and checked as a folder at the end.
  for (size_t at = target.find('/', 1);; at = target.find('/', at + 1)) {
    const std::string prefix = target.substr(0, at);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
        errno != EEXIST)
      return false;
    if (at == std::string::npos) break;
  }
  struct stat st {};
  return stat_native(target, st) && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> file_size(std::string_view path) {
  struct stat st {};
  if (!stat_native(native(path), st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_file(std::string_view path) {
  FileDescriptor fd(::open(native(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

bool write_file_atomically(std::string_view path, std::string_view bytes, int* error,
                           unsigned mode) {
  auto fail = [error](int number) {
    if (error != nullptr) *error = number;
    return false;
  };
  const std::string target = native(path);
  if (target.empty() || target.back() == '/') return fail(EISDIR);
  // mkstemp fills in the X's and creates the file with owner-only permission. fchmod sets the
  // wanted mode before the rename makes the file visible under the target name.
  std::string temp = target + ".tmp-XXXXXX";
  FileDescriptor fd(::mkstemp(temp.data()));
  if (!fd.valid()) return fail(errno);
  const bool written = write_all(fd.get(), bytes) &&
                       ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 && ::fsync(fd.get()) == 0;
  // A short write on a full disk can leave errno unset.
  int failure = written ? 0 : (errno != 0 ? errno : EIO);
  // Close can report a write error that the file system deferred. It is kept only when no earlier
  // step failed, so the first cause is the one reported.
  if (!fd.close() && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return fail(failure);
  }
  // Runs only after a successful rename. A failure to flush the folder does not fail the call.
  sync_folder(parent_of(target));
  return true;
}

std::string failure_reason_text(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "\xC8\xA8\xCF\xDE\xB2\xBB\xD7\xE3";  // 权限不足
    case ENOSPC:
    case EDQUOT:
      return "\xB4\xC5\xC5\xCC\xD2\xD1\xC2\xFA";  // 磁盘已满
    case EROFS:
      return "\xD6\xBB\xB6\xC1\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3";  // 只读文件系统
    case ENOENT:
      return "\xCE\xC4\xBC\xFE\xBC\xD0\xB2\xBB\xB4\xE6\xD4\xDA";  // 文件夹不存在
    case ENOTDIR:
      return "\xB2\xBB\xCA\xC7\xCE\xC4\xBC\xFE\xBC\xD0";  // 不是文件夹
    case EIO:
      return "\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3";  // 读写错误
    default:
      break;
  }
  return "\xCF\xB5\xCD\xB3\xB4\xED\xCE\xF3 " + std::to_string(error);  // 系统错误
}

bool create_new_file(std::string_view path) {
  if (path.empty()) return false;
  // O_EXCL makes the existence test and the creation one system call. The descriptor is closed
  // again at once.
  FileDescriptor fd(::open(native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  return fd.valid();
}

bool truncate_file(std::string_view path, std::uint64_t size) {
  return !path.empty() && ::truncate(native(path).c_str(), static_cast<off_t>(size)) == 0;
}

bool remove_file(std::string_view path) {
  if (path.empty()) return false;
  // errno is read only when unlink failed. A file that is already gone counts as removed.
  return ::unlink(native(path).c_str()) == 0 || errno == ENOENT;
}

ProcessLock ProcessLock::try_acquire_folder(std::string_view folder) {
  return try_acquire_file(std::string(folder) + "/" + std::string(kFolderLockFileName));
}

ProcessLock ProcessLock::try_acquire_file(std::string_view lock_path) {
  if (lock_path.empty()) return ProcessLock(Status::failed, -1, 0);
  // O_NOFOLLOW makes open fail on a symbolic link at the last path step.
  FileDescriptor fd(
      ::open(native(lock_path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return ProcessLock(Status::failed, -1, 0);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return ProcessLock(Status::failed, -1, 0);
    // The holder wrote its process id when it took the lock.
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    // A file that is empty, unreadable or holds no positive number yields 0, the unknown holder.
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return ProcessLock(Status::held_elsewhere, -1, pid > 0 ? pid : 0);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The old id is cleared before this one is written. If the write fails, the lock is still held.
  if (::ftruncate(fd.get(), 0) == 0) write_all(fd.get(), pid);
  // release keeps the descriptor open, because closing it would give up the lock.
  return ProcessLock(Status::acquired, fd.release(), 0);
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : status_(other.status_), fd_(std::exchange(other.fd_, -1)), holder_pid_(other.holder_pid_) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    // The lock held by this object, if any, is given up before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    status_ = other.status_;
    fd_ = std::exchange(other.fd_, -1);
    holder_pid_ = other.holder_pid_;
  }
  return *this;
}

ProcessLock::~ProcessLock() {
  // Closing the descriptor releases the lock; the file stays for the next
  // process, which only ever locks it.
  if (fd_ >= 0) ::close(fd_);
}

int stop_signal_descriptor() {
  sigset_t set;
  sigemptyset(&set);
  // A signal whose disposition is "ignore" is discarded rather than left pending, so each one is
  // reset to the default before it is blocked.
  for (int stop : kStopSignals) {
    ::signal(stop, SIG_DFL);
    sigaddset(&set, stop);
  }
  // Blocked signals stay pending for the signalfd instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

std::string collapse_doubled_separators(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Compares against the output, so a single pass turns "a///b" into "a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace livekeep::os
