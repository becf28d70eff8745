// Command-line options of livekeep-cli.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace livekeep {

struct CliOptions {
  std::string home_folder;  // GBK; empty: the executable's folder
  bool show_help = false;
};

// Nothing on a malformed command line; `error` then says why (UTF-8).
std::optional<CliOptions> parse_cli_options(const std::vector<std::string>& args,
                                            std::string& error);

}  // namespace livekeep
