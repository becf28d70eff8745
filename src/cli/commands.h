// The commands of livekeep-cli. Each returns the process's exit status:
// 0 done, 1 failed (with a message on the error stream).
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "monitor/monitor.h"
#include "os/home_folder.h"

namespace livekeep {

struct CliStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// How `run` meets its terminal and learns that it must stop.
struct RunEnvironment {
  bool terminal = false;       // standard output is a terminal: redraw in place
  std::function<int()> width;  // the terminal's columns
  // Waits up to the given time; true once a stop (Ctrl-C, SIGTERM) arrived.
  std::function<bool(std::chrono::milliseconds)> wait_for_stop;
  MonitorTiming timing;  // the program's own pacing unless a test says otherwise
};

// Runs the command the options name in the given home folder (GBK paths).
// While a program runs there (livekeep-cli run, the window), every command
// but run is asked of it over the control socket; otherwise add, list,
// remove and set work on the files, and stop and record say that nothing
// runs.
int run_cli_command(const CliOptions& options, const os::HomeFolder& home, CliStreams io,
                    const RunEnvironment& run_environment);

// The commands on the files, with the home folder's lock held.
int command_add(const std::vector<std::string>& links, const os::HomeFolder& home, CliStreams io);
int command_list(const os::HomeFolder& home, CliStreams io);
int command_remove(int number, const os::HomeFolder& home, CliStreams io);
// `args` are the setting's name and its value (or values), as checked by
// parse_cli_options; a save folder already absolute.
int command_set(const std::vector<std::string>& args, const os::HomeFolder& home, CliStreams io);
// `listen`: where the status API is served ("ADDR:PORT"), empty for nowhere.
int command_run(const os::HomeFolder& home, CliStreams io, const RunEnvironment& environment,
                const std::string& listen = {});

}  // namespace livekeep
