/*
 * Turns the words after the program name into a CliOptions, then checks that the command's
 * arguments fit it. parse_cli_options reads the words from left to right. Options count only until
 * a bare "--". The first word that is not an option becomes the command, and every later word is
 * appended to its arguments. Help and version skip the check. For any other command line,
 * check_arguments gives the last word: run and --listen are checked here, and every other command
 * goes through command_request_error, which also judges the requests sent to a running program.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "service/status_server.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// command_name searches this map by value, so each command's word maps back to it;
// CliCommand::none has no entry, so its name is empty.
const std::map<std::string_view, CliCommand> kCommands = {
    {"add", CliCommand::add}, {"list", CliCommand::list}, {"remove", CliCommand::remove},
    {"set", CliCommand::set}, {"stop", CliCommand::stop}, {"record", CliCommand::record},
    {"run", CliCommand::run},
};

// The command's arguments must fit it; `error` says what is wrong.
bool check_arguments(const CliOptions& options, std::string& error) {
  // This is checked before the switch, so --listen with no command at all reports this error
  // rather than "a command is needed".
  if (!options.listen.empty() && options.command != CliCommand::run) {
    error = "--listen goes with run";
    return false;
  }
  switch (options.command) {
    case CliCommand::none:
      error = "a command is needed";
      return false;
    case CliCommand::run:
      // On a malformed address parse_listen_address fills `error` itself.
      if (!options.listen.empty() && !parse_listen_address(options.listen, &error)) return false;
      if (options.arguments.empty()) return true;
      error = "unexpected argument: " + options.arguments.front();
      return false;
    default:
      // The same request shape that run_cli_command sends to a running program, so the command
      // line and the control socket are held to one rule; an empty error means the arguments fit.
      error = command_request_error({command_name(options.command), options.arguments, {}}, false);
      return error.empty();
  }
}

}  // namespace

std::string command_name(CliCommand command) {
  for (const auto& [name, value] : kCommands)
    if (value == command) return std::string(name);
  return {};
}

std::optional<CliOptions> parse_cli_options(const std::vector<std::string>& args,
                                            std::string& error) {
  CliOptions options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" every word, even one starting with '-', is the command or an argument, e.g.
    // "remove -- -1" passes "-1" on where it would otherwise be an unknown option.
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && (arg == "-h" || arg == "--help")) {
      options.show_help = true;
    } else if (!options_ended && (arg == "-V" || arg == "--version")) {
      options.show_version = true;
    } else if (!options_ended && (arg == "--home" || arg.starts_with("--home="))) {
      // inline_value covers "--home=DIR"; substr(7) drops the 7 characters of "--home=", so
      // "--home=/srv/lk" gives "/srv/lk", and "--home=" alone gives an empty folder and the error
      // below.
      const bool inline_value = arg != "--home";
      if (!inline_value && i + 1 >= args.size()) {
        error = "--home needs a folder";
        return std::nullopt;
      }
      // The next word is taken as the folder even if it starts with '-'.
      const std::string folder = inline_value ? arg.substr(7) : args[++i];
      if (folder.empty()) {
        error = "--home needs a folder";
        return std::nullopt;
      }
      options.home_folder = utf8_to_gbk(folder);
    } else if (!options_ended && (arg == "--listen" || arg.starts_with("--listen="))) {
      const bool inline_value = arg != "--listen";
      if (!inline_value && i + 1 >= args.size()) {
        error = "--listen needs ADDRESS:PORT";
        return std::nullopt;
      }
      options.listen = inline_value ? arg.substr(9) : args[++i];
      if (options.listen.empty()) {
        error = "--listen needs ADDRESS:PORT";
        return std::nullopt;
      }
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      error = "unknown option: " + arg;
      return std::nullopt;
    } else if (options.command == CliCommand::none) {
      const auto command = kCommands.find(arg);
      if (command == kCommands.end()) {
        error = "unknown command: " + arg;
        return std::nullopt;
      }
      options.command = command->second;
    } else {
      options.arguments.push_back(arg);
    }
  }
  // "-h" with no command still succeeds here; main then prints the usage before any command runs.
  if (options.show_help || options.show_version) return options;
  if (!check_arguments(options, error)) return std::nullopt;
  return options;
}

}  // namespace livekeep
