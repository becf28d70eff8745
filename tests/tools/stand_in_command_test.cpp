// The stand_in_platform command: starts from a scenario file, writes
// endpoints.json, serves, and stops cleanly on SIGTERM.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace livekeep::stand_in {
namespace {

using namespace std::chrono_literals;

class Command {
 public:
  explicit Command(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Command() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `marker` shows up or the time is over.
  bool read_until(const std::string& marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 if it has not ended within the time.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

std::string url_of(const std::string& output, const std::string& role) {
  auto at = output.find(role + " ");
  if (at == std::string::npos) return {};
  auto start = output.find("http", at);
  return output.substr(start, output.find('\n', start) - start);
}

TEST(StandInCommand, ServesTheScenarioAndStopsCleanlyOnSigterm) {
  auto dir = std::filesystem::temp_directory_path() / ("standin-cmd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string endpoints = (dir / "endpoints.json").string();
  Command command(
      {LIVEKEEP_STAND_IN_COMMAND, "--scenario", LIVEKEEP_DEMO_SCENARIO, "--endpoints", endpoints});
  ASSERT_GT(command.pid(), 0);
  ASSERT_TRUE(command.read_until("running", 20s)) << command.output();

  std::ifstream in(endpoints);
  auto json = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ("http://" + json["short_link"].get<std::string>(),
            url_of(command.output(), "short_link"));

  httplib::Client control(url_of(command.output(), "control"));
  control.set_connection_timeout(2, 0);
  control.set_read_timeout(5, 0);
  auto state = control.Get("/control/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("7312345678901234567"), std::string::npos);

  ASSERT_EQ(kill(command.pid(), SIGTERM), 0);
  EXPECT_EQ(command.wait_exit(20s), 0);
  EXPECT_TRUE(command.read_until("stopped", 5s)) << command.output();
  std::filesystem::remove_all(dir);
}

TEST(StandInCommand, RefusesABadCommandLineOrScenario) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{LIVEKEEP_STAND_IN_COMMAND}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--scenario"}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--bogus", "x"}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--scenario", "/nonexistent/scenario.json"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    Command command(c.args);
    ASSERT_GT(command.pid(), 0);
    EXPECT_EQ(command.wait_exit(20s), c.status);
  }
}

}  // namespace
}  // namespace livekeep::stand_in
