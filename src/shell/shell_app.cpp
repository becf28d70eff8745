/*
 * Builds the desktop program around its main window and runs it until it ends. The constructor
 * wires the window, the monitor, the update service, the certificate warnings, the tray-message
 * hook and two timers. start() then loads config.json, starts the event followers, repairs
 * unfinished recordings, starts the health-record reader, the trimmer and the control socket, and
 * finally shows the window. Commands from livekeep-cli reach this thread through commands_queue_,
 * whose wakeup drains it with a queued call. Ending goes through exit_program(): it silences
 * toasts, hides the window, closes the socket and switches monitoring off, and the ending_ timer
 * emits ended() once no recording is still running.
 */
#include "shell/shell_app.h"

#include <QIcon>
#include <QMetaObject>

#include "http/tls.h"
#include "notify/event_notices.h"
#include "os/os.h"
#include "recording/recovery.h"
#include "streamers/toasts.h"
#include "shell/qt_text.h"
#include "shell/streamer_list_model.h"
#include "shell/toast_overlay.h"
#include "streamers/toasts.h"

namespace livekeep::shell {

ShellApp::ShellApp(ShellOptions options)
    : options_(std::move(options)),
      config_(options_.home),
      endpoints_(load_endpoints(options_.home)),
      health_log_(options_.home) {
  // Set in the constructor, before the monitor and the update service below are made.
  set_extra_ca_file(endpoints_.endpoints.ca_file);
  window_ = std::make_unique<MainWindow>(
      MainWindow::Core{table_, settings_, config_, endpoints_.endpoints, &events_});
  // The monitor's front end takes the window's toasts and the window itself, so window_ must
  // already exist here.
  monitor_ = std::make_unique<Monitor>(
      table_, settings_, endpoints_.endpoints,
      MonitorFrontEnd{window_->toasts(), window_.get(), kWindowTitle, &events_}, options_.timing,
      &health_log_);
  // The window learns of the monitor only now, because the monitor needed the window first.
  window_->attach_monitor(monitor_.get());
  // The notice comes in GBK: the toast shows it as it is, while the published event carries a
  // UTF-8 copy.
  certificate_warnings_ =
      std::make_unique<CertificateFailureReporter>([this](std::string_view notice) {
        window_->toasts().show_toast(kToastWarning, notice);
        events_.publish(event_kind::kAlertCertificate, {}, gbk_to_utf8(notice));
      });
  // tray_ is checked at each call, because the tray is built later in start(), and only when
  // use_tray is set.
  tray_message_ = [this](const QString& title, const QString& message, bool warning) {
    if (tray_)
      tray_->showMessage(title, message,
                         warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
  };
  health_records_ = std::make_unique<HealthRecords>(health_log_, options_.health_poll_interval);
  updates_ =
      std::make_unique<UpdateService>(endpoints_.endpoints.update, LIVEKEEP_VERSION,
                                      [this](const UpdateOffer& offer) { offer_update(offer); });
  // Every addition of streamers starts an update check; if the thread cannot start, the program
  // only warns.
  connect(window_.get(), &MainWindow::streamers_added, this, [this] {
    if (!updates_->check_for_update()) warn("无法启动更新检查线程，本次未检查新版本");
  });
  connect(window_.get(), &MainWindow::exit_requested, this, &ShellApp::exit_program);
  update_prompt_ = [this](const UpdateOffer& offer) {
    const auto box = make_update_box(offer, window_.get());
    box->exec();
    // Only a click on the box's first button counts as yes; closing the box in any other way
    // declines.
    return box->clickedButton() == box->buttons().value(0);
  };
  window_->set_tray_available(options_.use_tray);
  settings_.set_view(window_.get());
  // The cool-down's time left counts down in the window.
  cool_down_view_.setInterval(1000);
  connect(&cool_down_view_, &QTimer::timeout, this,
          [this] { window_->show_cool_down(monitor_->cool_down()); });
  // This 50 ms poll runs only after exit_program() has started it.
  ending_.setInterval(50);
  connect(&ending_, &QTimer::timeout, this, [this] {
    // While a recording still runs, this tick waits for the next one. The first tick that finds
    // none stops the timer, hides the tray icon and emits ended().
    if (monitor_->running_recordings() > 0) return;
    ending_.stop();
    if (tray_) tray_->hide();
    emit ended();
  });
}

ShellApp::~ShellApp() {
  // The window drops its pointer before the records it points to are destroyed.
  window_->set_health_records(nullptr);
  health_records_.reset();
  // The socket closes before the monitor goes, because livekeep-cli commands act on the monitor.
  close_control_socket();
  certificate_warnings_.reset();
  updates_.reset();
  // The settings stop pointing at the window before the window's own member is destroyed.
  settings_.set_view(nullptr);
  monitor_.reset();  // switches off quietly and waits for the recorders
  notifier_.reset();
  post_commands_.reset();  // a command still running is ended
  webhooks_.reset();
}

void ShellApp::start() {
  if (options_.use_tray) build_tray();
  settings_.apply_setting_defaults(options_.home, options_.default_save_folder);
  window_->set_version_text(LIVEKEEP_VERSION);
  // Each stored profile goes through table_.add, and sync_now() then shows the loaded rows at
  // once.
  const ConfigLoad loaded =
      config_.load_config(settings_, [this](const StreamerProfile& p) { return table_.add(p); });
  window_->model().sync_now();
  report_config_load(loaded);
  // setChecked does not fire triggered, so syncing the mark here saves nothing.
  if (live_notices_action_ != nullptr) live_notices_action_->setChecked(settings_.notify_live());
  start_event_followers();
  // Without the platform's hosts every streamer would read "not live".
  if (const std::string notice = endpoints_notice(endpoints_); !notice.empty())
    window_->toasts().show_toast(kToastWarning, notice);
  // Without CA certificates no real host can be verified: every call would fail.
  if (options_.ca_store_notice) {
    if (const std::string notice = options_.ca_store_notice(); !notice.empty())
      window_->toasts().show_toast(kToastWarning, notice);
  }
  start_recovery();
  // The window gets the records only when their reader thread has started; otherwise the list
  // shows no last recording.
  if (health_records_->start()) {
    window_->set_health_records(health_records_.get());
  } else {
    warn("无法启动录制记录读取线程，列表中不显示上次录制");
  }
  trimmer_ = std::make_unique<MemoryTrimmer>();
  if (!trimmer_->running()) warn("无法启动内存整理线程，程序照常运行");
  if (options_.control_socket) open_control_socket();
  cool_down_view_.start();
  window_->move(50, 50);
  window_->show();
  // Monitoring starts at launch only when there is at least one streamer in the table.
  if (options_.monitor_at_start && table_.row_count() > 0) window_->start_monitor_when_ready();
  if (!updates_->start_remote_settings()) warn("无法启动更新检查线程，本次未读取远程设置");
}

void ShellApp::report_config_load(const ConfigLoad& loaded) {
  // An empty list after a start must not look like a list the user emptied.
  if (const std::string failure = config_read_failure_text(loaded); !failure.empty()) {
    window_->toasts().show_toast(kToastWarning, failure);
  } else if (loaded.unreadable) {
    warn("config.json 无法读取，下次保存时将先另存为 config.json.bak");
  }
  if (const std::string duplicates = duplicate_rows_notice(loaded); !duplicates.empty())
    window_->toasts().show_toast(kToastWarning, duplicates);
}

void ShellApp::start_recovery() {
  // Without a log no recording can have been left unfinished, and the
  // switch is free at once.
  if (!os::path_exists(health_log_.path()) && !os::path_exists(health_log_.previous_path())) return;
  // Monitoring stays held from here until finish_recovery() releases it.
  window_->hold_monitor();
  // The job ignores its stop token and finishes the whole repair. It then queues finish_recovery()
  // onto this object's thread, so the release happens on the window's thread.
  const bool started = recovery_.start([this](std::stop_token) {
    // Not stopped half-way: a file cut back must get its end line.
    recover_and_tell(health_log_, window_->toasts());
    QMetaObject::invokeMethod(this, &ShellApp::finish_recovery, Qt::QueuedConnection);
  });
  // If the thread could not start, the same repair runs here on the calling thread before start()
  // goes on.
  if (started) return;
  // Slower, with the window waiting, but never skipped.
  recover_and_tell(health_log_, window_->toasts());
  finish_recovery();
}

void ShellApp::finish_recovery() {
  // Once the program is ending, a switch-on asked for meanwhile is dropped.
  if (!exiting_) window_->release_monitor();
}

void ShellApp::start_event_followers() {
  // The lambdas below capture toasts by reference. Each follower is reset in the destructor before
  // the window goes.
  Toasts& toasts = window_->toasts();
  webhooks_ = std::make_unique<WebhookSender>(
      events_, [this] { return settings_.webhooks(); },
      [&toasts](const WebhookFailure& failure) {
        toasts.show_toast(kToastWarning, webhook_failure_notice(failure));
      });
  post_commands_ = std::make_unique<PostCommandRunner>(
      events_, [this] { return gbk_to_utf8(settings_.post_command()); }, &health_log_,
      [&toasts](const ClosedPart& part, const CommandOutcome& outcome) {
        toasts.show_toast(outcome.succeeded() ? kToastNormal : kToastWarning,
                          post_command_notice(part, outcome));
      });
  // A thread that cannot start costs only this warning; the rest of the program runs on.
  if (!webhooks_->running() || !post_commands_->running())
    warn("无法启动 webhook 或录制后命令的线程，它们本次不运行");
  EventNotifier::TrayMessage tray;
  // Without a tray the message stays empty. With one, it forwards through tray_message_ at each
  // call, so a later set_tray_message() still takes effect.
  if (options_.use_tray) {
    tray = [this](const QString& title, const QString& message, bool warning) {
      if (tray_message_) tray_message_(title, message, warning);
    };
  }
  notifier_ = std::make_unique<EventNotifier>(events_, settings_, toasts, std::move(tray));
}

void ShellApp::open_control_socket() {
  const os::HomeFolder home{options_.home, options_.default_save_folder, os::HomeRule::named,
                            options_.home_reason};
  // The wakeup may come from another thread; the queued call makes drain() run on this object's
  // thread.
  commands_queue_.set_wakeup([this] {
    QMetaObject::invokeMethod(
        this, [this] { commands_queue_.drain(); }, Qt::QueuedConnection);
  });
  commands_ = std::make_unique<ProgramCommands>(
      ProgramCore{home, table_, settings_, endpoints_.endpoints, monitor_.get(),
                  [this](std::ostream& err) {
                    const bool written = window_->save_config();
                    if (!written) err << "livekeep-cli: not saved: cannot write config.json\n";
                    return written;
                  }},
      commands_queue_);
  control_ = std::make_unique<ControlServer>(
      [this](const CommandRequest& request, const std::function<bool()>& should_abort) {
        return commands_->run(request, should_abort);
      });
  std::string error;
  // If the socket cannot start, it is dropped and the error goes into a toast; the window program
  // still runs without it.
  if (!control_->start(options_.home, &error)) {
    control_.reset();
    window_->toasts().show_toast(
        kToastWarning,
        gbk_text(ui_text("livekeep-cli 命令无法连接本程序：") + QString::fromStdString(error)));
  }
}

void ShellApp::close_control_socket() {
  // Waiting commands hear that the program ends before the socket closes,
  // so none of them waits for this thread.
  commands_queue_.close();
  if (control_) control_->stop();
}

void ShellApp::warn(const char* utf8_message) {
  // The message arrives as UTF-8 and is turned into the GBK text that toasts take.
  window_->toasts().show_toast(kToastWarning, gbk_text(ui_text(utf8_message)));
}

void ShellApp::build_tray() {
  tray_menu_.setFont(window_->font());
  tray_menu_.addAction(ui_text("显示主界面"), this, [this] {
    window_->show();
    window_->raise();
  });
  tray_menu_.addAction(ui_text("录制设置"), this, [this] {
    restore_window();
    window_->edit_recording_settings();
  });
  live_notices_action_ = tray_menu_.addAction(qt_text(kLiveNoticeTitle));
  live_notices_action_->setCheckable(true);
  live_notices_action_->setChecked(settings_.notify_live());
  // Only the user's click: setting the mark from config.json saves nothing.
  connect(live_notices_action_, &QAction::triggered, this, [this](bool on) {
    settings_.set_notify_live(on);
    window_->save_config();
  });
  tray_menu_.addSeparator();
  tray_menu_.addAction(ui_text("退出程序"), this, &ShellApp::exit_program);
  // The icon starts idle; icons_changed(true) switches it to the monitoring icon.
  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(":/livekeep/tray-idle.svg"));
  tray_->setToolTip(kWindowTitle);
  tray_->setContextMenu(&tray_menu_);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, &ShellApp::tray_activated);
  connect(window_.get(), &MainWindow::icons_changed, this, [this](bool on) {
    tray_->setIcon(QIcon(on ? ":/livekeep/tray-monitoring.svg" : ":/livekeep/tray-idle.svg"));
  });
  connect(window_.get(), &MainWindow::tray_tip_changed, tray_.get(),
          [this](const QString& tip) { tray_->setToolTip(tip); });
  tray_->show();
}

void ShellApp::tray_activated(QSystemTrayIcon::ActivationReason reason) {
  // A single click or a double click restores the window; other activations, such as the context
  // click, are left to the menu.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
    restore_window();
}

void ShellApp::restore_window() {
  // showNormal() also brings back a minimized window.
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void ShellApp::offer_update(const UpdateOffer& offer) {
  // With no prompt set, or when the user declines, nothing happens.
  if (!update_prompt_ || !update_prompt_(offer)) return;
  window_->desktop().open_web_page(qt_text(offer.download_url));
  // Leaving through exit_program() means every recording is ended before the program quits.
  exit_program();
}

void ShellApp::exit_program() {
  // The window goes for good: a toast from here on (the monitor's own "stopped"
  // among them) would float over nothing.
  exiting_ = true;
  window_->toast_overlay().set_silent(true);
  window_->hide();
  close_control_socket();
  // The window's thread stays free while the recorders end; the loop ends
  // once every recording has written its end state.
  if (monitor_->is_monitoring()) monitor_->toggle_monitor();
  ending_.start();
}

}  // namespace livekeep::shell
