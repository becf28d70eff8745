// livekeep-cli: the terminal front end for servers.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/commands.h"
#include "os/home_folder.h"
#include "os/os.h"
#include "text/encoding.h"

namespace {

// Ctrl-C, SIGTERM and a hang-up, read from a descriptor instead of interrupting the
// threads, so `run` can end the recordings cleanly.
class StopSignals {
 public:
  // A negative descriptor makes wait always report no stop.
  StopSignals() : fd_(livekeep::os::stop_signal_descriptor()) {}
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
  }

  bool wait(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error counts as no stop within this wait.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    signalfd_siginfo info;
    bool arrived = false;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) arrived = true;
    return arrived;
  }

 private:
  int fd_ = -1;
};

int terminal_width() {
  winsize size{};
  // Falls back to 100 columns when standard output is no terminal or reports a width of zero.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

// --home as an absolute folder, so the save folder and the lock name the same
// place whatever the current directory; empty when not given.
std::string absolute_home_option(const livekeep::CliOptions& options) {
  if (options.home_folder.empty()) return {};
  std::error_code error;
  const auto absolute =
      std::filesystem::absolute(livekeep::gbk_to_utf8(options.home_folder), error);
  // The path is made absolute in UTF-8 and returned in GBK; if that fails, the folder is kept as
  // given.
  return error ? options.home_folder : livekeep::utf8_to_gbk(absolute.lexically_normal().string());
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that a write to a closed pipe or socket fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  const auto options =
      livekeep::parse_cli_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    // Exit status 2 for a malformed command line, followed by the usage.
    std::cerr << "livekeep-cli: " << error << "\n" << livekeep::kCliUsage;
    return 2;
  }
  // When both -h and -V are given, help wins.
  if (options->show_help) {
    std::cout << livekeep::kCliUsage;
    return 0;
  }
  if (options->show_version) {
    std::cout << "livekeep-cli " << LIVEKEEP_VERSION << "\n";
    return 0;
  }

  // With an empty option, find_home_folder chooses the default folder.
  const livekeep::os::HomeFolder home =
      livekeep::os::find_home_folder(absolute_home_option(*options));
  if (home.folder.empty()) {
    std::cerr << "livekeep-cli: no home folder: HOME is not set; name one with --home\n";
    return 1;
  }
  // A missing home folder is created, parent folders included.
  if (!livekeep::os::is_folder(home.folder) && !livekeep::os::create_folders(home.folder)) {
    std::cerr << "livekeep-cli: cannot use the home folder " << livekeep::gbk_to_utf8(home.folder)
              << "\n";
    return 1;
  }

  std::optional<StopSignals> signals;
  // Only run reads stop signals from a descriptor.
  if (options->command == livekeep::CliCommand::run) signals.emplace();
  livekeep::RunEnvironment environment;
  environment.terminal = isatty(STDOUT_FILENO) == 1;
  environment.width = terminal_width;
  environment.wait_for_stop = [&](std::chrono::milliseconds limit) {
    // Without a signal descriptor the wait reports no stop.
    return signals && signals->wait(limit);
  };
  return livekeep::run_cli_command(*options, home, {std::cin, std::cout, std::cerr}, environment);
}
