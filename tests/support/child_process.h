// Runs a program as a child process for end-to-end tests: feeds its standard
// input, gathers its standard output and error, sends it signals and waits
// for it with a bound. A child still running at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace livekeep::test {

class ChildProcess {
 public:
  // args[0] is the program's path. `input` is written to its standard input,
  // which is then closed.
  explicit ChildProcess(std::vector<std::string> args, std::string input = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Reads output until `marker` has shown up on standard output `count`
  // times, or the time is over.
  bool read_until(const std::string& marker, std::chrono::milliseconds limit, int count = 1);
  // The exit status (128 + signal when killed), or -1 if it has not ended in
  // time. Gathers the rest of the output.
  int wait_exit(std::chrono::milliseconds limit);
  bool signal(int signal_number) const;

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  // Reads what is ready within `limit`; false once both streams have ended.
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string output_;
  std::string errors_;
};

}  // namespace livekeep::test
