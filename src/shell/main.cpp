// livekeep: the desktop window.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <memory>

#include "os/home_folder.h"
#include "os/os.h"
#include "shell/qt_text.h"
#include "shell/shell_app.h"
#include "shell/single_instance.h"

namespace {

using livekeep::shell::ui_text;

// A relative --home is resolved against the current working directory before it is converted by
// gbk_text and handed on.
livekeep::os::HomeFolder home_folder(const QCommandLineParser& parser) {
  if (!parser.isSet("home")) return livekeep::os::find_home_folder({});
  return livekeep::os::find_home_folder(
      livekeep::shell::gbk_text(QDir(parser.value("home")).absolutePath()));
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C in a terminal, SIGTERM from a session and a hang-up end the program the way
  // the tray's exit does, so every recording writes its end state first.
  const int stop_signals = livekeep::os::stop_signal_descriptor();
  QApplication app(argc, argv);
  QApplication::setApplicationName("livekeep");
  QApplication::setApplicationVersion(LIVEKEEP_VERSION);
  QApplication::setDesktopFileName("livekeep");
  // The program ends through ShellApp::ended alone (the tray's exit, closing
  // without a tray, a stop signal), once the recordings have ended.
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "LiveKeep records the live broadcasts of the streamers you add.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({"home",
                    "The folder holding config.json and endpoints.json (default: the "
                    "program's folder when it holds config.json or a file named portable, "
                    "else $XDG_CONFIG_HOME/livekeep, recordings in ~/Videos/LiveKeep).",
                    "DIR"});
  parser.addOption({"monitor", "Switch monitoring on at start when the list has streamers."});
  // process() handles --help and --version itself and ends the program there.
  parser.process(app);

  // An empty guard ends the process with status 0 before the home folder is looked at; the
  // callback is what tells the user.
  const auto instance = livekeep::shell::guard_single_instance(livekeep::shell::kInstanceName, [] {
    QMessageBox::information(nullptr, ui_text("友情提醒:"), ui_text("该程序已经在运行中..."));
  });
  if (!instance) return 0;

  const livekeep::os::HomeFolder found = home_folder(parser);
  const std::string& home = found.folder;
  // Fails when no folder was found, or when it is missing and cannot be created; creation is
  // attempted only for a folder that does not exist yet.
  if (home.empty() || (!livekeep::os::is_folder(home) && !livekeep::os::create_folders(home))) {
    QMessageBox::critical(nullptr, ui_text("友情提醒:"),
                          ui_text("无法使用主目录：%1").arg(livekeep::shell::qt_text(home)));
    return 1;
  }
  // livekeep-cli on the same folder would record every broadcast twice.
  const auto home_lock = livekeep::os::ProcessLock::try_acquire_folder(home);
  // Only held_elsewhere stops start-up; any other lock status lets the window run.
  if (home_lock.status() == livekeep::os::ProcessLock::Status::held_elsewhere) {
    // A holder pid of 0 or less is unknown, so the message then names no process.
    const QString holder = home_lock.holder_pid() > 0
                               ? ui_text("（进程号 %1）").arg(home_lock.holder_pid())
                               : QString();
    QMessageBox::warning(nullptr, ui_text("友情提醒:"),
                         ui_text("另一个 LiveKeep 进程%1正在使用 %2，请先结束它。")
                             .arg(holder, livekeep::shell::qt_text(home)));
    return 1;
  }

  livekeep::shell::ShellOptions options;
  options.home = home;
  options.default_save_folder = found.default_save_folder;
  // Decided once, here, before the shell is built.
  options.use_tray = QSystemTrayIcon::isSystemTrayAvailable();
  options.monitor_at_start = parser.isSet("monitor");
  options.control_socket = true;  // this process holds the home's lock
  options.home_reason = found.reason;
  livekeep::shell::ShellApp shell(options);
  // Quitting waits for ShellApp::ended, not for the last window to close, as set above.
  QObject::connect(&shell, &livekeep::shell::ShellApp::ended, &app, &QApplication::quit);
  std::unique_ptr<QSocketNotifier> stop_notifier;
  // A negative descriptor means no stop-signal descriptor was made, and no notifier is installed.
  if (stop_signals >= 0) {
    stop_notifier = std::make_unique<QSocketNotifier>(stop_signals, QSocketNotifier::Read);
    QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, &shell, [&] {
      signalfd_siginfo info;
      // Drains every queued signal record so the notifier does not fire again for the same ones. A
      // short or failed read ends the loop.
      while (read(stop_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      // Ends the way the tray's exit does; the event loop quits later, when ShellApp emits ended.
      shell.exit_program();
    });
  }
  // Started only after ended and the signal notifier are connected.
  shell.start();
  // Runs until ended triggers quit, and its result becomes the process's exit status.
  return QApplication::exec();
}
