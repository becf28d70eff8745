// Toasts for the terminal: one plain UTF-8 line per notice, so a server log
// shows what happened.
#pragma once

#include <mutex>
#include <ostream>

#include "streamers/toasts.h"

namespace livekeep {

class TerminalToasts : public Toasts {
 public:
  explicit TerminalToasts(std::ostream& out) : out_(out) {}
  void show_toast(std::string_view kind, std::string_view message) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace livekeep
