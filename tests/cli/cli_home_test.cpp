// Where livekeep-cli keeps its files when started as an installed program, a
// portable copy or with --home: a copy of the program in a folder of its own,
// run with a user's environment of the test's making.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "common/temp_dir.h"
#include "support/child_process.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class CliHomeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_folder());
    fs::create_directories(user_ / "home");
    // A hard link runs the same program from another folder; /proc/self/exe
    // names the link's folder. A copy does where links cannot be made.
    std::error_code error;
    fs::create_hard_link(LIVEKEEP_CLI_COMMAND, program(), error);
    if (error) fs::copy_file(LIVEKEEP_CLI_COMMAND, program());
  }

  fs::path program_folder() const { return fs::path(dir_.path()) / "bin"; }
  fs::path program() const { return program_folder() / "livekeep-cli"; }
  std::string user_home() const { return user_ / "home"; }

  // Runs `livekeep-cli ARGS` with HOME set to the user's home and only the
  // named XDG variable, as a login would.
  int cli(std::vector<std::string> args, const std::string& xdg_config_home = {}) {
    std::vector<std::string> command = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME",
                                        "HOME=" + user_home()};
    if (!xdg_config_home.empty()) command.push_back("XDG_CONFIG_HOME=" + xdg_config_home);
    command.push_back(program().string());
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess child(command);
    EXPECT_TRUE(child.started());
    const int status = child.wait_exit(60s);
    output_ = child.output();
    errors_ = child.errors();
    return status;
  }

  std::string line_after(const std::string& label) const {
    std::smatch match;
    const std::regex pattern(label + " *(.*)");
    return std::regex_search(output_, match, pattern) ? match[1].str() : "";
  }

  TempDir dir_;
  TempDir user_;
  std::string output_;
  std::string errors_;
};

TEST_F(CliHomeFolder, ListSaysWhichRuleChoseTheFolder) {
  struct Case {
    const char* name;
    std::string beside_program;  // a file put beside the program first; empty: none
    std::string home_option;
    std::string xdg_config_home;
    std::string user_dirs;  // content of the settings folder's user-dirs.dirs
    std::string folder;
    std::string reason;
    std::string save_folder;
  };
  const std::string bin = program_folder().string();
  const std::string home = user_home();
  const std::string other = user_ / "elsewhere";
  const std::vector<Case> cases = {
      {"installed, XDG unset", "", "", "", "", home + "/.config/livekeep",
       "the user's settings folder, ~/.config/livekeep", home + "/Videos/LiveKeep"},
      {"installed, XDG set", "", "", user_ / "cfg", "", user_ / "cfg/livekeep",
       "from $XDG_CONFIG_HOME", home + "/Videos/LiveKeep"},
      {"installed, videos folder from user-dirs.dirs", "", "", "",
       "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home + "/.config/livekeep", "the user's settings folder",
       home + "/Filme/LiveKeep"},
      {"portable marker", "portable", "", "", "", bin,
       "portable: a file named portable beside the program", bin + "/download"},
      {"config.json beside the program", "config.json", "", "", "", bin,
       "portable: config.json beside the program", bin + "/download"},
      {"--home over everything", "portable", other, "", "", other, "given with --home",
       other + "/download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A config.json as a portable copy writes it: its default save folder
    // spelled out.
    if (!c.beside_program.empty()) {
      std::ofstream(program_folder() / c.beside_program)
          << (c.beside_program == "config.json" ? R"({"config":{"save":")" + bin + R"(/download"}})"
                                                : "");
    }
    const std::string settings = c.xdg_config_home.empty() ? home + "/.config" : c.xdg_config_home;
    if (!c.user_dirs.empty()) {
      fs::create_directories(settings);
      std::ofstream(settings + "/user-dirs.dirs") << c.user_dirs;
    }
    std::vector<std::string> args = {"list"};
    if (!c.home_option.empty()) args.insert(args.begin(), {"--home", c.home_option});

    EXPECT_EQ(cli(args, c.xdg_config_home), 0) << errors_;
    const std::string home_line = line_after("home folder:");
    EXPECT_TRUE(home_line.starts_with(c.folder + " (")) << output_;
    EXPECT_NE(home_line.find(c.reason), std::string::npos) << output_;
    EXPECT_EQ(line_after("save folder:"), c.save_folder) << output_;
    EXPECT_TRUE(fs::is_directory(c.folder));
    EXPECT_TRUE(fs::is_directory(c.save_folder));

    // Nothing is written beside the program unless it is the home folder.
    std::set<std::string> expected_beside = {"livekeep-cli"};
    if (!c.beside_program.empty()) expected_beside.insert(c.beside_program);
    if (c.folder == bin) expected_beside.insert("download");
    EXPECT_EQ(names_in(program_folder()), expected_beside);

    if (!c.beside_program.empty()) fs::remove_all(program_folder() / c.beside_program);
    fs::remove_all(program_folder() / "download");
    fs::remove_all(user_home());
    fs::remove_all(c.xdg_config_home.empty() ? other : c.xdg_config_home);
    fs::create_directories(user_home());
  }
}

TEST_F(CliHomeFolder, AnEarlierVersionsHomeKeepsItsFilesWhereTheyAre) {
  // Beside the program: endpoints.json, as the program's folder used to be
  // the home whenever it was writable.
  std::ofstream(program_folder() / "endpoints.json") << "{}";
  ASSERT_EQ(cli({"list"}), 0) << errors_;
  EXPECT_NE(
      line_after("home folder:").find(program_folder().string() + " (portable: endpoints.json"),
      std::string::npos)
      << output_;
  fs::remove(program_folder() / "endpoints.json");

  // In the settings folder: its download/ stays the recordings' default.
  const std::string settings = user_home() + "/.config/livekeep";
  fs::create_directories(settings + "/download");
  ASSERT_EQ(cli({"list"}), 0) << errors_;
  EXPECT_EQ(line_after("save folder:"), settings + "/download") << output_;
  EXPECT_FALSE(fs::exists(user_home() + "/Videos"));
}

TEST_F(CliHomeFolder, SetSaveFolderWritesIntoTheChosenHome) {
  const std::string videos = user_ / "rec";
  ASSERT_EQ(cli({"set", "save-folder", videos}), 0) << errors_;
  std::ifstream config(user_home() + "/.config/livekeep/config.json");
  const std::string text{std::istreambuf_iterator<char>(config), {}};
  EXPECT_NE(text.find("\"save\":\"" + videos + "\""), std::string::npos) << text;
  EXPECT_EQ(names_in(program_folder()), std::set<std::string>{"livekeep-cli"});
}

}  // namespace
}  // namespace livekeep::test
