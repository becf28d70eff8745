// The desktop program put together: the core (settings, table, config.json,
// the monitor) behind the main window, the tray icon and its menu, and the
// memory trimmer. main() makes one after the single-instance guard; tests make
// them with their own home folders.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config_file.h"
#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "http/tls.h"
#include "monitor/monitor.h"
#include "notify/post_command.h"
#include "notify/webhook_sender.h"
#include "recording/health_log.h"
#include "shell/event_notifier.h"
#include "platform_api/endpoints.h"
#include "service/control_socket.h"
#include "service/program_commands.h"
#include "shell/health_records.h"
#include "shell/main_window.h"
#include "shell/memory_trimmer.h"
#include "shell/update_service.h"
#include "shell/worker_threads.h"
#include "streamers/streamer_table.h"

namespace livekeep::shell {

struct ShellOptions {
  std::string home;  // GBK, the folder of config.json and endpoints.json
  // GBK, where recordings go while none is set; empty: home/download.
  std::string default_save_folder;
  MonitorTiming timing;  // the program's own pacing unless a test says otherwise
  bool use_tray = true;  // false where the desktop offers no system tray
  // Switch monitoring on once the window is up (a session's autostart);
  // the user still switches it off and on as ever.
  bool monitor_at_start = false;
  // What to say at start about the system's CA store (empty: nothing).
  std::function<std::string()> ca_store_notice = missing_ca_store_notice;
  // How often recordings.jsonl is looked at for the list's tooltips.
  std::chrono::milliseconds health_poll_interval{1000};
  // Listen on the home folder's control socket, so livekeep-cli commands
  // are this program's to apply; only for the holder of the home's lock.
  bool control_socket = false;
  std::string home_reason;  // which rule chose the home, for `list` (ASCII)
};

class ShellApp : public QObject {
  Q_OBJECT

 public:
  explicit ShellApp(ShellOptions options);
  // Switches monitoring off without a toast and waits for the recorders.
  ~ShellApp() override;

  // The window-created sequence: tray, settings, config.json, the start-up
  // notices, the repair of recordings a kill left unfinished (monitoring
  // waits for it), trimmer; then the window is shown at (50, 50).
  void start();
  // Whether the repair at start is over (or was never needed).
  bool recovery_done() const { return !window_->monitor_held(); }

  // The tray menu's "退出程序" (and closing without a tray): monitoring off,
  // every recording's end state written, the tray icon removed, then the
  // event loop ends (`ended`). No toast shows once it has begun.
  void exit_program();

  MainWindow& window() { return *window_; }
  Monitor& monitor() { return *monitor_; }
  StreamerTable& table() { return table_; }
  RecordingSettings& settings() { return settings_; }
  QSystemTrayIcon* tray() { return tray_.get(); }
  HealthLog& health_log() { return health_log_; }
  HealthRecords& health_records() { return *health_records_; }
  UpdateService& updates() { return *updates_; }
  // Asks whether to upgrade now; the default shows the box over the window.
  void set_update_prompt(std::function<bool(const UpdateOffer&)> prompt) {
    update_prompt_ = std::move(prompt);
  }
  QMenu& tray_menu() { return tray_menu_; }
  void restore_window();
  EventStream& events() { return events_; }
  // The tray menu's "开播提醒": whether a streamer going live is told.
  QAction* live_notices_action() const { return live_notices_action_; }
  // Where tray messages go; the default shows them on the tray icon (tests
  // record them instead).
  void set_tray_message(EventNotifier::TrayMessage show) { tray_message_ = std::move(show); }

 signals:
  void ended();

 private:
  void build_tray();
  // A newer version: the box, and on "立即升级" the download page and the
  // end of the program, recordings ended first.
  void offer_update(const UpdateOffer& offer);
  void tray_activated(QSystemTrayIcon::ActivationReason reason);
  // Says at start when config.json could not be read or parsed, or held
  // repeated streamers.
  void report_config_load(const ConfigLoad& loaded);
  // Repairs what a kill or a power cut left unfinished, on a thread of its
  // own (a recording can be gigabytes to read), with monitoring held.
  void start_recovery();
  void finish_recovery();
  void warn(const char* utf8_message);
  // Webhooks, the post-recording command and the window's notices of events.
  void start_event_followers();
  // livekeep-cli's commands, run on this thread as the window's own are.
  void open_control_socket();
  void close_control_socket();

  // First: everything below publishes to it until it is gone.
  EventStream events_;
  ShellOptions options_;
  RecordingSettings settings_;
  StreamerTable table_;
  ConfigFile config_;
  EndpointsFile endpoints_;
  HealthLog health_log_;
  QMenu tray_menu_;
  QAction* live_notices_action_ = nullptr;
  EventNotifier::TrayMessage tray_message_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  // Declared after what they refer to, so they go first.
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<MemoryTrimmer> trimmer_;
  std::unique_ptr<UpdateService> updates_;
  std::function<bool(const UpdateOffer&)> update_prompt_;
  std::unique_ptr<CertificateFailureReporter> certificate_warnings_;
  std::unique_ptr<HealthRecords> health_records_;
  std::unique_ptr<WebhookSender> webhooks_;
  std::unique_ptr<PostCommandRunner> post_commands_;
  std::unique_ptr<EventNotifier> notifier_;
  QTimer ending_;
  bool exiting_ = false;
  QTimer cool_down_view_;
  CommandQueue commands_queue_;
  std::unique_ptr<ProgramCommands> commands_;
  std::unique_ptr<ControlServer> control_;
  // Last: joined before the log and the window's toasts go.
  WorkerThreads recovery_{ThreadPurpose::recovery};
};

}  // namespace livekeep::shell
