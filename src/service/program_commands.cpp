/*
 * Validates and runs the control commands (add, list, remove, stop, record, set) against a
 * ProgramCore, writing UTF-8 text to out and err streams and returning an exit status: 0 success,
 * 1 failure, 2 a refused request. ProgramCommands::run first checks the request with
 * command_request_error. It runs add directly on the calling thread with the abort check. It hands
 * every other command to CommandQueue, which runs it wherever drain is called while the asking
 * thread waits. Text crosses between UTF-8 on the wire and GBK in the table, settings and home
 * folder.
 */
#include "service/program_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>

#include "events/event_stream.h"
#include "notify/post_command.h"
#include "os/os.h"
#include "os/progress_texts.h"
#include "platform_api/add_streamers.h"
#include "platform_api/platform_api.h"
#include "streamers/state_texts.h"
#include "streamers/toasts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// The settings whose value setting_number must accept.
bool is_number_setting(const std::string& name) {
  return name == "min-free-megabytes" || name == "split-minutes" || name == "split-megabytes";
}

// Compared after conversion to GBK, since the four definition constants are GBK text.
bool is_definition_name(const std::string& utf8) {
  const std::string gbk = utf8_to_gbk(utf8);
  return gbk == kDefinitionBluRay || gbk == kDefinitionSuperHigh || gbk == kDefinitionHigh ||
         gbk == kDefinitionStandard;
}

// At most 9 digits, so std::stoi cannot overflow (999,999,999 fits an int). The > 0 test rejects
// "0" and "000".
bool is_row_number(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(text) > 0;
}

bool takes_row_number(const std::string& command) {
  return command == "remove" || command == "stop" || command == "record";
}

// Comma-joined names from event_kind::kAll, for the unknown-kind error.
std::string known_kinds() {
  std::string kinds;
  for (std::string_view kind : event_kind::kAll)
    kinds += (kinds.empty() ? "" : ", ") + std::string(kind);
  return kinds;
}

bool is_notify_setting(const std::string& name) {
  return name == "webhook-add" || name == "webhook-remove" || name == "post-command";
}

// set webhook-add URL [KIND...], webhook-remove URL, post-command CMD.
std::string notify_arguments_error(const std::vector<std::string>& args) {
  const std::string& name = args[0];
  if (name == "webhook-add") {
    if (args.size() < 2 || !is_web_address(args[1]))
      return "webhook-add needs an http:// or https:// address";
    for (size_t i = 2; i < args.size(); ++i) {
      if (!event_kind::is_known(args[i]))
        return "unknown event kind: " + args[i] + " (kinds: " + known_kinds() + ")";
    }
    return {};
  }
  if (name == "webhook-remove") {
    if (args.size() == 2 && !args[1].empty()) return {};
    return "webhook-remove needs the address to remove";
  }
  // post-command needs exactly one argument that split_command_line accepts; with one argument the
  // only error left is the unclosed quote.
  if (args.size() == 2 && split_command_line(args[1])) return {};
  return args.size() == 2 ? "post-command has an unclosed quote"
                          : "post-command needs the command as one argument (\"\" clears it)";
}

// An empty string means the arguments are valid. The notify settings are checked first, then the
// one-value settings; what remains picks the most specific message. ProgramCommands::run passes
// save_folder_absolute as true, requiring a leading '/'.
std::string set_arguments_error(const std::vector<std::string>& args, bool save_folder_absolute) {
  if (!args.empty() && is_notify_setting(args[0])) return notify_arguments_error(args);
  if (args.size() == 2 && args[0] == "save-folder" && !args[1].empty()) {
    if (save_folder_absolute && args[1].front() != '/')
      return "the save folder must be given as an absolute path";
    return {};
  }
  if (args.size() == 2 && args[0] == "definition" && is_definition_name(args[1])) return {};
  if (args.size() == 2 && is_number_setting(args[0]) && setting_number(args[1])) return {};
  if (!args.empty() && args[0] == "definition")
    return "the definition is one of 蓝光, 超清, 高清, 标清";
  if (!args.empty() && is_number_setting(args[0]))
    return args[0] + " takes a whole number of at least 0 (0 is off)";
  return "set needs save-folder DIR, definition NAME, min-free-megabytes N, split-minutes N, "
         "split-megabytes N, post-command CMD, webhook-add URL [KIND...] or webhook-remove URL";
}

// A toast's GBK kind and message, written as "[kind] message" on the error stream.
void tell_toast(std::ostream& err, std::string_view kind, std::string_view message) {
  err << "[" << gbk_to_utf8(kind) << "] " << gbk_to_utf8(message) << "\n";
}

// "nickname(account)" from the table, converted to UTF-8.
std::string streamer_name(const StreamerTable& table, int row) {
  return gbk_to_utf8(table.get(row, StreamerField::nickname) + "(" +
                     table.get(row, StreamerField::account) + ")");
}

// The row for a number as `list` shows it; says why not when there is none.
std::optional<int> row_of(const StreamerTable& table, int number, std::ostream& err) {
  const int row = number - 1;
  if (row >= 0 && row < table.row_count()) return row;
  err << "livekeep-cli: there is no streamer " << number << "; the list has " << table.row_count()
      << "\n";
  return std::nullopt;
}

std::string home_text(const os::HomeFolder& home) {
  return gbk_to_utf8(home.folder);
}

// A null monitor means this core is not a running program. It returns true after printing why stop
// and record cannot act.
bool say_nothing_runs(const ProgramCore& core, std::ostream& err) {
  if (core.monitor != nullptr) return false;
  err << "livekeep-cli: no LiveKeep program is running on the home folder " << home_text(core.home)
      << "; stop and record act on a running livekeep-cli run or window\n";
  return true;
}

// The running program's state, for `list` asked of it.
void print_program_state(const Monitor& monitor, std::ostream& out) {
  out << "running:     pid " << ::getpid() << ", "
      << (monitor.is_monitoring() ? "monitoring" : "monitoring off") << ", "
      << monitor.running_recordings() << " recording\n";
  const CoolDown cool = monitor.cool_down();
  if (!cool.active) return;
  out << "cool-down:   "
      << (cool.http_status != 0
              ? "the platform refused a query (HTTP " + std::to_string(cool.http_status) + ")"
              : std::string("queries failed in a row"))
      << "; "
      << (cool.left.count() > 0 ? "queries resume in " + media_time_text(cool.left.count())
                                : std::string("checking again"))
      << "\n";
}

// What a row shows now in a running program: live state, recording state,
// size and the running recording's media time.
std::string row_now_text(const Streamer& row, const std::vector<RecordingJob::Summary>& running,
                         int index) {
  std::string text;
  auto add = [&text](const std::string& gbk) {
    if (gbk.empty()) return;
    if (!text.empty()) text += "  ";
    text += gbk_to_utf8(gbk);
  };
  add(row[StreamerField::live_state]);
  add(row[StreamerField::record_state]);
  add(row[StreamerField::recorded_size]);
  for (const RecordingJob::Summary& r : running) {
    if (r.row == index && r.end_state.empty()) text += "  " + media_time_text(r.media_ms);
  }
  return text.empty() ? gbk_to_utf8(kNotYetMonitored) : text;
}

}  // namespace

bool is_local_only_setting(std::string_view name) {
  return name == "post-command";
}

// Digits only, no sign, at most 9 of them and at most 100,000,000. "0" gives 0 (off), and
// "100000001" is refused.
std::optional<int> setting_number(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 100'000'000) return std::nullopt;
  return value;
}

// An empty string means the request may run. add takes any arguments, list none, and remove, stop
// and record exactly one row number.
std::string command_request_error(const CommandRequest& request, bool save_folder_absolute) {
  const std::string& command = request.command;
  const auto& args = request.arguments;
  if (command == "add") return {};
  if (command == "list")
    return args.empty() ? std::string() : "unexpected argument: " + args.front();
  if (takes_row_number(command)) {
    if (args.size() == 1 && is_row_number(args[0])) return {};
    return command + " needs one streamer number, as list shows it";
  }
  if (command == "set") return set_arguments_error(args, save_folder_absolute);
  return command.empty() ? "a command is needed" : "unknown command: " + command;
}

// Negative times count as 0, and milliseconds are truncated. 3,725,000 ms is 3725 s and gives
// "1:02:05"; 65,000 ms gives "1:05", with minutes unpadded below an hour.
std::string media_time_text(std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// The time text is cut to 16 characters and the character at index 10 is set to a space, so a form
// like "YYYY-MM-DDTHH:MM" reads with a space between date and time. End state, reason, gap count
// and cut bytes are appended only when present.
std::string last_record_text(const RecordingHealth& h) {
  std::string text = iso_local_time(h.started_unix_ms).substr(0, 16);
  if (!text.empty()) text[10] = ' ';
  text += "  " + gbk_to_utf8(h.path) + "  " + gbk_to_utf8(byte_size_text(h.bytes)) + "  " +
          media_time_text(static_cast<std::int64_t>(h.media_seconds() * 1000));
  if (!h.end_state.empty()) text += "  " + gbk_to_utf8(h.end_state);
  if (!h.reason.empty()) text += " (" + h.reason + ")";
  if (!h.gaps.empty()) text += ", " + std::to_string(h.gaps.size()) + " gaps";
  if (h.bytes_cut > 0) text += ", " + std::to_string(h.bytes_cut) + " bytes cut";
  return text;
}

// Zero shows as "off" for both split limits, while the free-space minimum is printed as a number
// even when 0.
void print_settings(const RecordingSettings& settings, std::ostream& out) {
  auto megabytes = [](int value) {
    return value == 0 ? std::string("off") : std::to_string(value) + " MB";
  };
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

// The error stream is not used. Program state and "now" lines appear only when the core has a
// monitor.
int list_streamers(const ProgramCore& core, std::ostream& out, std::ostream&) {
  out << "home folder: " << home_text(core.home) << " (" << core.home.reason << ")\n";
  std::vector<RecordingJob::Summary> running;
  if (core.monitor != nullptr) {
    print_program_state(*core.monitor, out);
    running = core.monitor->running_recording_summaries();
  }
  print_settings(core.settings, out);
  // The health record is read once, however long the list.
  std::map<std::string, RecordingHealth> last_ended;
  for (HealthEvent& e : HealthLog(core.home.folder).read_events()) {
    if (e.event != "open") last_ended[e.health.userid] = std::move(e.health);
  }
  const int rows = core.table.row_count();
  out << "streamers:   " << rows << "\n";
  for (int row = 0; row < rows; ++row) {
    const Streamer streamer = core.table.row(row);
    const std::string& userid = streamer[StreamerField::userid];
    out << "  " << row + 1 << "  "
        << gbk_to_utf8(streamer[StreamerField::nickname] + "(" + streamer[StreamerField::account] +
                       ")")
        << "  userid " << gbk_to_utf8(userid) << "\n";
    if (core.monitor != nullptr)
      out << "     now: " << row_now_text(streamer, running, row) << "\n";
    if (const auto last = last_ended.find(userid); last != last_ended.end())
      out << "     last: " << last_record_text(last->second) << "\n";
  }
  if (rows == 0) out << "  (none yet: livekeep-cli add LINK)\n";
  return 0;
}

// The three callbacks add a profile to the table, save the core and report each line's outcome.
// Added names wait in `added` until saving is known, so each is printed as "added" or "not saved".
// `saved` stays false unless the save callback runs and succeeds. The exit status is 1 when not
// saved or when any line was not resolved.
int add_streamers(ProgramCore& core, const std::string& links, std::ostream& out, std::ostream& err,
                  const std::function<bool()>& should_abort) {
  TextLinkBox box(links);
  PlatformApi api(core.endpoints, core.settings);
  // The platform calls get an abort check only when one is given.
  if (should_abort) api.set_abort_check(should_abort);
  int unresolved = 0;
  bool saved = false;
  // Said only once config.json holds them: a streamer that was not saved is
  // gone at the next start.
  std::vector<std::string> added;
  add_streamers_from_box(
      api, {box, [&](const StreamerProfile& p) { return core.table.add(p); },
            [&] { saved = core.save(err); },
            [&](std::string_view line, AddLineOutcome outcome, const StreamerProfile& p) {
              const std::string name = gbk_to_utf8(p.nickname + "(" + p.account + ")");
              switch (outcome) {
                case AddLineOutcome::added:
                  added.push_back(name);
                  break;
                case AddLineOutcome::already_listed:
                  out << "already in the list: " << name << "\n";
                  break;
                case AddLineOutcome::not_resolved:
                  ++unresolved;
                  out << "not resolved: " << gbk_to_utf8(line) << "\n";
                  break;
              }
              out << std::flush;
            }});
  for (const std::string& name : added) out << (saved ? "added: " : "not saved: ") << name << "\n";
  out << std::flush;
  return saved && unresolved == 0 ? 0 : 1;
}

int remove_streamer(ProgramCore& core, int number, std::ostream& out, std::ostream& err) {
  const auto row = row_of(core.table, number, err);
  if (!row) return 1;
  // The name is read before removal, which may take the row away.
  const std::string name = streamer_name(core.table, *row);
  const RemoveResult result = core.table.remove(*row);
  // Saved also when the removal was refused, as the window does.
  const bool saved = core.save(err);
  if (result != RemoveResult::removed) {
    tell_toast(
        err, kToastError,
        result == RemoveResult::refused_recording ? kStopBeforeRemoving : kRecordingStillEnding);
    return 1;
  }
  // The reason is on the error stream already.
  if (!saved) return 1;
  out << "removed: " << name << "\n";
  return 0;
}

// Precondition: set_arguments_error accepted args, so at least two are present and numbers parse;
// the value_or(0) defaults are never reached then. The final branch is save-folder.
int set_setting(ProgramCore& core, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  const std::string& name = args.at(0);
  const std::string& value = args.at(1);
  if (name == "post-command") {
    core.settings.set_post_command(utf8_to_gbk(value));
  } else if (name == "webhook-add") {
    core.settings.put_webhook(
        {utf8_to_gbk(value), std::vector<std::string>(args.begin() + 2, args.end())});
  } else if (name == "webhook-remove") {
    if (!core.settings.remove_webhook(utf8_to_gbk(value))) {
      err << "livekeep-cli: no webhook posts to " << value << "\n";
      return 1;
    }
  } else if (name == "definition") {
    // As the window refuses it: recordings under way keep the definition
    // they were started with, and the list must not say otherwise.
    if (core.monitor != nullptr && core.monitor->is_monitoring()) {
      err << "livekeep-cli: the definition cannot change while monitoring; stop monitoring "
             "first\n";
      return 1;
    }
    core.settings.set_definition(utf8_to_gbk(value));
  } else if (name == "min-free-megabytes") {
    core.settings.set_min_free_megabytes(setting_number(value).value_or(0));
  } else if (name == "split-minutes") {
    core.settings.set_split_minutes(setting_number(value).value_or(0));
  } else if (name == "split-megabytes") {
    core.settings.set_split_megabytes(setting_number(value).value_or(0));
  } else {
    // A missing save folder is created, with its parents, before the setting changes; failing
    // that, nothing is saved.
    const std::string folder = utf8_to_gbk(value);
    if (!os::is_folder(folder) && !os::create_folders(folder)) {
      err << "livekeep-cli: cannot create the folder " << value << "\n";
      return 1;
    }
    core.settings.set_save_folder(folder);
  }
  // Settings are printed only after they were saved.
  if (!core.save(err)) return 1;
  print_settings(core.settings, out);
  return 0;
}

// Acts only on a row whose record state equals kRecording; toggling it then stops that recording.
int stop_recording(ProgramCore& core, int number, std::ostream& out, std::ostream& err) {
  if (say_nothing_runs(core, err)) return 1;
  const auto row = row_of(core.table, number, err);
  if (!row) return 1;
  const std::string name = streamer_name(core.table, *row);
  const std::string state = core.table.get(*row, StreamerField::record_state);
  if (state != kRecording) {
    err << "livekeep-cli: " << name << " is not recording"
        << (state.empty() ? std::string() : " (" + gbk_to_utf8(state) + ")") << "\n";
    return 1;
  }
  core.monitor->toggle_row_recording(*row);
  out << "stopped: " << name << "\n";
  return 0;
}

// A row already recording is a success with no change. Otherwise toggling marks it to record, and
// the message says whether that waits for the stream going live or for monitoring to be turned on.
int record_streamer(ProgramCore& core, int number, std::ostream& out, std::ostream& err) {
  if (say_nothing_runs(core, err)) return 1;
  const auto row = row_of(core.table, number, err);
  if (!row) return 1;
  const std::string name = streamer_name(core.table, *row);
  if (core.table.get(*row, StreamerField::record_state) == kRecording) {
    out << "already recording: " << name << "\n";
    return 0;
  }
  core.monitor->toggle_row_recording(*row);
  out << "will record: " << name
      << (core.monitor->is_monitoring() ? " (when live)" : " (once monitoring is on)") << "\n";
  return 0;
}

// Blocks the caller until drain has run the item (true) or close dropped it (false). It returns
// false at once when already closed. The wakeup callback is called outside the lock, and the
// shared_ptr keeps the item alive for both threads.
bool CommandQueue::run(std::function<void()> work) {
  auto item = std::make_shared<Item>();
  item->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(item);
  }
  if (wakeup_) wakeup_();
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return item->state != Item::State::waiting; });
  return item->state == Item::State::done;
}

// Takes one item at a time and runs its work outside the lock, so other threads can queue more
// meanwhile. Each item is marked done under the lock before waiters are woken.
void CommandQueue::drain() {
  while (true) {
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    item->work();
    {
      std::lock_guard lock(mutex_);
      item->state = Item::State::done;
    }
    settled_.notify_all();
  }
}

// Pending items are marked dropped and their callers return false. An item drain has already taken
// is no longer in items_, so it still completes as done.
void CommandQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& item : items_) item->state = Item::State::dropped;
    items_.clear();
  }
  settled_.notify_all();
}

// Validation uses save_folder_absolute = true. add runs here on the calling thread with
// should_abort, since resolving links may take long. Every other command runs through the queue.
CommandReply ProgramCommands::run(const CommandRequest& request,
                                  const std::function<bool()>& should_abort) {
  CommandReply reply;
  if (const std::string error = command_request_error(request, true); !error.empty()) {
    reply.exit_code = 2;
    reply.err = "livekeep-cli: " + error + "\n";
    return reply;
  }
  std::ostringstream out;
  std::ostringstream err;
  const auto& args = request.arguments;
  if (request.command == "add") {
    std::string links;
    // Each argument becomes one GBK line, and the request's input is used only when there are no
    // arguments.
    for (const std::string& link : args) links += utf8_to_gbk(link) + "\n";
    if (args.empty()) links = utf8_to_gbk(request.input);
    reply.exit_code = add_streamers(core_, links, out, err, should_abort);
  } else {
    // Capturing by reference is sound because queue_.run returns only after the work has run or
    // been dropped.
    const bool ran = queue_.run([&] {
      if (request.command == "list") {
        reply.exit_code = list_streamers(core_, out, err);
      } else if (request.command == "remove") {
        // std::stoi cannot throw here: command_request_error already accepted args[0] as a row
        // number.
        reply.exit_code = remove_streamer(core_, std::stoi(args[0]), out, err);
      } else if (request.command == "stop") {
        reply.exit_code = stop_recording(core_, std::stoi(args[0]), out, err);
      } else if (request.command == "record") {
        reply.exit_code = record_streamer(core_, std::stoi(args[0]), out, err);
      } else {
        reply.exit_code = set_setting(core_, args, out, err);
      }
    });
    if (!ran) {
      reply.exit_code = 1;
      err << "livekeep-cli: the running program is ending; nothing was changed\n";
    }
  }
  reply.out = out.str();
  reply.err = err.str();
  return reply;
}

}  // namespace livekeep
