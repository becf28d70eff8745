/*
 * Holds what one livekeep-cli command works on: the home folder and its lock, the recording
 * settings, the streamer table, the endpoints and config.json. claim_home takes the folder's
 * process lock and keeps it for the session's lifetime. load applies the defaults and then reads
 * endpoints.json and config.json, turning every problem it finds into a warning toast. save and
 * save_for write the current settings and table back under one mutex and differ only in where a
 * failure is told. Notices reach the error stream through `toasts`, and alerts also go to
 * `events`.
 */
#include "cli/cli_session.h"

#include <cerrno>
#include <cstring>

#include "http/tls.h"
#include "streamers/toasts.h"
#include "text/encoding.h"

namespace livekeep {

// config_ is built from home_, which is declared earlier and so already holds the folder when
// config_ is constructed.
CliSession::CliSession(const os::HomeFolder& home, std::ostream& err)
    : toasts(err),
      home_(home.folder),
      default_save_folder_(home.default_save_folder),
      err_(err),
      config_(home_) {}

bool CliSession::claim_home() {
  // The lock lives in lock_, so the folder stays claimed until the session is destroyed.
  lock_.emplace(os::ProcessLock::try_acquire_folder(home_));
  switch (lock_->status()) {
    case os::ProcessLock::Status::acquired:
      return true;
    case os::ProcessLock::Status::held_elsewhere:
      err_ << "livekeep-cli: another LiveKeep process";
      // The holder's pid is shown only when the lock reports a positive one.
      if (lock_->holder_pid() > 0) err_ << " (pid " << lock_->holder_pid() << ")";
      err_ << " is using the home folder " << gbk_to_utf8(home_)
           << "; stop it first, or name another folder with --home\n";
      return false;
    case os::ProcessLock::Status::failed:
      // A lock that simply failed falls through to the general message after the switch.
      break;
  }
  err_ << "livekeep-cli: cannot lock the home folder " << gbk_to_utf8(home_) << "\n";
  return false;
}

void CliSession::load() {
  // Defaults come first, so the values read from config.json below replace them.
  settings.apply_setting_defaults(home_, default_save_folder_);
  // Without the platform's hosts every streamer would just read "not live":
  // say so once, at start.
  const EndpointsFile file = load_endpoints(home_);
  endpoints = file.endpoints;
  set_extra_ca_file(endpoints.ca_file);
  // The reporter captures `this`: each certificate failure it reports becomes both a warning toast
  // and an alert event, for as long as the session lives.
  certificate_warnings_.emplace([this](std::string_view notice) {
    toasts.show_toast(kToastWarning, notice);
    events.publish(event_kind::kAlertCertificate, {}, gbk_to_utf8(notice));
  });
  if (const std::string notice = endpoints_notice(file); !notice.empty())
    toasts.show_toast(kToastWarning, notice);
  if (const std::string notice = missing_ca_store_notice(); !notice.empty())
    toasts.show_toast(kToastWarning, notice);
  // Each streamer profile read from the file is handed to table.add; the read error is kept for
  // report_unreadable_config.
  const ConfigLoad loaded =
      config_.load_config(settings, [this](const StreamerProfile& p) { return table.add(p); });
  config_unreadable_ = loaded.unreadable;
  api_key = loaded.api_key;
  config_read_error_ = loaded.read_error;
  if (const std::string notice = duplicate_rows_notice(loaded); !notice.empty())
    toasts.show_toast(kToastWarning, notice);
}

void CliSession::report_unreadable_config() {
  if (!config_unreadable_) return;
  err_ << "livekeep-cli: " << gbk_to_utf8(config_.path()) << " cannot be read";
  // errno text is added only when the read recorded one.
  if (config_read_error_ != 0) err_ << " (" << std::strerror(config_read_error_) << ")";
  err_ << "; the next change keeps it as " << kConfigBackupFileName << "\n";
}

bool CliSession::save(bool quiet) {
  // The mutex also guards save_notice_, which decides once per cause whether a failure is told
  // again.
  std::lock_guard lock(save_mutex_);
  const ConfigSave saved = config_.save_config(settings, [this] { return table.profiles(); });
  if (saved.backup_made) toasts.show_toast(kToastWarning, kConfigBackupNotice);
  if (const std::string notice = save_notice_.notice_for(saved); !notice.empty()) {
    // When quiet, the notice is the only message; otherwise the "not saved" line below tells it,
    // and in both cases the alert event is published.
    if (quiet) toasts.show_toast(kToastWarning, notice);
    events.publish(event_kind::kAlertConfigNotSaved, {}, gbk_to_utf8(notice));
  }
  if (!saved.written && !quiet) {
    // EIO stands in when the failed write recorded no errno.
    err_ << "livekeep-cli: not saved: cannot write " << gbk_to_utf8(config_.path()) << ": "
         << std::strerror(saved.error != 0 ? saved.error : EIO) << "\n";
  }
  return saved.written;
}

bool CliSession::save_for(std::ostream& err) {
  std::lock_guard lock(save_mutex_);
  // Unlike save, the notice is always a toast, no alert event is published, and the failure line
  // goes to the asking process's stream.
  const ConfigSave saved = config_.save_config(settings, [this] { return table.profiles(); });
  if (saved.backup_made) toasts.show_toast(kToastWarning, kConfigBackupNotice);
  if (const std::string notice = save_notice_.notice_for(saved); !notice.empty())
    toasts.show_toast(kToastWarning, notice);
  if (!saved.written) {
    err << "livekeep-cli: not saved: cannot write " << gbk_to_utf8(config_.path()) << ": "
        << std::strerror(saved.error != 0 ? saved.error : EIO) << "\n";
  }
  return saved.written;
}

std::string CliSession::streamer_name(int row) const {
  // Nickname and account are joined in GBK and converted to UTF-8 once, e.g. "nick(acct)".
  return gbk_to_utf8(table.get(row, StreamerField::nickname) + "(" +
                     table.get(row, StreamerField::account) + ")");
}

}  // namespace livekeep
