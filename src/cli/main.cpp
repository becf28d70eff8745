// livekeep-cli: the terminal front end for servers.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal_toasts.h"
#include "config/recording_settings.h"
#include "monitor/streamer_table.h"
#include "os/os.h"
#include "platform_api/endpoints.h"
#include "text/encoding.h"

namespace {

constexpr const char* kUsage =
    "usage: livekeep-cli [--home DIR]\n"
    "  --home DIR   the folder holding config.json and endpoints.json\n"
    "               (default: the executable's folder)\n";

void print_settings(const livekeep::RecordingSettings& settings) {
  std::cout << "save folder: " << livekeep::gbk_to_utf8(settings.save_folder()) << "\n"
            << "definition:  " << livekeep::gbk_to_utf8(settings.definition()) << "\n";
}

void print_table(const livekeep::StreamerTable& table) {
  using livekeep::StreamerField;
  const int rows = table.row_count();
  std::cout << "streamers:   " << rows << "\n";
  for (int row = 0; row < rows; ++row) {
    auto field = [&](StreamerField f) { return livekeep::gbk_to_utf8(table.get(row, f)); };
    std::cout << "  " << field(StreamerField::nickname) << "(" << field(StreamerField::account)
              << ")  " << field(StreamerField::live_state) << "  "
              << field(StreamerField::record_state) << "  " << field(StreamerField::recorded_size)
              << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options =
      livekeep::parse_cli_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << error << "\n" << kUsage;
    return 2;
  }
  if (options->show_help) {
    std::cout << kUsage;
    return 0;
  }
  const std::string home =
      options->home_folder.empty() ? livekeep::os::executable_folder() : options->home_folder;
  if (!livekeep::os::is_folder(home) && !livekeep::os::create_folders(home)) {
    std::cerr << "cannot use the home folder " << livekeep::gbk_to_utf8(home) << "\n";
    return 1;
  }

  livekeep::TerminalToasts toasts(std::cerr);
  livekeep::RecordingSettings settings;
  settings.apply_setting_defaults(home);
  livekeep::StreamerTable table;
  // Without the platform's hosts every streamer would just read "not live":
  // say so once, at start.
  const livekeep::EndpointsFile endpoints = livekeep::load_endpoints(home);
  if (const std::string notice = livekeep::endpoints_notice(endpoints); !notice.empty())
    toasts.show_toast(livekeep::kToastWarning, notice);

  std::cout << "home folder: " << livekeep::gbk_to_utf8(home) << "\n";
  print_settings(settings);
  print_table(table);
  return 0;
}
