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

// The lock file of an instance name: in $XDG_RUNTIME_DIR, else in /tmp with
// the user id, so other users' instances are not counted.
std::string instance_lock_path(std::string_view name);

// The held lock in the first instance. In any other, `already_running` is
// called (it shows the message) and nothing is returned.
std::optional<os::ProcessLock> guard_single_instance(std::string_view name,
                                                     const std::function<void()>& already_running);

}  // namespace livekeep::shell
