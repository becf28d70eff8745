// The command line of livekeep-cli.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/program_commands.h"

namespace livekeep {

enum class CliCommand { none, add, list, remove, set, stop, record, run };

struct CliOptions {
  std::string home_folder;  // GBK; empty: the default home folder
  bool show_help = false;
  bool show_version = false;
  CliCommand command = CliCommand::none;
  // The command's own arguments, UTF-8 as given: links for add, the row
  // number for remove, stop and record, the setting's name and value for set.
  std::vector<std::string> arguments;
  // run --listen ADDR:PORT: where the status API and page are served; empty
  // for nowhere.
  std::string listen;
};

// The command's name as the control socket's requests carry it ("add", ...).
std::string command_name(CliCommand command);

inline constexpr const char* kCliUsage =
    "usage: livekeep-cli [--home DIR] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  add [LINK...]              resolve links or share texts and add the streamers\n"
    "                             (one per line on standard input when none is given)\n"
    "  list                       show the settings and the streamers\n"
    "  remove N                   remove streamer number N of the list\n"
    "  stop N                     stop the recording of streamer N (in the running program)\n"
    "  record N                   let streamer N record again (in the running program)\n"
    "  set save-folder DIR        where recordings go\n"
    "  set definition NAME        蓝光, 超清, 高清 or 标清\n"
    "  set min-free-megabytes N   free space to leave on the disk (default 2048)\n"
    "  set split-minutes N        start a new file every N minutes (0: off)\n"
    "  set split-megabytes N      start a new file every N MB (0: off)\n"
    "  set post-command CMD       run CMD for every recorded part, without a shell;\n"
    "                             {file} {stem} {nickname} {account} {userid} fill in\n"
    "                             (none: file and streamer appended); \"\" clears\n"
    "  set webhook-add URL [KIND...]\n"
    "                             POST every event, or those of the kinds named, to\n"
    "                             an http or https URL\n"
    "  set webhook-remove URL     stop posting events to URL\n"
    "  run                        monitor and record until Ctrl-C or SIGTERM; while it\n"
    "                             runs, the other commands ask it to act\n"
    "\n"
    "options:\n"
    "  --home DIR                 the folder holding config.json and endpoints.json\n"
    "                             (default: the program's folder when it holds\n"
    "                             config.json or a file named portable, else\n"
    "                             $XDG_CONFIG_HOME/livekeep (~/.config/livekeep)\n"
    "                             with recordings in ~/Videos/LiveKeep)\n"
    "  --listen ADDR:PORT         with run: serve the status page and API there\n"
    "                             (127.0.0.1:8080; another address needs api_key\n"
    "                             in config.json)\n"
    "  -h, --help                 show this help\n"
    "  -V, --version              show the version\n";

// Nothing on a malformed command line; `error` then says why (UTF-8).
std::optional<CliOptions> parse_cli_options(const std::vector<std::string>& args,
                                            std::string& error);

}  // namespace livekeep
