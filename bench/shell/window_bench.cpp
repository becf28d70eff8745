// The window program on Qt's offscreen platform, the three figures side by
// side.
//
// BM_StartToShown: 100 stored streamers whose avatar host accepts and never
// answers. In process (the main figure): a ShellApp from construction until
// the window is visible and both it and the list have been painted once,
// with the event loop running (goal: < 1 s). As a process: `livekeep --home
// DIR` from spawn until it takes the home folder's lock (just before it
// builds the window) and until its first flush of a painted window to the
// screen, which Qt's widget-painting log reports on stderr.
//
// BM_IdleMemory: the real livekeep process with those 100 rows, left alone
// for 5 s: VmRSS and VmHWM from /proc (goal: RSS < 80 MB). wait4's
// ru_maxrss would count this process's memory in the child's peak.
//
// BM_WindowThreadCpu: 50 live streamers (endless 2 Mbit/s streams from the
// stand-in platform in this process) recorded by a ShellApp with its window
// shown. Once every row reads "录制中", the CPU time of the window's thread
// (RUSAGE_THREAD on this main thread) over 30 s of its event loop while the
// monitor and the recorders write the rows, as a percentage of one core
// (goal: < 5 %). The whole process's share (stand-in servers, recorders and
// monitor included) is given beside it for scale.
//
// LIVEKEEP_BENCH_STREAMERS (100), LIVEKEEP_BENCH_LIVE (50),
// LIVEKEEP_BENCH_SECONDS (30), LIVEKEEP_BENCH_SETTLE (5) and
// LIVEKEEP_BENCH_BITRATE (2000000) shrink the runs while developing. Every
// temporary folder is removed at the end; the CPU run writes about 750 MB of
// recordings there first.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QListView>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/bench_support.h"
#include "config/config_file.h"
#include "config/recording_settings.h"
#include "config/streamer_profile.h"
#include "streamers/state_texts.h"
#include "os/os.h"
#include "shell/main_window.h"
#include "shell/qt_text.h"
#include "shell/shell_app.h"
#include "shell/streamer_list_model.h"
#include "stand_in_platform/stand_in_platform.h"
#include "text/encoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace livekeep::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using livekeep::StreamerField;
using livekeep::StreamerProfile;
using livekeep::shell::ShellApp;
using livekeep::shell::ShellOptions;
using livekeep::stand_in::Role;
using livekeep::stand_in::Scenario;
using livekeep::stand_in::ScenarioStreamer;
using livekeep::stand_in::StandInPlatform;
using livekeep::stand_in::StreamSource;

// The stream the definition "蓝光" picks.
constexpr const char* kStreamKey = "FULL_HD1";
// Qt's widget-painting log says "Flushing QRegion(...) of CLASS(0x...)" when
// a painted window reaches the screen.
constexpr const char* kPaintingLogRules = "qt.widgets.painting=true";
constexpr std::string_view kFlushMarker = "Flushing ";
constexpr std::string_view kWindowClass = "MainWindow(";
constexpr auto kStartBound = 30s;

struct Settings {
  int streamers = 100;
  int live = 50;
  int seconds = 30;
  int settle_seconds = 5;
  std::int64_t bitrate_bps = 2'000'000;
};

Settings settings_from_environment() {
  Settings s;
  s.streamers = static_cast<int>(env_number("LIVEKEEP_BENCH_STREAMERS", s.streamers));
  s.live = static_cast<int>(env_number("LIVEKEEP_BENCH_LIVE", s.live));
  s.seconds = static_cast<int>(env_number("LIVEKEEP_BENCH_SECONDS", s.seconds));
  s.settle_seconds = static_cast<int>(env_number("LIVEKEEP_BENCH_SETTLE", s.settle_seconds));
  s.bitrate_bps = env_number("LIVEKEEP_BENCH_BITRATE", s.bitrate_bps);
  return s;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Chinese, as most nicknames are: the list then draws with the CJK font.
std::string nickname_utf8(int i) {
  return numbered("主播", i);
}

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An avatar host that accepts every connection and never says a word, so
// each fetch hangs until the client gives up.
class SilentHost {
 public:
  SilentHost() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int wake[2];
    if (!listener_.ok() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0) {
      return;
    }
    wake_read_ = Fd(wake[0]);
    wake_write_ = Fd(wake[1]);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHost() {
    if (thread_.joinable()) {
      const char byte = 0;
      while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  bool ok() const { return port_ > 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    std::vector<Fd> clients;  // held open, unread, until the host goes
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.ok()) continue;
      clients.push_back(std::move(client));
      ++connections_;
    }
  }

  Fd listener_;
  Fd wake_read_;
  Fd wake_write_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// config.json with `count` rows whose avatars lie at `avatar_base` (an
// http URL), and the save folder below the home.
bool write_config(const std::string& home, int count, const std::string& avatar_base) {
  const std::string save_folder = home + "/download";
  std::error_code ignored;
  fs::create_directories(save_folder, ignored);
  std::vector<StreamerProfile> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({livekeep::utf8_to_gbk(nickname_utf8(i)), account_of(i), uid_of(i),
                    avatar_base + "/avatar/" + uid_of(i) + ".png",
                    "sec-bench-" + std::to_string(i)});
  }
  return write_text(home + "/config.json", livekeep::ConfigFile::config_text(
                                               save_folder, livekeep::kDefinitionBluRay, rows));
}

// The stored-rows home of the start and memory runs: every host is the
// silent one. Monitoring stays off, so only the avatar fetches go out, but a
// complete endpoints.json keeps the "hosts missing" toast off the window, as
// for a user whose set-up is done.
bool write_silent_home(const std::string& home, int count, const SilentHost& silent) {
  std::string endpoints = "{";
  for (const char* member : {"webcast_api", "share_api", "web_api", "web", "short_link"})
    endpoints += std::string("\"") + member + "\":\"" + silent.host() + "\",";
  endpoints += "\"update\":\"" + silent.host() + "\"}";
  return write_text(home + "/endpoints.json", endpoints) &&
         write_config(home, count, "http://" + silent.host());
}

std::string lock_path_of(const std::string& home) {
  return home + "/" + std::string(livekeep::os::kFolderLockFileName);
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The real livekeep process. Killed and reaped if it still runs when this
// goes away; it also dies with this process (the parent-death signal), so
// an interrupted run leaves no window program behind.
class WindowProcess {
 public:
  WindowProcess() = default;
  ~WindowProcess() { kill_and_reap(); }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  // `environment` entries ("NAME=value") replace this process's; stderr goes
  // to `stderr_fd`.
  bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             int stderr_fd) {
    std::vector<std::string> env_texts = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      bool replaced = false;
      for (const std::string& own : environment)
        replaced =
            replaced || text.substr(0, text.find('=') + 1) == own.substr(0, own.find('=') + 1);
      if (!replaced) env_texts.emplace_back(text);
    }
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env_texts) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
          ::dup2(stderr_fd, STDERR_FILENO) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  pid_t pid() const { return pid_; }

  // False once the process has ended (reaped here).
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) ended_ = true;
    return !ended_;
  }

  void kill_and_reap() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The window program's command with a fresh runtime folder: one instance is
// allowed per runtime folder, and a desktop session's own must not count.
std::vector<std::string> window_environment(const std::string& runtime_folder,
                                            const char* logging_rules) {
  return {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime_folder,
          std::string("QT_LOGGING_RULES=") + logging_rules};
}

// The number of one field of /proc/PID/status; nothing when it cannot be read.
std::optional<double> status_number(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != ':') {
      continue;
    }
    return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  return std::nullopt;
}

// A memory field (given in kB) in MiB.
std::optional<double> status_mib(pid_t pid, std::string_view key) {
  const auto kb = status_number(pid, key);
  return kb ? std::optional<double>(*kb / 1024.0) : std::nullopt;
}

// Lets the window's thread run its event loop for `duration`.
void run_events_for(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `condition` holds (checked every 50 ms) or the
// bound passes; tells whether it holds.
bool run_events_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  if (condition()) return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (condition()) loop.quit();
  });
  check.start(50);
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  loop.exec();
  return condition();
}

// Sees the paint events of the window and of the list's viewport, the two
// that show the streamers.
class PaintWatch : public QObject {
 public:
  PaintWatch(QWidget& window, QWidget& list) : window_(&window), list_(&list) {
    window.installEventFilter(this);
    list.installEventFilter(this);
  }

  // Called (once) when both have been painted.
  void on_both_painted(std::function<void()> callback) { both_painted_ = std::move(callback); }
  bool both_painted() const { return window_paints_ > 0 && list_paints_ > 0; }
  int list_paints() const { return list_paints_; }
  void reset_counts() { window_paints_ = list_paints_ = 0; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    if (watched == window_) ++window_paints_;
    if (watched == list_) ++list_paints_;
    if (both_painted() && both_painted_) std::exchange(both_painted_, nullptr)();
    return false;
  }

 private:
  QObject* window_;
  QObject* list_;
  int window_paints_ = 0;
  int list_paints_ = 0;
  std::function<void()> both_painted_;
};

ShellOptions shell_options(const std::string& home) {
  ShellOptions options;
  options.home = home;  // an ASCII temporary path: the same in GBK
  options.use_tray = false;
  return options;
}

// ---- Start to shown -------------------------------------------------------

struct StartFigures {
  double constructed_ms = 0;     // ShellApp built (window, model, monitor)
  double start_returned_ms = 0;  // start(): config.json loaded, rows in, show() called
  double shown_ms = 0;           // window and list painted once
  int rows = 0;
};

std::optional<StartFigures> start_in_process(const Settings& settings, std::string& error) {
  SilentHost silent;
  TempFolder home("livekeep-window-bench");
  if (!silent.ok() || home.path().empty()) return error = "cannot set up the run", std::nullopt;
  if (!write_silent_home(home.path(), settings.streamers, silent))
    return error = "cannot write the home folder", std::nullopt;

  const auto begin = Clock::now();
  auto shell = std::make_unique<ShellApp>(shell_options(home.path()));
  const auto constructed = Clock::now();
  PaintWatch watch(shell->window(), *shell->window().list()->viewport());
  QEventLoop loop;
  // Quitting from the list's paint lets the loop return once that update
  // pass, flush included, is over.
  watch.on_both_painted([&loop] { loop.quit(); });
  shell->start();
  const auto start_returned = Clock::now();
  QTimer::singleShot(kStartBound, &loop, &QEventLoop::quit);
  if (!watch.both_painted()) loop.exec();
  const auto shown = Clock::now();

  StartFigures figures;
  figures.constructed_ms = ms_between(begin, constructed);
  figures.start_returned_ms = ms_between(begin, start_returned);
  figures.shown_ms = ms_between(begin, shown);
  figures.rows = shell->window().model().rowCount();
  if (!watch.both_painted() || !shell->window().isVisible())
    return error = "the window was not shown within 30 s", std::nullopt;
  return figures;
}

// Whether the log shows a flush of the main window (not of a message box or
// a toast).
bool window_flushed(const std::string& log) {
  for (std::size_t at = log.find(kFlushMarker); at != std::string::npos;
       at = log.find(kFlushMarker, at + 1)) {
    const std::size_t line_end = log.find('\n', at);
    if (line_end == std::string::npos) return false;  // the rest is still coming
    if (log.substr(at, line_end - at).find(kWindowClass) != std::string::npos) return true;
  }
  return false;
}

struct ProcessStartFigures {
  double lock_ms = -1;   // the home lock taken: the window is built next
  double flush_ms = -1;  // the first painted window flushed; -1 when Qt logged none
};

std::optional<ProcessStartFigures> start_process(const Settings& settings, std::string& error) {
  SilentHost silent;
  TempFolder home("livekeep-window-bench");
  TempFolder runtime("livekeep-window-runtime");
  if (!silent.ok() || home.path().empty() || runtime.path().empty())
    return error = "cannot set up the run", std::nullopt;
  if (!write_silent_home(home.path(), settings.streamers, silent))
    return error = "cannot write the home folder", std::nullopt;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return error = "cannot make a pipe", std::nullopt;
  Fd log_read(ends[0]);
  Fd log_write(ends[1]);
  Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!changes.ok() || ::inotify_add_watch(changes.get(), home.path().c_str(), IN_CREATE) < 0)
    return error = "cannot watch the home folder", std::nullopt;
  const std::string lock_path = lock_path_of(home.path());

  WindowProcess window;
  const auto begin = Clock::now();
  if (!window.spawn({LIVEKEEP_WINDOW_COMMAND, "--home", home.path()},
                    window_environment(runtime.path(), kPaintingLogRules), log_write.get())) {
    return error = "cannot start livekeep", std::nullopt;
  }
  log_write.reset();  // the log's end shows when the program is gone

  ProcessStartFigures figures;
  std::string log;
  bool log_open = true;
  while (figures.flush_ms < 0 && Clock::now() - begin < kStartBound) {
    pollfd fds[2] = {{log_read.get(), static_cast<short>(log_open ? POLLIN : 0), 0},
                     {changes.get(), POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    if (fds[1].revents != 0) {
      alignas(inotify_event) char events[4096];
      while (::read(changes.get(), events, sizeof events) > 0) {
      }
      if (figures.lock_ms < 0 && file_exists(lock_path)) figures.lock_ms = ms_between(begin, now);
    }
    if (fds[0].revents != 0) {
      char block[4096];
      const ssize_t n = ::read(log_read.get(), block, sizeof block);
      if (n > 0) log.append(block, static_cast<std::size_t>(n));
      if (n == 0) log_open = false;
      if (figures.lock_ms >= 0 && window_flushed(log)) figures.flush_ms = ms_between(begin, now);
    }
    if (!log_open && !window.running()) {
      error = "livekeep ended by itself: " + log.substr(log.size() > 400 ? log.size() - 400 : 0);
      return std::nullopt;
    }
  }
  window.kill_and_reap();
  if (figures.lock_ms < 0) return error = "livekeep never took its home folder", std::nullopt;
  return figures;
}

void BM_StartToShown(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  for (auto _ : state) {
    std::string error;
    // In process first: it pays the process's one-time costs (fonts, styles)
    // as the program does.
    const auto in_process = start_in_process(settings, error);
    const auto process = in_process ? start_process(settings, error) : std::nullopt;
    if (!in_process || !process) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["rows"] = in_process->rows;
    state.counters["start_to_shown_ms"] = in_process->shown_ms;
    state.counters["constructed_ms"] = in_process->constructed_ms;
    state.counters["start_returned_ms"] = in_process->start_returned_ms;
    state.counters["process_lock_ms"] = process->lock_ms;
    state.counters["process_shown_ms"] = process->flush_ms;
  }
}

// ---- Idle memory ----------------------------------------------------------

struct MemoryFigures {
  double rss_mb = 0;
  double hwm_mb = 0;
  double rss_anon_mb = 0;
  double rss_file_mb = 0;
  double threads = 0;
  int avatar_connections = 0;
};

std::optional<MemoryFigures> idle_memory(const Settings& settings, std::string& error) {
  SilentHost silent;
  TempFolder home("livekeep-window-bench");
  TempFolder runtime("livekeep-window-runtime");
  if (!silent.ok() || home.path().empty() || runtime.path().empty())
    return error = "cannot set up the run", std::nullopt;
  if (!write_silent_home(home.path(), settings.streamers, silent))
    return error = "cannot write the home folder", std::nullopt;
  const std::string err_path = runtime.path() + "/livekeep.err";
  Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!err.ok()) return error = "cannot make the log file", std::nullopt;

  WindowProcess window;
  if (!window.spawn({LIVEKEEP_WINDOW_COMMAND, "--home", home.path()},
                    window_environment(runtime.path(), ""), err.get())) {
    return error = "cannot start livekeep", std::nullopt;
  }
  const std::string lock_path = lock_path_of(home.path());
  const auto began = Clock::now();
  while (!file_exists(lock_path) && window.running() && Clock::now() - began < kStartBound)
    std::this_thread::sleep_for(10ms);
  const auto settled = Clock::now() + std::chrono::seconds(settings.settle_seconds);
  while (window.running() && Clock::now() < settled) std::this_thread::sleep_for(100ms);
  if (!window.running())
    return error = "livekeep ended by itself: " + tail_of(err_path), std::nullopt;

  MemoryFigures figures;
  const pid_t pid = window.pid();
  const auto rss = status_mib(pid, "VmRSS");
  const auto hwm = status_mib(pid, "VmHWM");
  if (!rss || !hwm) return error = "cannot read /proc/PID/status", std::nullopt;
  figures.rss_mb = *rss;
  figures.hwm_mb = *hwm;
  figures.rss_anon_mb = status_mib(pid, "RssAnon").value_or(-1);
  figures.rss_file_mb = status_mib(pid, "RssFile").value_or(-1);
  figures.threads = status_number(pid, "Threads").value_or(0);
  figures.avatar_connections = silent.connections();
  window.kill_and_reap();
  return figures;
}

void BM_IdleMemory(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state, [&](std::string& error) { return idle_memory(settings, error); },
      [&](const auto& figures) {
        state.counters["rows"] = settings.streamers;
        state.counters["settle_s"] = settings.settle_seconds;
        state.counters["rss_mb"] = figures.rss_mb;
        state.counters["hwm_mb"] = figures.hwm_mb;
        state.counters["rss_anon_mb"] = figures.rss_anon_mb;
        state.counters["rss_file_mb"] = figures.rss_file_mb;
        state.counters["threads"] = figures.threads;
        state.counters["avatar_connections"] = figures.avatar_connections;
      });
}

// ---- Window thread CPU while recording ------------------------------------

ScenarioStreamer live_streamer(int i, std::int64_t bitrate_bps) {
  ScenarioStreamer s = generated_streamer(i, nickname_utf8(i), true);
  StreamSource endless;
  endless.bitrate_bps = bitrate_bps;
  endless.hls = false;
  s.streams[kStreamKey] = endless;
  return s;
}

struct CpuFigures {
  double window_cpu_pct = 0;
  double process_cpu_pct = 0;
  double all_recording_s = 0;  // from switching on until every row read "录制中"
  int list_paints = 0;
  int row_updates = 0;  // rows the model redrew
  int recording_at_end = 0;
  double recorded_mb = 0;
};

int rows_recording(const livekeep::shell::StreamerListModel& model) {
  const QString recording = livekeep::shell::qt_text(livekeep::kRecording);
  int count = 0;
  for (int i = 0; i < model.rowCount(); ++i)
    count += model.text(i, StreamerField::record_state) == recording ? 1 : 0;
  return count;
}

std::optional<CpuFigures> window_cpu(const Settings& settings, std::string& error) {
  TempFolder home("livekeep-window-bench");
  if (home.path().empty()) return error = "cannot make a temporary folder", std::nullopt;
  StandInPlatform platform;
  Scenario scenario;
  for (int i = 0; i < settings.live; ++i)
    scenario.streamers.push_back(live_streamer(i, settings.bitrate_bps));
  if (!platform.start(std::move(scenario), &error)) return std::nullopt;
  if (!platform.write_endpoints_json(home.path() + "/endpoints.json") ||
      !write_config(home.path(), settings.live, platform.base_url(Role::kCdn))) {
    return error = "cannot write the home folder", std::nullopt;
  }

  CpuFigures figures;
  {
    auto shell = std::make_unique<ShellApp>(shell_options(home.path()));
    auto& model = shell->window().model();
    auto watch = std::make_unique<PaintWatch>(shell->window(), *shell->window().list()->viewport());
    int row_updates = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, watch.get(),
                     [&row_updates](const QModelIndex& first, const QModelIndex& last) {
                       row_updates += last.row() - first.row() + 1;
                     });
    shell->start();
    const auto switched_on = Clock::now();
    shell->window().toggle_monitor();
    // The monitor visits a row every 300 ms or so: about 20 s for 50 rows.
    const bool all_recording =
        run_events_until([&] { return rows_recording(model) == settings.live; },
                         std::chrono::seconds(2 * settings.live + 60));
    figures.all_recording_s = ms_between(switched_on, Clock::now()) / 1000.0;
    if (!all_recording) {
      error = std::to_string(rows_recording(model)) + " of " + std::to_string(settings.live) +
              " rows recording after " + std::to_string(figures.all_recording_s) + " s";
      return std::nullopt;  // the ShellApp switches off and waits for the recorders
    }

    watch->reset_counts();
    row_updates = 0;
    rusage thread_before{};
    rusage process_before{};
    ::getrusage(RUSAGE_THREAD, &thread_before);
    ::getrusage(RUSAGE_SELF, &process_before);
    const auto measured_from = Clock::now();
    run_events_for(std::chrono::seconds(settings.seconds));
    rusage thread_after{};
    rusage process_after{};
    ::getrusage(RUSAGE_THREAD, &thread_after);
    ::getrusage(RUSAGE_SELF, &process_after);
    const double wall_s = ms_between(measured_from, Clock::now()) / 1000.0;

    figures.window_cpu_pct =
        100.0 * (cpu_seconds(thread_after) - cpu_seconds(thread_before)) / wall_s;
    figures.process_cpu_pct =
        100.0 * (cpu_seconds(process_after) - cpu_seconds(process_before)) / wall_s;
    figures.list_paints = watch->list_paints();
    figures.row_updates = row_updates;
    figures.recording_at_end = shell->monitor().running_recordings();

    shell->window().toggle_monitor();
    shell->monitor().wait_for_recorders();
    for (const auto& recording : shell->monitor().recordings())
      figures.recorded_mb += static_cast<double>(recording.bytes) / (1024.0 * 1024.0);
    watch.reset();
  }
  platform.stop();
  return figures;
}

void BM_WindowThreadCpu(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state, [&](std::string& error) { return window_cpu(settings, error); },
      [&](const auto& figures) {
        state.counters["rows"] = settings.live;
        state.counters["measured_s"] = settings.seconds;
        state.counters["window_cpu_pct"] = figures.window_cpu_pct;
        state.counters["process_cpu_pct"] = figures.process_cpu_pct;
        state.counters["all_recording_s"] = figures.all_recording_s;
        state.counters["list_paints"] = figures.list_paints;
        state.counters["row_updates"] = figures.row_updates;
        state.counters["recording_at_end"] = figures.recording_at_end;
        state.counters["recorded_mb"] = figures.recorded_mb;
      });
}

BENCHMARK(BM_StartToShown)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WindowThreadCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when the application is made.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
