/*
 * Writes each toast as one "[kind] message" line in UTF-8, built before locking and flushed at
 * once, so lines from different threads never interleave.
 */
#include "cli/terminal_toasts.h"

#include "text/encoding.h"

namespace livekeep {

void TerminalToasts::show_toast(std::string_view kind, std::string_view message) {
  const std::string line = "[" + gbk_to_utf8(kind) + "] " + gbk_to_utf8(message) + "\n";
  std::lock_guard lock(mutex_);
  out_ << line << std::flush;
}

}  // namespace livekeep
