/*
 * Starts a program with posix_spawn, wired to three pipes: the whole input goes in up front and
 * standard input is then closed, while output and errors are gathered by pump. read_until and
 * wait_exit both loop over pump under deadlines; wait_exit also reaps the child once and caches
 * its status, after which signal refuses and the destructor has nothing to kill.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace livekeep::test {
namespace {

using Clock = std::chrono::steady_clock;

// Time left before the deadline, clamped to zero because poll treats a negative timeout as waiting
// forever.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, std::string input) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions below give the child its
  // own copies on descriptors 0, 1 and 2, which do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // On failure pid_ is -1, so started() is false and the destructor and signal leave it alone.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends is what lets pump see end of file once the
  // child exits; an open write end here would keep the streams open.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs fit the pipe; the child reads them whenever it likes.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the write end gives the child end of file on standard input after the input.
  close(in[1]);
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  // A child never reaped is killed and waited for, so it is neither left running nor left as a
  // zombie.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int open_streams = (out_ >= 0) + (err_ >= 0);
  if (open_streams == 0) return false;
  // poll ignores negative descriptors, so a stream that already ended is skipped; a timeout
  // returns true because the streams are still open.
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  int* ends[2] = {&out_, &err_};
  std::string* texts[2] = {&output_, &errors_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(*ends[i]);
      *ends[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::read_until(const std::string& marker, std::chrono::milliseconds limit,
                              int count) {
  const auto deadline = Clock::now() + limit;
  auto seen = [&] {
    int n = 0;
    // Counts non-overlapping occurrences by resuming after each match; with marker "ab" and output
    // "abab", two are seen.
    for (size_t at = output_.find(marker); at != std::string::npos;
         at = output_.find(marker, at + marker.size()))
      ++n;
    return n >= count;
  };
  while (!seen()) {
    if (Clock::now() >= deadline) return false;
    // Each pump waits at most 100 ms. Once both streams have ended no more can arrive, so the
    // answer is whatever has been seen.
    if (!pump(std::min(left_until(deadline), std::chrono::milliseconds(100)))) return seen();
  }
  return true;
}

int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The rest of its output, up to the ends of both streams.
      while (Clock::now() < deadline && pump(left_until(deadline))) {
      }
      return status_;
    }
    // When both streams have already ended pump returns at once, so the sleep keeps the loop from
    // spinning while it waits for the exit.
    if (!pump(std::chrono::milliseconds(10)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is left running; the destructor kills it.
  return -1;
}

bool ChildProcess::signal(int signal_number) const {
  // Refused after the child has been reaped, when its pid may belong to another process.
  return pid_ > 0 && !exited_ && kill(pid_, signal_number) == 0;
}

}  // namespace livekeep::test
