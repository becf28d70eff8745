// The commands that change or show a home folder's streamers and settings
// (add, list, remove, set, stop, record), as livekeep-cli prints them. They
// run against whatever holds the home folder: livekeep-cli itself when no
// program runs there, or the running program (livekeep-cli run, the window)
// when another livekeep-cli asks it over the control socket or the status
// API. One implementation for both, so the outputs and exit statuses are the
// same whoever runs them.
//
//   ProgramCore core{home, table, settings, endpoints, &monitor, save};
//   CommandQueue queue;                       // drained by the command thread
//   ProgramCommands commands(core, queue);
//   CommandReply reply = commands.run({"remove", {"2"}, ""}, should_abort);
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/recording_settings.h"
#include "monitor/monitor.h"
#include "os/home_folder.h"
#include "platform_api/endpoints.h"
#include "recording/health_log.h"
#include "streamers/streamer_table.h"

namespace livekeep {

// One command as livekeep-cli was given it.
struct CommandRequest {
  std::string command;                 // "add", "list", "remove", "set", "stop", "record"
  std::vector<std::string> arguments;  // UTF-8, as on the command line
  std::string input;                   // UTF-8: add's links when no argument names one
  bool operator==(const CommandRequest&) const = default;
};

// What the command printed and how it ended.
struct CommandReply {
  int exit_code = 0;  // 0 done, 1 failed, 2 a request that cannot run at all
  std::string out;    // UTF-8, standard output
  std::string err;    // UTF-8, standard error
  bool operator==(const CommandReply&) const = default;
};

// The value of a numeric setting: a whole number from 0 to 100000000.
std::optional<int> setting_number(const std::string& text);
// Why the request cannot run (UTF-8), or the empty text when its command and
// arguments fit. `save_folder_absolute` asks that a save folder be given as
// an absolute path: a program asked from elsewhere has its own current
// directory.
std::string command_request_error(const CommandRequest& request, bool save_folder_absolute);

// "m:ss", or "h:mm:ss" from an hour on.
std::string media_time_text(std::int64_t ms);
// A streamer's last recording as `list` shows it: start, file, size, media
// time, end state and reason (UTF-8).
std::string last_record_text(const RecordingHealth& health);
// The settings as `list` and `set` show them (UTF-8 lines).
void print_settings(const RecordingSettings& settings, std::ostream& out);

// What the commands work on: a home folder's table and settings, and the
// monitor when a program runs there.
struct ProgramCore {
  os::HomeFolder home;
  StreamerTable& table;
  RecordingSettings& settings;
  Endpoints endpoints;
  Monitor* monitor = nullptr;  // null: nothing monitors, the commands work on the files
  // Saves config.json; false when it was not written, the reason said on
  // the stream given.
  std::function<bool(std::ostream& err)> save;
};

// Each returns the exit status; out and err take UTF-8 lines.
int list_streamers(const ProgramCore& core, std::ostream& out, std::ostream& err);
// `links` is GBK, one link or share text per line. `should_abort` ends the
// link resolution early (the program is ending).
int add_streamers(ProgramCore& core, const std::string& links, std::ostream& out, std::ostream& err,
                  const std::function<bool()>& should_abort = {});
int remove_streamer(ProgramCore& core, int number, std::ostream& out, std::ostream& err);
// `args`: the setting's name and its value (or values), UTF-8, as
// command_request_error accepts them; a save folder is taken as it is (make
// it absolute first).
int set_setting(ProgramCore& core, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);
// Settings that make the program run something on this machine: only its own
// user sets them (livekeep-cli, the window, the control socket), never a
// client of the status API, whose key may have leaked.
bool is_local_only_setting(std::string_view name);
// The row actions of a running program: stop a running recording, or let
// the row record again ("自动录制"). Without a monitor they say that nothing
// runs.
int stop_recording(ProgramCore& core, int number, std::ostream& out, std::ostream& err);
int record_streamer(ProgramCore& core, int number, std::ostream& out, std::ostream& err);

// Work handed to the program's command thread (the terminal's run loop, the
// window's thread), where its commands run. Any thread may queue work and
// wait for it; the command thread drains the queue.
class CommandQueue {
 public:
  // Runs `work` on the command thread and waits until it has run. False,
  // without running it, once the queue is closed.
  bool run(std::function<void()> work);
  // Runs everything queued so far; on the command thread.
  void drain();
  // Refuses new work and drops what waits, releasing its callers; the
  // program is ending.
  void close();
  // Told (on the queuing thread) each time work was queued, so the command
  // thread can come and drain. Set before the queue is used.
  void set_wakeup(std::function<void()> wakeup) { wakeup_ = std::move(wakeup); }

 private:
  struct Item {
    std::function<void()> work;
    enum class State { waiting, done, dropped } state = State::waiting;
  };

  std::function<void()> wakeup_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::deque<std::shared_ptr<Item>> items_;
  bool closed_ = false;
};

// Commands from elsewhere (the control socket, the status API) run against
// a running program: add on the asking thread, as the window's add runs on
// a worker (resolving links takes time; the table and config.json are safe
// from any thread), every other command on the command thread.
class ProgramCommands {
 public:
  ProgramCommands(ProgramCore core, CommandQueue& queue) : core_(std::move(core)), queue_(queue) {}

  // Any thread. A request that cannot run gets exit status 2 and the reason.
  CommandReply run(const CommandRequest& request, const std::function<bool()>& should_abort);

 private:
  ProgramCore core_;
  CommandQueue& queue_;
};

}  // namespace livekeep
