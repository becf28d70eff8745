// What every command of livekeep-cli works on: the home folder with its lock,
// config.json, endpoints.json, the recording settings and the streamer table.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "cli/terminal_toasts.h"
#include "config/config_file.h"
#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "http/tls.h"
#include "os/home_folder.h"
#include "streamers/streamer_table.h"
#include "os/os.h"
#include "platform_api/endpoints.h"

namespace livekeep {

class CliSession {
 public:
  // The home's paths are GBK. Notices go to `err` as toast lines.
  CliSession(const os::HomeFolder& home, std::ostream& err);

  const std::string& home() const { return home_; }

  // Claims the home folder for this process. False, with a message, while
  // another LiveKeep process holds it: two programs on one home would record
  // every broadcast twice and overwrite each other's config.json.
  bool claim_home();

  // Applies the default settings and reads endpoints.json and config.json;
  // says at once when endpoints.json is unusable.
  void load();
  // For commands that do not save: says that config.json could not be read
  // and is left as it is. (A save says instead that it kept the file aside.)
  void report_unreadable_config();
  // Saves config.json; false, with "not saved" and the reason on the error
  // stream, when it could not be written. `quiet` leaves the message to the
  // warning notice alone (once per cause), for the long-running `run`. A
  // failed save is also an alert on `events`, once per cause.
  bool save(bool quiet = false);
  // Saves config.json for a command another process asked for: a failure
  // is told on `err` (the asker's) and, once per cause, as this program's
  // warning. Any thread.
  bool save_for(std::ostream& err);

  std::string streamer_name(int row) const;  // "nickname(account)", UTF-8

  // What happens while this process runs (recordings, alerts), for the
  // front end, webhooks and the post-recording command; declared first, so
  // it outlives everything that publishes to it.
  EventStream events;
  RecordingSettings settings;
  StreamerTable table;
  std::string api_key;  // config.json's "api_key", UTF-8; empty for none
  Endpoints endpoints;
  TerminalToasts toasts;

 private:
  std::string home_;
  std::string default_save_folder_;
  std::ostream& err_;
  ConfigFile config_;
  std::optional<os::ProcessLock> lock_;
  bool config_unreadable_ = false;
  int config_read_error_ = 0;
  std::mutex save_mutex_;  // the notice below serves every saving thread
  SaveFailureNotice save_notice_;
  std::optional<CertificateFailureReporter> certificate_warnings_;
};

}  // namespace livekeep
