#include "shell/single_instance.h"

#include <unistd.h>

#include <cstdlib>

#include "text/encoding.h"

namespace livekeep::shell {

std::string instance_lock_path(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && os::is_folder(utf8_to_gbk(runtime)))
    return utf8_to_gbk(runtime) + "/" + std::string(name) + ".lock";
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

std::optional<os::ProcessLock> guard_single_instance(std::string_view name,
                                                     const std::function<void()>& already_running) {
  os::ProcessLock lock = os::ProcessLock::try_acquire_file(instance_lock_path(name));
  if (lock.status() == os::ProcessLock::Status::held_elsewhere) {
    if (already_running) already_running();
    return std::nullopt;
  }
  // A lock that cannot be made at all (a read-only /tmp) must not keep the
  // program from starting.
  return lock;
}

}  // namespace livekeep::shell
