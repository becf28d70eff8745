#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal_toasts.h"
#include "monitor/state_texts.h"

namespace livekeep {
namespace {

TEST(CliOptions, HomeFolderAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string home;
    bool help;
  };
  const std::vector<Case> cases = {
      {{}, true, "", false},
      {{"--home", "/srv/lk"}, true, "/srv/lk", false},
      {{"--home", "/srv/小明"}, true, "/srv/\xD0\xA1\xC3\xF7", false},
      {{"--help"}, true, "", true},
      {{"--home"}, false, "", false},
      {{"--home", ""}, false, "", false},
      {{"--bogus"}, false, "", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto options = parse_cli_options(c.args, error);
    ASSERT_EQ(options.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->home_folder, c.home);
    EXPECT_EQ(options->show_help, c.help);
  }
}

TEST(TerminalToasts, OneUtf8LinePerToast) {
  std::ostringstream out;
  TerminalToasts toasts(out);
  toasts.show_toast(kToastError, kStopBeforeRemoving);
  toasts.show_toast(kToastSuccess, "ok");
  EXPECT_EQ(out.str(), "[错误] 请先停止录制，再移除\n[成功] ok\n");
}

}  // namespace
}  // namespace livekeep
