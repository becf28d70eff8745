// The post-recording command: a command line the user sets (config.json's
// "post_command") run for every part of a recording once the part is closed,
// e.g. to turn it into MP4:
//
//   ffmpeg -nostdin -loglevel error -i {file} -c copy {stem}.mp4
//
// The line is split into words the way a shell splits them ('single' and
// "double" quotes, backslash escapes), but nothing is expanded and no shell
// ever runs it. Then, inside each word, {file} (the part's path), {stem} (the
// path without ".flv"), {folder}, {nickname}, {account}, {userid} and {id}
// (the part's health-record id) are replaced. A value never splits a word or
// becomes syntax, whatever a nickname holds. A line without any placeholder
// gets the part's path, the nickname, the account and the userid appended
// as four arguments.
//
// Commands run one at a time, off the recorders' threads, in the part's
// folder, with standard input empty; standard output and error are gathered
// and the last 4 KiB kept. One that runs longer than an hour is ended
// (SIGTERM to its process group, SIGKILL 5 s later), as is one running when
// the program stops. What it did goes to recordings.jsonl as one line:
//
//   {"event":"post_command","id":"<part id>","path":"...","command":[...],
//    "started":"...","started_ms":N,"ended_ms":N,"exit_status":0,"signal":0,
//    "timed_out":false,"stopped":false,"output":"..."}
//
// ("exit_status" is null when a signal ended it; "error" says why a command
// did not start.)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/event_stream.h"
#include "notify/event_follower.h"
#include "recording/health_log.h"

namespace livekeep {

// The words of a command line (UTF-8); nothing when a quote is left open or
// the line ends in a lone backslash.
std::optional<std::vector<std::string>> split_command_line(std::string_view line);

// One closed part, as the command sees it (UTF-8).
struct ClosedPart {
  std::string id;  // the part's health-record id
  std::string path;
  std::string nickname;
  std::string account;
  std::string userid;
};

// The program and its arguments for the part, as described above.
std::vector<std::string> post_command_arguments(const std::vector<std::string>& words,
                                                const ClosedPart& part);

struct CommandLimits {
  std::chrono::milliseconds time_limit{std::chrono::hours(1)};
  std::chrono::milliseconds kill_grace{5000};  // SIGTERM, then this, then SIGKILL
  std::size_t output_bytes = 4096;
};

struct CommandOutcome {
  std::string not_run;   // UTF-8: why it was never started (a quote left open, ...)
  int start_error = 0;   // the system's reason when it could not start (ENOENT: not found)
  int exit_status = -1;  // its exit status when it exited
  int signal = 0;        // the signal that ended it
  bool timed_out = false;
  bool stopped = false;  // the program stopped while it ran
  std::string output;    // the last bytes of standard output and error together
  std::int64_t started_unix_ms = 0;
  std::int64_t ended_unix_ms = 0;

  bool succeeded() const {
    return not_run.empty() && start_error == 0 && signal == 0 && exit_status == 0;
  }
};

// Runs `argv` (argv[0] found through PATH) in `folder` (UTF-8; empty: here)
// and waits for it within the limits, or until `stop`.
CommandOutcome run_command(const std::vector<std::string>& argv, const std::string& folder,
                           const CommandLimits& limits, const std::stop_token& stop = {});

// The recordings.jsonl line of one run (UTF-8 JSON, no line end).
std::string post_command_line(const ClosedPart& part, const std::vector<std::string>& argv,
                              const CommandOutcome& outcome);

// What the front ends say of a finished command (GBK): "录制后命令完成：FILE",
// "录制后命令失败（退出码 N）：FILE", ...
std::string post_command_notice(const ClosedPart& part, const CommandOutcome& outcome);

struct PostCommandOptions {
  CommandLimits limits;
  std::size_t queue_limit = 256;  // parts waiting; beyond, a part is not run
};

class PostCommandRunner {
 public:
  // The command line as set now (UTF-8; empty: none), asked as each part
  // closes.
  using CommandLine = std::function<std::string()>;
  // Told on the runner's thread after each command.
  using Finished = std::function<void(const ClosedPart&, const CommandOutcome&)>;

  // Follows `events` (which must outlive the runner) for closed parts after
  // `after_sequence`; `log`, when given, gets a line for each part.
  PostCommandRunner(const EventStream& events, CommandLine command, HealthLog* log,
                    Finished on_finished = {}, PostCommandOptions options = {},
                    std::uint64_t after_sequence = 0);
  // Ends a running command (SIGTERM, then SIGKILL) and forgets waiting parts.
  ~PostCommandRunner();
  PostCommandRunner(const PostCommandRunner&) = delete;
  PostCommandRunner& operator=(const PostCommandRunner&) = delete;

  bool running() const;
  // Commands finished (run or refused) so far.
  std::uint64_t finished() const { return finished_.load(); }

 private:
  struct Job {
    ClosedPart part;
    std::vector<std::string> argv;
    std::string not_run;  // why it will not run, when it will not
  };

  void take(const Event& event);
  void run_jobs(const std::stop_token& stop);
  void finish(const Job& job, const CommandOutcome& outcome);

  CommandLine command_;
  HealthLog* log_;
  Finished on_finished_;
  const PostCommandOptions options_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::atomic<std::uint64_t> finished_{0};
  std::jthread worker_;
  std::unique_ptr<EventFollower> follower_;  // last: stopped first
};

}  // namespace livekeep
