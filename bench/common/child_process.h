// A child process of a benchmark, started with posix_spawn (the benchmark
// runs server threads, so no fork), with its exit status and rusage from
// wait4: CPU and peak memory of the child alone, never of the servers in the
// benchmark's own process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace livekeep::bench {

// A child process with its rusage; killed and reaped if it is still running
// when this goes away, so a failed run leaves nothing behind.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // posix_spawn rather than fork: this process runs the servers' threads.
  bool spawn(const std::vector<std::string>& args, const std::string& out_path,
             const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const bool started = spawn_with(args, actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    if (started) pid_ = pid;
    return started;
  }

  // The same, started by a small shell that leaves it to this process. A
  // process keeps in its peak resident memory the memory of the one it was
  // cloned from, so a direct child of this one would report the servers' and
  // the expected streams' memory as its own; a shell's few pages do not
  // matter.
  bool spawn_grandchild(std::vector<std::string> args, const std::string& out_path,
                        const std::string& err_path) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    args.insert(args.begin(), {"/bin/sh", "-c",
                               "out=$1; err=$2; shift 2; \"$@\" </dev/null >\"$out\" 2>\"$err\" & "
                               "echo $!",
                               "sh", out_path, err_path});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t shell = -1;
    const bool started = spawn_with(args, actions, shell);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string text;  // the child's pid
    while (started) {
      char block[64];
      const ssize_t n = ::read(pipe_fds[0], block, sizeof block);
      if (n > 0) text.append(block, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(pipe_fds[0]);
    if (!started) return false;
    // Once the shell is reaped, its child has been handed to this process.
    int status = 0;
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid > 0) pid_ = pid;
    return pid > 0;
  }

  // True once the process has ended; its status and rusage are then kept.
  bool reap(bool block) {
    if (pid_ <= 0 || ended_) return ended_;
    pid_t got = -1;
    do {
      got = ::wait4(pid_, &status_, block ? 0 : WNOHANG, &usage_);
    } while (got < 0 && errno == EINTR);
    if (got == pid_ || got < 0) ended_ = true;
    return ended_;
  }

  bool wait_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reap(false)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool signal(int number) const { return pid_ > 0 && !ended_ && ::kill(pid_, number) == 0; }
  bool ended() const { return ended_; }
  // The exit status, or 128 + the signal that ended it.
  int exit_status() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
  }
  const rusage& usage() const { return usage_; }

 private:
  static bool spawn_with(const std::vector<std::string>& args,
                         const posix_spawn_file_actions_t& actions, pid_t& pid) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  rusage usage_{};
};

}  // namespace livekeep::bench
