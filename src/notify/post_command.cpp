/*
 * Runs the user's command for each closed part, one part at a time. take() runs on the event
 * follower's thread: it builds a Job by splitting the current command line and filling in the
 * part's values, then queues it under mutex_. run_jobs() runs on worker_: it pops each Job, spawns
 * the command with a pipe on its output, and polls until the command ends or has to be ended.
 * Every outcome, including a part that is refused early, goes through finish(), so each queued or
 * refused part gives one log line and one callback.
 */
#include "notify/post_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "json/json_document.h"
#include "events/json_text.h"
#include "os/os.h"
#include "text/encoding.h"

// Passed to posix_spawnp so that the child gets the program's own environment.
extern char** environ;

namespace livekeep {
namespace {

// Only these four characters separate words, so a form feed or vertical tab stays inside a word.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// In double quotes a backslash escapes only these, as in a shell.
bool escapable_in_double_quotes(char c) {
  return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n';
}

// Only a trailing ".flv" that follows at least one character is cut: "/r/a.flv" gives "/r/a",
// while ".flv" alone and "x.mp4" come back unchanged.
std::string stem_of(const std::string& path) {
  constexpr std::string_view kExtension = ".flv";
  if (path.size() > kExtension.size() && path.ends_with(kExtension))
    return path.substr(0, path.size() - kExtension.size());
  return path;
}

// "/rec/a.flv" gives "/rec", "/a.flv" gives "/" because a slash at 0 is the root, and "a.flv"
// gives the empty text, which run_command takes as the current folder.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Owns one descriptor.
class Descriptor {
 public:
  // -1 means empty. reset() sets fd_ back to -1 after closing, so the destructor that follows an
  // explicit reset closes nothing a second time.
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the spawn attributes and file actions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Both objects are set up here so the destructor can destroy both on every return path of
  // spawn().
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Keeps the last `limit` bytes of everything appended.
class OutputTail {
 public:
  // With the default limit of 4096, the buffer grows past 12288 bytes before it is cut back to
  // 4096. This avoids erasing the front on every small read, and take() makes the final cut to
  // exactly the limit.
  explicit OutputTail(std::size_t limit) : limit_(limit) {}
  void append(const char* data, std::size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * limit_ + 4096) text_.erase(0, text_.size() - limit_);
  }
  std::string take() {
    if (text_.size() > limit_) text_.erase(0, text_.size() - limit_);
    return std::move(text_);
  }

 private:
  std::size_t limit_;
  std::string text_;
};

// Reads what the pipe holds now; false once it has ended.
bool read_available(int fd, OutputTail& tail) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      tail.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Starts the command in a process group of its own, so an end reaches what
// it started too. The stop signals the program blocks and SIGPIPE, which it
// ignores, are the child's again.
int spawn(const std::vector<std::string>& argv, const std::string& folder, int output_fd,
          pid_t& pid) {
  // Returns posix_spawnp's error number, 0 on success, rather than setting errno. Standard output
  // and standard error both go to the pipe's write end. The O_CLOEXEC originals close at exec, so
  // only descriptors 1 and 2 keep the pipe open in the child.
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, output_fd, STDERR_FILENO);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
  // An empty mask means the child does not inherit the signals the program blocks.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int signal_number : os::kStopSignals) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-pid, ...) in run_command relies on.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  // posix_spawnp takes char* const*; the strings stay alive in `argv` for the whole call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
}

std::string utf8_error_text(int error) {
  return std::strerror(error);
}

// For a part refused before any spawn: start and end are the same instant, and exit_status stays
// -1.
CommandOutcome not_run(std::string why) {
  CommandOutcome outcome;
  outcome.not_run = std::move(why);
  outcome.started_unix_ms = outcome.ended_unix_ms = os::unix_now_ms();
  return outcome;
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // Outside quotes, a backslash takes the next character literally, even a quote or a blank. A
    // lone backslash at the end makes the whole line invalid.
    if (c == '\\') {
      if (++i >= line.size()) return std::nullopt;
      if (line[i] != '\n') word += line[i];  // backslash-newline joins lines
      continue;
    }
    // Inside single quotes everything up to the next single quote is literal; no escape works
    // there.
    if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    // Inside double quotes, a backslash before any other character is kept together with that
    // character, so "a\b" gives a\b.
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && escapable_in_double_quotes(line[i + 1])) {
          if (line[++i] != '\n') word += line[i];
          continue;
        }
        word += line[i];
      }
      continue;
    }
    word += c;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// At each position the names are tried in order. A match appends the value and skips the name in
// the original word, so a value is never scanned again. Example: ["cp", "{stem}.flv", "/bak"] with
// path "/r/a.flv" gives ["cp", "/r/a.flv", "/bak"]. An unknown "{x}" is copied as it is.
std::vector<std::string> post_command_arguments(const std::vector<std::string>& words,
                                                const ClosedPart& part) {
  const std::pair<std::string_view, std::string> values[] = {
      {"{file}", part.path},
      {"{stem}", stem_of(part.path)},
      {"{folder}", folder_of(part.path)},
      {"{nickname}", part.nickname},
      {"{account}", part.account},
      {"{userid}", part.userid},
      {"{id}", part.id},
  };
  bool any_placeholder = false;
  std::vector<std::string> argv;
  for (const std::string& word : words) {
    // One pass per name over the word as it was written: a value that
    // happens to hold "{file}" is never replaced again.
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
      bool replaced = false;
      for (const auto& [name, value] : values) {
        if (word.compare(i, name.size(), name) == 0) {
          out += value;
          i += name.size();
          replaced = any_placeholder = true;
          break;
        }
      }
      if (!replaced) out += word[i++];
    }
    argv.push_back(std::move(out));
  }
  // One placeholder anywhere in any word stops the four values from being appended. An empty word
  // list stays empty.
  if (!any_placeholder && !argv.empty()) {
    argv.push_back(part.path);
    argv.push_back(part.nickname);
    argv.push_back(part.account);
    argv.push_back(part.userid);
  }
  return argv;
}

// An empty program name is reported as ENOENT without anything being spawned.
CommandOutcome run_command(const std::vector<std::string>& argv, const std::string& folder,
                           const CommandLimits& limits, const std::stop_token& stop) {
  CommandOutcome outcome;
  outcome.started_unix_ms = os::unix_now_ms();
  if (argv.empty() || argv[0].empty()) {
    outcome.start_error = ENOENT;
    outcome.ended_unix_ms = outcome.started_unix_ms;
    return outcome;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.start_error = errno;
    outcome.ended_unix_ms = os::unix_now_ms();
    return outcome;
  }
  Descriptor read_end(fds[0]);
  Descriptor write_end(fds[1]);
  pid_t pid = -1;
  const int spawned = spawn(argv, folder, write_end.get(), pid);
  write_end.reset();  // the child holds its own copy; the pipe ends with it
  if (spawned != 0) {
    outcome.start_error = spawned;
    outcome.ended_unix_ms = os::unix_now_ms();
    return outcome;
  }
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // Output is gathered only through the tail, so a command that writes a lot costs at most about
  // three times the limit in memory.
  OutputTail tail(limits.output_bytes);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> term_sent;
  bool killed = false;
  bool pipe_open = true;
  int status = 0;
  // Each pass waits up to 100 ms for output, or sleeps 50 ms once the pipe has ended. It then
  // reaps without blocking, so signals can still be sent while the child keeps running.
  for (;;) {
    if (pipe_open) {
      pollfd p{read_end.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      pipe_open = read_available(read_end.get(), tail);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_t done;
    do {
      done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid || done < 0) break;
    const auto now = std::chrono::steady_clock::now();
    // SIGTERM goes once to the whole group, with the cause recorded; a stop wins when both a stop
    // and the time limit hold. SIGKILL follows once kill_grace has passed since then. With the
    // defaults that is SIGTERM at one hour and SIGKILL about 5 s later, and the loop goes on until
    // waitpid reaps the child.
    if (!term_sent && (stop.stop_requested() || now - started >= limits.time_limit)) {
      outcome.stopped = stop.stop_requested();
      outcome.timed_out = !outcome.stopped;
      ::kill(-pid, SIGTERM);
      term_sent = now;
    } else if (term_sent && !killed && now - *term_sent >= limits.kill_grace) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  }
  // What it wrote last; a child it left behind may hold the pipe open, so
  // nothing more is waited for.
  if (pipe_open) read_available(read_end.get(), tail);
  // take() trims the gathered output to exactly limits.output_bytes.
  outcome.output = tail.take();
  // When a signal ended the child, exit_status stays -1, which post_command_line writes as null.
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.ended_unix_ms = os::unix_now_ms();
  return outcome;
}

// The error text is not_run first, else strerror of start_error. Strings go through json_text, and
// numbers are written as they are. "started" is started_unix_ms as local ISO time, next to the raw
// millisecond values.
std::string post_command_line(const ClosedPart& part, const std::vector<std::string>& argv,
                              const CommandOutcome& outcome) {
  std::string reason = outcome.not_run;
  if (reason.empty() && outcome.start_error != 0) reason = utf8_error_text(outcome.start_error);
  std::string line = "{\"event\":\"post_command\",\"id\":" + json_text(part.id) +
                     ",\"path\":" + json_text(part.path) + ",\"command\":" + json_text_array(argv);
  line += ",\"started\":" + json_text(iso_local_time(outcome.started_unix_ms)) +
          ",\"started_ms\":" + std::to_string(outcome.started_unix_ms) +
          ",\"ended_ms\":" + std::to_string(outcome.ended_unix_ms);
  line += ",\"exit_status\":" +
          (outcome.exit_status >= 0 ? std::to_string(outcome.exit_status) : std::string("null"));
  line += ",\"signal\":" + std::to_string(outcome.signal);
  line += std::string(",\"timed_out\":") + (outcome.timed_out ? "true" : "false");
  line += std::string(",\"stopped\":") + (outcome.stopped ? "true" : "false");
  if (!reason.empty()) line += ",\"error\":" + json_text(reason);
  line += ",\"output\":" + json_text(outcome.output) + "}";
  return line;
}

// The reason is chosen in this order: not_run, start error, timed out, signal, exit status. So a
// timed-out command is reported as timed out even when SIGTERM or SIGKILL ended it. A command
// exiting with 2 gets the exit-code form with 2.
std::string post_command_notice(const ClosedPart& part, const CommandOutcome& outcome) {
  const std::string file = utf8_to_gbk(part.path);
  // 录制后命令完成：FILE
  if (outcome.succeeded())
    return "\xC2\xBC\xD6\xC6\xBA\xF3\xC3\xFC\xC1\xEE\xCD\xEA\xB3\xC9\xA3\xBA" + file;
  std::string why;
  if (!outcome.not_run.empty()) {
    why = utf8_to_gbk(outcome.not_run);
  } else if (outcome.start_error != 0) {
    why = utf8_to_gbk(utf8_error_text(outcome.start_error));
  } else if (outcome.timed_out) {
    why = "\xB3\xAC\xCA\xB1";  // 超时
  } else if (outcome.signal != 0) {
    why = "\xD0\xC5\xBA\xC5 " + std::to_string(outcome.signal);  // 信号 N
  } else {
    why = "\xCD\xCB\xB3\xF6\xC2\xEB " + std::to_string(outcome.exit_status);  // 退出码 N
  }
  // 录制后命令失败（WHY）：FILE
  return "\xC2\xBC\xD6\xC6\xBA\xF3\xC3\xFC\xC1\xEE\xCA\xA7\xB0\xDC\xA3\xA8" + why +
         "\xA3\xA9\xA3\xBA" + file;
}

// The worker starts before the follower, so events only begin arriving once a thread exists to run
// their jobs. If the thread cannot be created, follower_ stays null, no event is ever taken, and
// running() is false.
PostCommandRunner::PostCommandRunner(const EventStream& events, CommandLine command, HealthLog* log,
                                     Finished on_finished, PostCommandOptions options,
                                     std::uint64_t after_sequence)
    : command_(std::move(command)),
      log_(log),
      on_finished_(std::move(on_finished)),
      options_(options) {
  try {
    worker_ = std::jthread([this](std::stop_token stop) { run_jobs(stop); });
  } catch (const std::system_error&) {
    return;  // running() says so; no part is taken that could never run
  }
  follower_ = std::make_unique<EventFollower>(
      events, [this](const Event& event) { take(event); }, after_sequence);
}

// The follower goes first, so take() no longer queues. The stop request then wakes run_jobs and
// reaches run_command's token, which sends SIGTERM to a running command. Queued jobs are dropped
// without finish().
PostCommandRunner::~PostCommandRunner() {
  follower_.reset();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

bool PostCommandRunner::running() const {
  return worker_.joinable() && follower_ && follower_->running();
}

// Runs on the follower's thread. The command line is asked anew for each part, so a change applies
// from the next closed part. An empty line means the part is skipped with no log line and no
// callback.
void PostCommandRunner::take(const Event& event) {
  if (event.kind != event_kind::kPartClosed) return;
  const std::string line = command_ ? command_() : std::string();
  if (line.empty()) return;
  Job job;
  JsonDocument health;
  // The id is read from the event's data as GBK and stored as UTF-8; if the data does not parse,
  // the id stays empty.
  if (health.parse_utf8(event.data_json)) job.part.id = gbk_to_utf8(health.get_text("id"));
  job.part.path = event.detail;
  job.part.nickname = event.streamer.nickname;
  job.part.account = event.streamer.account;
  job.part.userid = event.streamer.userid;
  const auto words = split_command_line(line);
  if (!words || words->empty()) {
    job.not_run = "the command line has an unclosed quote";
  } else {
    job.argv = post_command_arguments(*words, job.part);
  }
  std::unique_lock lock(mutex_);
  // The lock is released before finish(), so the log write and the callback never run under
  // mutex_. Here they run on the follower's thread.
  if (jobs_.size() >= options_.queue_limit) {
    lock.unlock();
    finish(job, not_run("too many parts waiting"));
    return;
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

// A stop is checked after the wait, so jobs still queued are abandoned. The job is moved out and
// the lock released before the command runs, so take() can keep queuing during a long command.
void PostCommandRunner::run_jobs(const std::stop_token& stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!job.not_run.empty()) {
      finish(job, not_run(job.not_run));
      continue;
    }
    // A part removed meanwhile (by the user, or by an earlier command) has
    // nothing left to work on.
    if (::access(job.part.path.c_str(), F_OK) != 0) {
      finish(job, not_run("the file is gone"));
      continue;
    }
    // The stop token lets the destructor end a running command.
    const CommandOutcome outcome =
        run_command(job.argv, folder_of(job.part.path), options_.limits, stop);
    finish(job, outcome);
  }
}

// The log line comes before the counter, and the counter before the callback. finish() is called
// from the worker or, for a full queue, from take() on the follower's thread.
void PostCommandRunner::finish(const Job& job, const CommandOutcome& outcome) {
  if (log_ != nullptr) log_->append_line(post_command_line(job.part, job.argv, outcome));
  ++finished_;
  if (on_finished_) on_finished_(job.part, outcome);
}

}  // namespace livekeep
