#include "cli/cli_options.h"

#include "text/encoding.h"

namespace livekeep {

std::optional<CliOptions> parse_cli_options(const std::vector<std::string>& args,
                                            std::string& error) {
  CliOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.show_help = true;
    } else if (arg == "--home") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "--home needs a folder";
        return std::nullopt;
      }
      options.home_folder = utf8_to_gbk(args[++i]);
    } else {
      error = "unknown argument: " + arg;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace livekeep
