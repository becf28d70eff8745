#include "shell/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "text/encoding.h"

namespace livekeep::shell {
namespace {

constexpr mode_t kPrivateMode = 0700;

bool is_private_folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 07777) == kPrivateMode;
}

}  // namespace

std::optional<std::string> user_private_folder(std::string_view parent) {
  const std::string folder = std::string(parent) + "/livekeep-" + std::to_string(::getuid());
  const std::string native = gbk_to_utf8(folder);
  if (::mkdir(native.c_str(), kPrivateMode) != 0 && errno != EEXIST) return std::nullopt;
  // lstat, not stat: a link to a folder of ours is someone else's doing. In
  // a sticky /tmp nobody else can swap the checked folder afterwards.
  struct stat info {};
  if (::lstat(native.c_str(), &info) != 0 || !is_private_folder(info)) return std::nullopt;
  return folder;
}

std::string instance_lock_path(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && os::is_folder(utf8_to_gbk(runtime)))
    return utf8_to_gbk(runtime) + "/" + std::string(name) + ".lock";
  const std::optional<std::string> folder = user_private_folder("/tmp");
  if (!folder) return {};
  return *folder + "/" + std::string(name) + ".lock";
}

std::optional<os::ProcessLock> guard_single_instance(std::string_view name,
                                                     const std::function<void()>& already_running) {
  os::ProcessLock lock = os::ProcessLock::try_acquire_file(instance_lock_path(name));
  if (lock.status() == os::ProcessLock::Status::held_elsewhere) {
    if (already_running) already_running();
    return std::nullopt;
  }
  // A lock that cannot be made at all (a read-only /tmp, an unsafe folder)
  // must not keep the program from starting.
  return lock;
}

}  // namespace livekeep::shell
