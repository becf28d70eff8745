#include "cli/commands.h"

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>

#include "cli/cli_session.h"
#include "cli/run_view.h"
#include "notify/event_notices.h"
#include "notify/post_command.h"
#include "notify/webhook_sender.h"
#include "streamers/state_texts.h"
#include "os/progress_texts.h"
#include "platform_api/add_streamers.h"
#include "platform_api/platform_api.h"
#include "recording/health_log.h"
#include "recording/recovery.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr const char* kWindowTitle = "LiveKeep";
// How often the terminal's table is drawn again at most.
constexpr auto kRedrawInterval = std::chrono::milliseconds(500);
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
  add_media_times(rows, monitor.recordings());
  const int running = monitor.running_recordings();
  const std::string monitor_state =
      monitor.is_monitoring() ? "monitoring" : (running > 0 ? "stopping" : "stopped");
  std::vector<std::string> lines;
  lines.push_back(fit_columns(
      "LiveKeep  " + monitor_state + "  " + std::to_string(running) + " recording  (Ctrl-C stops)",
      width));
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

void print_settings(const RecordingSettings& settings, std::ostream& out) {
  auto megabytes = [](int value) { return value == 0 ? std::string("off") : std::to_string(value) + " MB"; };
  out << "save folder: " << gbk_to_utf8(settings.save_folder()) << "\n"
      << "definition:  " << gbk_to_utf8(settings.definition()) << "\n"
      << "free space:  at least " << settings.min_free_megabytes() << " MB\n"
      << "split:       "
      << (settings.split_minutes() == 0 ? std::string("off")
                                         : std::to_string(settings.split_minutes()) + " minutes")
      << ", " << megabytes(settings.split_megabytes()) << "\n";
  const std::string command = settings.post_command();
  out << "post command: " << (command.empty() ? "(none)" : gbk_to_utf8(command)) << "\n";
  const std::vector<WebhookSetting> hooks = settings.webhooks();
  out << "webhooks:    " << (hooks.empty() ? "(none)" : std::to_string(hooks.size())) << "\n";
  for (const WebhookSetting& hook : hooks) {
    out << "  " << gbk_to_utf8(hook.url) << "  ";
    if (hook.events.empty()) out << "every event";
    for (size_t i = 0; i < hook.events.size(); ++i) out << (i > 0 ? " " : "") << hook.events[i];
    out << "\n";
  }
}

// The settings of notify/: post-command, webhook-add, webhook-remove. False,
// with the reason on `err`, when there is nothing to change.
bool apply_notify_setting(const std::vector<std::string>& args, RecordingSettings& settings,
                          std::ostream& err) {
  const std::string& name = args.at(0);
  if (name == "post-command") {
    settings.set_post_command(utf8_to_gbk(args.at(1)));
    return true;
  }
  const std::string url = utf8_to_gbk(args.at(1));
  if (name == "webhook-add") {
    settings.put_webhook({url, std::vector<std::string>(args.begin() + 2, args.end())});
    return true;
  }
  if (settings.remove_webhook(url)) return true;
  err << "livekeep-cli: no webhook posts to " << args.at(1) << "\n";
  return false;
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

}  // namespace

int run_cli_command(const CliOptions& options, const os::HomeFolder& home, CliStreams io,
                    const RunEnvironment& run_environment) {
  const auto& args = options.arguments;
  switch (options.command) {
    case CliCommand::add:
      return command_add(args, home, io);
    case CliCommand::list:
      return command_list(home, io);
    case CliCommand::remove:
      return command_remove(std::stoi(args.at(0)), home, io);
    case CliCommand::set:
      return command_set(args, home, io);
    case CliCommand::run:
      return command_run(home, io, run_environment);
    case CliCommand::none:
      break;
  }
  io.err << kCliUsage;
  return 2;
}

int command_add(const std::vector<std::string>& links, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  TextLinkBox box(links_text(links, io.in));
  PlatformApi api(session.endpoints, session.settings);
  int unresolved = 0;
  bool saved = false;
  // Said only once config.json holds them: a streamer that was not saved is
  // gone at the next start.
  std::vector<std::string> added;
  add_streamers_from_box(
      api, {box, [&](const StreamerProfile& p) { return session.table.add(p); },
            [&] { saved = session.save(); },
            [&](std::string_view line, AddLineOutcome outcome, const StreamerProfile& p) {
              const std::string name = gbk_to_utf8(p.nickname + "(" + p.account + ")");
              switch (outcome) {
                case AddLineOutcome::added:
                  added.push_back(name);
                  break;
                case AddLineOutcome::already_listed:
                  io.out << "already in the list: " << name << "\n";
                  break;
                case AddLineOutcome::not_resolved:
                  ++unresolved;
                  io.out << "not resolved: " << gbk_to_utf8(line) << "\n";
                  break;
              }
              io.out << std::flush;
            }});
  for (const std::string& name : added) io.out << (saved ? "added: " : "not saved: ") << name << "\n";
  io.out << std::flush;
  return saved && unresolved == 0 ? 0 : 1;
}

int command_list(const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  session.load();
  session.report_unreadable_config();
  const int rows = session.table.row_count();
  io.out << "home folder: " << gbk_to_utf8(home.folder) << " (" << home.reason << ")\n";
  print_settings(session.settings, io.out);
  io.out << "streamers:   " << rows << "\n";
  const HealthLog health(home.folder);
  for (int row = 0; row < rows; ++row) {
    const std::string userid = session.table.get(row, StreamerField::userid);
    io.out << "  " << row + 1 << "  " << session.streamer_name(row) << "  userid "
           << gbk_to_utf8(userid) << "\n";
    if (const auto last = health.last_ended(userid)) io.out << "     last: " << last_record_text(*last) << "\n";
  }
  if (rows == 0) io.out << "  (none yet: livekeep-cli add LINK)\n";
  return 0;
}

int command_remove(int number, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  const int row = number - 1;
  if (row >= session.table.row_count()) {
    io.err << "livekeep-cli: there is no streamer " << number << "; the list has "
           << session.table.row_count() << "\n";
    return 1;
  }
  const std::string name = session.streamer_name(row);
  const RemoveResult result = session.table.remove(row);
  const bool saved = session.save();
  if (result != RemoveResult::removed) {
    session.toasts.show_toast(kToastError, result == RemoveResult::refused_recording
                                               ? kStopBeforeRemoving
                                               : kRecordingStillEnding);
    return 1;
  }
  // The reason is on the error stream already.
  if (!saved) return 1;
  io.out << "removed: " << name << "\n";
  return 0;
}

int command_set(const std::vector<std::string>& args, const os::HomeFolder& home, CliStreams io) {
  CliSession session(home, io.err);
  if (!session.claim_home()) return 1;
  session.load();
  const std::string& name = args.at(0);
  const std::string& value = args.at(1);
  if (name == "post-command" || name.starts_with("webhook-")) {
    if (!apply_notify_setting(args, session.settings, io.err)) return 1;
  } else if (name == "definition") {
    session.settings.set_definition(utf8_to_gbk(value));
  } else if (name == "min-free-megabytes") {
    session.settings.set_min_free_megabytes(setting_number(value).value_or(0));
  } else if (name == "split-minutes") {
    session.settings.set_split_minutes(setting_number(value).value_or(0));
  } else if (name == "split-megabytes") {
    session.settings.set_split_megabytes(setting_number(value).value_or(0));
  } else {
    const std::string folder = utf8_to_gbk(absolute_folder(value));
    if (!os::is_folder(folder) && !os::create_folders(folder)) {
      io.err << "livekeep-cli: cannot create the folder " << gbk_to_utf8(folder) << "\n";
      return 1;
    }
    session.settings.set_save_folder(folder);
  }
  if (!session.save()) return 1;
  print_settings(session.settings, io.out);
  return 0;
}

int command_run(const os::HomeFolder& home, CliStreams io, const RunEnvironment& environment) {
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
  alerts.tell(toasts);
  show();
  while (!environment.wait_for_stop(kRedrawInterval)) {
    alerts.tell(toasts);
    if (!environment.terminal || notices.take_changed()) show();
  }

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
