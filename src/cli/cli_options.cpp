#include "cli/cli_options.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "notify/post_command.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

const std::map<std::string_view, CliCommand> kCommands = {
    {"add", CliCommand::add}, {"list", CliCommand::list}, {"remove", CliCommand::remove},
    {"set", CliCommand::set}, {"run", CliCommand::run},
};

bool is_positive_number(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(text) > 0;
}

bool is_number_setting(const std::string& name) {
  return name == "min-free-megabytes" || name == "split-minutes" || name == "split-megabytes";
}

bool is_definition_name(const std::string& utf8) {
  const std::string gbk = utf8_to_gbk(utf8);
  return gbk == kDefinitionBluRay || gbk == kDefinitionSuperHigh || gbk == kDefinitionHigh ||
         gbk == kDefinitionStandard;
}

std::string known_kinds() {
  std::string kinds;
  for (std::string_view kind : event_kind::kAll)
    kinds += (kinds.empty() ? "" : ", ") + std::string(kind);
  return kinds;
}

// set webhook-add URL [KIND...], webhook-remove URL, post-command CMD.
bool check_notify_setting(const std::vector<std::string>& args, std::string& error) {
  const std::string& name = args[0];
  if (name == "webhook-add") {
    if (args.size() < 2 || !is_web_address(args[1])) {
      error = "webhook-add needs an http:// or https:// address";
      return false;
    }
    for (size_t i = 2; i < args.size(); ++i) {
      if (event_kind::is_known(args[i])) continue;
      error = "unknown event kind: " + args[i] + " (kinds: " + known_kinds() + ")";
      return false;
    }
    return true;
  }
  if (name == "webhook-remove") {
    if (args.size() == 2 && !args[1].empty()) return true;
    error = "webhook-remove needs the address to remove";
    return false;
  }
  if (args.size() == 2 && split_command_line(args[1])) return true;
  error = args.size() == 2 ? "post-command has an unclosed quote"
                           : "post-command needs the command as one argument (\"\" clears it)";
  return false;
}

bool is_notify_setting(const std::string& name) {
  return name == "webhook-add" || name == "webhook-remove" || name == "post-command";
}

// The command's arguments must fit it; `error` says what is wrong.
bool check_arguments(const CliOptions& options, std::string& error) {
  const auto& args = options.arguments;
  switch (options.command) {
    case CliCommand::none:
      error = "a command is needed";
      return false;
    case CliCommand::add:
      return true;
    case CliCommand::list:
    case CliCommand::run:
      if (args.empty()) return true;
      error = "unexpected argument: " + args.front();
      return false;
    case CliCommand::remove:
      if (args.size() == 1 && is_positive_number(args[0])) return true;
      error = "remove needs one streamer number, as list shows it";
      return false;
    case CliCommand::set:
      if (!args.empty() && is_notify_setting(args[0])) return check_notify_setting(args, error);
      if (args.size() == 2 && args[0] == "save-folder" && !args[1].empty()) return true;
      if (args.size() == 2 && args[0] == "definition" && is_definition_name(args[1])) return true;
      if (args.size() == 2 && is_number_setting(args[0]) && setting_number(args[1])) return true;
      if (!args.empty() && args[0] == "definition")
        error = "the definition is one of 蓝光, 超清, 高清, 标清";
      else if (!args.empty() && is_number_setting(args[0]))
        error = args[0] + " takes a whole number of at least 0 (0 is off)";
      else
        error =
            "set needs save-folder DIR, definition NAME, min-free-megabytes N, split-minutes N, "
            "split-megabytes N, post-command CMD, webhook-add URL [KIND...] or "
            "webhook-remove URL";
      return false;
  }
  return false;
}

}  // namespace

std::optional<int> setting_number(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 100'000'000) return std::nullopt;
  return value;
}

std::optional<CliOptions> parse_cli_options(const std::vector<std::string>& args,
                                            std::string& error) {
  CliOptions options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && (arg == "-h" || arg == "--help")) {
      options.show_help = true;
    } else if (!options_ended && (arg == "-V" || arg == "--version")) {
      options.show_version = true;
    } else if (!options_ended && (arg == "--home" || arg.starts_with("--home="))) {
      const bool inline_value = arg != "--home";
      if (!inline_value && i + 1 >= args.size()) {
        error = "--home needs a folder";
        return std::nullopt;
      }
      const std::string folder = inline_value ? arg.substr(7) : args[++i];
      if (folder.empty()) {
        error = "--home needs a folder";
        return std::nullopt;
      }
      options.home_folder = utf8_to_gbk(folder);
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
  if (options.show_help || options.show_version) return options;
  if (!check_arguments(options, error)) return std::nullopt;
  return options;
}

}  // namespace livekeep
