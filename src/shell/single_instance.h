// One window program per user session: the first instance holds a named lock
// that the system releases when the process ends, however it ends, so a
// crashed instance never blocks the next start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.h"

namespace livekeep::shell {

inline constexpr std::string_view kInstanceName = "HuLObjS2yWxNYiSS";

// The lock file of an instance name: in $XDG_RUNTIME_DIR, else in this user's
// private folder under /tmp (user_private_folder), so other users' instances
// are not counted and nobody else can plant a file or link there. Empty when
// there is no such folder: the program then runs without the guard.
std::string instance_lock_path(std::string_view name);

// `parent`/livekeep-<uid>, created 0700 when missing. Nothing when it exists
// but is not a real folder (a link, a file) owned by this user with mode 0700,
// or cannot be made.
std::optional<std::string> user_private_folder(std::string_view parent);

// The held lock in the first instance. In any other, `already_running` is
// called (it shows the message) and nothing is returned.
std::optional<os::ProcessLock> guard_single_instance(std::string_view name,
                                                     const std::function<void()>& already_running);

}  // namespace livekeep::shell
