#include "cli/commands.h"

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "cli/cli_session.h"
#include "cli/run_view.h"
#include "events/event_stream.h"
#include "notify/event_notices.h"
#include "notify/post_command.h"
#include "notify/webhook_sender.h"
#include "os/progress_texts.h"
#include "recording/health_log.h"
#include "recording/recovery.h"
#include "service/control_socket.h"
#include "service/program_commands.h"
#include "service/status_server.h"
#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr const char* kWindowTitle = "LiveKeep";
// How often the terminal's table is drawn again at most.
constexpr auto kRedrawInterval = std::chrono::milliseconds(500);
// How soon a command from another process is taken up by the run loop.
constexpr auto kCommandPoll = std::chrono::milliseconds(50);
// A program that holds the home folder but is still starting gets this long
// to open its control socket.
constexpr auto kSocketWait = std::chrono::milliseconds(2000);
// How long a stop waits for the last events (the recordings' ends) to reach
// healthy webhooks.
constexpr auto kWebhookDrainLimit = std::chrono::seconds(3);

// The terminal has no monitor button; its state shows in the table's heading.
class NoSwitchView : public MonitorSwitchView {
 public:
  void set_monitor_caption(std::string_view) override {}
  void set_monitor_icons(MonitorIcons) override {}
  void set_tray_tip(std::string_view) override {}
};

std::string links_text(const std::vector<std::string>& links, std::istream& in) {
  if (!links.empty()) {
    std::string text;
    for (const std::string& link : links) text += utf8_to_gbk(link) + "\n";
    return text;
  }
  return utf8_to_gbk(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string absolute_folder(const std::string& utf8) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(utf8, error);
  return error ? utf8 : path.lexically_normal().string();
}

std::vector<std::string> screen_lines(const CliSession& session, const Monitor& monitor,
                                      const NoticeArea& notices, int width) {
  std::vector<RowTexts> rows;
  for (int row = 0; row < session.table.row_count(); ++row)
    rows.push_back(row_texts(session.table.row(row)));
  add_media_times(rows, monitor.running_recording_summaries());
  const int running = monitor.running_recordings();
  const std::string monitor_state =
      monitor.is_monitoring() ? "monitoring" : (running > 0 ? "stopping" : "stopped");
  std::vector<std::string> lines;
  lines.push_back(fit_columns(
      "LiveKeep  " + monitor_state + "  " + std::to_string(running) + " recording  (Ctrl-C stops)",
      width));
  if (const std::string cool = cool_down_text(monitor.cool_down()); !cool.empty())
    lines.push_back(fit_columns(cool, width));
  lines.push_back(fit_columns("save folder " + gbk_to_utf8(session.settings.recording_folder()) +
                                  "  definition " + gbk_to_utf8(session.settings.definition()),
                              width));
  lines.push_back("");
  for (std::string& line : table_lines(rows, width)) lines.push_back(std::move(line));
  const std::vector<std::string> latest = notices.notices();
  if (!latest.empty()) lines.push_back("");
  for (const std::string& notice : latest) lines.push_back(fit_columns(notice, width));
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// Alerts that no toast has told yet, as notices (the terminal's notice lines,
// or warning lines in a log).
class AlertNotices {
 public:
  explicit AlertNotices(const EventStream& events) : events_(events) {}
  void tell(Toasts& toasts) {
    for (const Event& event : events_.after(seen_)) {
      seen_ = event.sequence;
      if (event_kind::is_alert(event.kind) && !alert_has_own_toast(event.kind))
        toasts.show_toast(kToastWarning, event_notice(event));
    }
  }

 private:
  const EventStream& events_;
  std::uint64_t seen_ = 0;
};

ProgramCore core_of(CliSession& session, const os::HomeFolder& home, Monitor* monitor) {
  return {home,
          session.table,
          session.settings,
          session.endpoints,
          monitor,
          [&session](std::ostream& err) { return session.save_for(err); }};
}

// The request a command line makes of a running program. What depends on
// where the command was typed is settled here: a relative save folder, the
// links on standard input.
CommandRequest request_of(const CliOptions& options, std::istream& in) {
  CommandRequest request{command_name(options.command), options.arguments, {}};
  if (options.command == CliCommand::set && request.arguments.size() == 2 &&
      request.arguments[0] == "save-folder")
    request.arguments[1] = absolute_folder(request.arguments[1]);
  if (options.command == CliCommand::add && request.arguments.empty())
    request.input = std::string(std::istreambuf_iterator<char>(in), {});
  return request;
}

int print_reply(const CommandReply& reply, CliStreams io) {
  io.out << reply.out << std::flush;
  io.err << reply.err << std::flush;
  return reply.exit_code;
}

// Asks the program running on the home folder, if one does. Nothing when
// none runs there: the command then works on the files.
std::optional<int> ask_program_on(const os::HomeFolder& home, const CommandRequest& request,
                                  CliStreams io) {
  AskResult asked = ask_running_program(home.folder, request);
  if (asked.outcome == AskOutcome::nothing_running) {
    // Held, but no socket yet: a program still starting opens it shortly.
    // (Held by another command on the files, it never does.) Without a lock
    // file nothing ever held the folder, and a `list` makes none.
    const std::string lock_file = home.folder + "/" + std::string(os::kFolderLockFileName);
    if (!os::path_exists(lock_file) || os::ProcessLock::try_acquire_folder(home.folder).status() !=
                                           os::ProcessLock::Status::held_elsewhere)
      return std::nullopt;
    asked = ask_running_program(home.folder, request, kSocketWait);
  }
  switch (asked.outcome) {
    case AskOutcome::answered:
      return print_reply(asked.reply, io);
    case AskOutcome::failed:
      io.err << "livekeep-cli: " << asked.error << "\n";
      return 1;
    case AskOutcome::nothing_running:
      break;
  }
  return std::nullopt;
}

// What a running `run` offers other processes: the control socket, the
// status API when asked for, and the commands both run on the run loop.
class RunServices {
 public:
  RunServices(CliSession& session, const os::HomeFolder& home, Monitor& monitor,
              const HealthLog& health, EventStream& events)
      : commands_(core_of(session, home, &monitor), queue_),
        control_([this](const CommandRequest& request, const std::function<bool()>& abort) {
          return commands_.run(request, abort);
        }),
        status_({session.table, monitor, health, events}, commands_) {}
  ~RunServices() { stop(); }

  // Opens the control socket; a failure leaves `run` working without it.
  void open_control_socket(const std::string& home, Toasts& toasts) {
    std::string error;
    if (control_.start(home, &error)) return;
    const std::string notice = "other livekeep-cli commands cannot reach this program: " + error;
    toasts.show_toast(kToastWarning, utf8_to_gbk(notice));
  }
  // False, with the reason on `err`, when the API cannot be served.
  bool serve_status(const std::string& listen, const std::string& api_key, std::ostream& err) {
    if (listen.empty()) return true;
    std::string error;
    const auto address = parse_listen_address(listen, &error);
    if (address && status_.start(*address, api_key, &error) == StatusStart::started) return true;
    err << "livekeep-cli: " << error << "\n";
    return false;
  }
  int status_port() const { return status_.port(); }
  // Runs the commands other processes asked for; on the run loop.
  void run_queued_commands() { queue_.drain(); }
  // No command is taken from here on; those waiting hear that the program ends.
  void stop() {
    queue_.close();
    control_.stop();
    status_.stop();
  }

 private:
  CommandQueue queue_;
  ProgramCommands commands_;
  ControlServer control_;
  StatusServer status_;
};

}  // namespace

int run_cli_command(const CliOptions& options, const os::HomeFolder& home, CliStreams io,
                    const RunEnvironment& run_environment) {
  const auto& args = options.arguments;
  if (options.command == CliCommand::none) {
    io.err << kCliUsage;
    return 2;
  }
  if (options.command == CliCommand::run)
    return command_run(home, io, run_environment, options.listen);

  const CommandRequest request = request_of(options, io.in);
  if (const auto answered = ask_program_on(home, request, io)) return *answered;
  switch (options.command) {
    case CliCommand::add: {
      std::istringstream input(request.input);
      return command_add(args, home, {input, io.out, io.err});
    }
    case CliCommand::list:
      return command_list(home, io);
    case CliCommand::remove:
      return command_remove(std::stoi(args.at(0)), home, io);
    case CliCommand::set:
      return command_set(request.arguments, home, io);
    case CliCommand::stop:
    case CliCommand::record:
      io.err << "livekeep-cli: no LiveKeep program is running on the home folder "
             << gbk_to_utf8(home.folder)
             << "; stop and record act on a running livekeep-cli run or window\n";
      return 1;
    case CliCommand::run:
    case CliCommand::none:
      break;
  }
  return 2;
}

int command_add(const std::vector<std::string>& links, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  ProgramCore core = core_of(session, home, nullptr);
  return add_streamers(core, links_text(links, io.in), io.out, io.err);
}

int command_list(const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  session.load();
  session.report_unreadable_config();
  return list_streamers(core_of(session, home, nullptr), io.out, io.err);
}

int command_remove(int number, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  ProgramCore core = core_of(session, home, nullptr);
  return remove_streamer(core, number, io.out, io.err);
}

int command_set(const std::vector<std::string>& args, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  ProgramCore core = core_of(session, home, nullptr);
  return set_setting(core, args, io.out, io.err);
}

int command_run(const os::HomeFolder& home, CliStreams io, const RunEnvironment& environment,
                const std::string& listen) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  session.report_unreadable_config();

  // On a terminal notices join the table; in a log they are lines on the
  // error stream, like every other command's.
  NoticeArea notices;
  ChangeLog changes(session.table);
  Toasts& toasts = environment.terminal ? static_cast<Toasts&>(notices) : session.toasts;
  // Recordings a kill or a power cut left unfinished are made whole before
  // anything new is recorded.
  HealthLog health(home.folder);
  recover_and_tell(health, toasts, &session.events);
  // Both follow the events from the first (the repairs above included) and
  // read the settings at each event, so a change applies at once.
  WebhookSender webhooks(
      session.events, [&session] { return session.settings.webhooks(); },
      [&toasts](const WebhookFailure& failure) {
        toasts.show_toast(kToastWarning, webhook_failure_notice(failure));
      });
  PostCommandRunner post_commands(
      session.events, [&session] { return gbk_to_utf8(session.settings.post_command()); }, &health,
      [&toasts](const ClosedPart& part, const CommandOutcome& outcome) {
        toasts.show_toast(outcome.succeeded() ? kToastNormal : kToastWarning,
                          post_command_notice(part, outcome));
      });
  if (!webhooks.running() || !post_commands.running())
    toasts.show_toast(kToastWarning,
                      utf8_to_gbk("无法启动 webhook 或录制后命令的线程，它们本次不运行"));
  AlertNotices alerts(session.events);
  NoSwitchView no_switch;
  Monitor monitor(session.table, session.settings, session.endpoints,
                  {toasts, &no_switch, kWindowTitle, &session.events}, environment.timing, &health);
  RunServices services(session, home, monitor, health, session.events);
  if (!services.serve_status(listen, session.api_key, io.err)) return 1;
  StreamerTableObserver& observer = environment.terminal
                                        ? static_cast<StreamerTableObserver&>(notices)
                                        : static_cast<StreamerTableObserver&>(changes);
  session.table.add_observer(&observer);

  monitor.toggle_monitor();
  if (!monitor.is_monitoring()) {
    session.table.remove_observer(&observer);
    if (environment.terminal) session.toasts.show_toast(kToastError, kAddStreamersFirst);
    io.err << "livekeep-cli: nothing to monitor; add streamers with: livekeep-cli add LINK\n";
    return 1;
  }
  services.open_control_socket(home.folder, toasts);

  TerminalScreen screen(io.out);
  auto show = [&] {
    if (environment.terminal) {
      screen.draw(screen_lines(session, monitor, notices, environment.width()));
    } else {
      changes.write_to(io.out);
    }
  };
  if (!environment.terminal) {
    io.out << timestamp_now() << "  monitoring " << session.table.row_count()
           << " streamers; recordings go to " << gbk_to_utf8(session.settings.recording_folder())
           << std::endl;
  }
  if (!listen.empty()) {
    ListenAddress served = parse_listen_address(listen).value_or(ListenAddress{});
    served.port = services.status_port();
    io.out << timestamp_now() << "  status page and API on http://" << served.text() << "/"
           << std::endl;
  }
  alerts.tell(toasts);
  show();
  auto last_show = std::chrono::steady_clock::now();
  while (!environment.wait_for_stop(kCommandPoll)) {
    services.run_queued_commands();
    alerts.tell(toasts);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_show < kRedrawInterval) continue;
    // The cool-down's time left counts down in the heading.
    if (!environment.terminal || notices.take_changed() || monitor.cool_down().active) show();
    last_show = now;
  }

  services.stop();
  monitor.toggle_monitor();
  show();
  monitor.wait_for_recorders();
  alerts.tell(toasts);
  show();
  webhooks.wait_until_sent(kWebhookDrainLimit);
  session.table.remove_observer(&observer);
  if (environment.terminal) screen.finish();
  print_run_summary(monitor.recordings(), io.out);
  io.out << "Recordings are in " << gbk_to_utf8(session.settings.recording_folder()) << "\n"
         << std::flush;
  return 0;
}

}  // namespace livekeep
