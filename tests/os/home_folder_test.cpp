/*
 * Tests the choice of the home folder and the default save folder. Machine describes one case's
 * environment and files as plain values and turns them into HomeFolderInputs, so
 * choose_home_folder and videos_folder_from_user_dirs can be checked without touching the disk. A
 * fixture then points HOME at a temporary folder to check find_home_folder, which reads the real
 * environment and files. The cases fix the precedence: an explicit --home first, then a portable
 * marker, config.json or endpoints.json beside the program, then the user's settings folder.
 */
#include "os/home_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "os/os.h"

namespace livekeep::os {
namespace {

using livekeep::test::ScopedEnv;
using livekeep::test::TempDir;

// What the machine looks like for one case; the fields not named keep these
// values: an installed program in /usr/bin holding nothing of ours, a user
// with a home and no XDG settings.
struct Machine {
  std::string home_option;
  std::string program_folder = "/usr/bin";
  bool portable = false;
  bool config = false;
  bool endpoints = false;
  std::string xdg_config_home;
  std::string user_home = "/home/mei";
  std::optional<std::string> user_dirs;
  bool user_config_has_download = false;

  // Copies each field one to one; the flags say which files the program folder holds, so a case
  // sets them instead of creating files.
  HomeFolderInputs inputs() const {
    HomeFolderInputs in;
    in.home_option = home_option;
    in.program_folder = program_folder;
    in.program_folder_has_portable = portable;
    in.program_folder_has_config = config;
    in.program_folder_has_endpoints = endpoints;
    in.xdg_config_home = xdg_config_home;
    in.user_home = user_home;
    in.user_dirs = user_dirs;
    in.user_config_has_download = user_config_has_download;
    return in;
  }
};

TEST(HomeFolder, RulesInOrder) {
  struct Case {
    const char* name;
    Machine machine;
    std::string folder;
    std::string save_folder;
    HomeRule rule;
  };
  // Starts from the default machine and applies one edit, so each case states only what differs
  // from the defaults.
  const auto with = [](auto change) {
    Machine m;
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"--home names the folder", with([](Machine& m) { m.home_option = "/srv/lk"; }), "/srv/lk",
       "/srv/lk/download", HomeRule::named},
      {"--home beats a portable marker", with([](Machine& m) {
         // The trailing separator is expected to be dropped from the chosen folder, giving
         // /srv/lk.
         m.home_option = "/srv/lk/";
         m.portable = true;
         m.config = true;
       }),
       "/srv/lk", "/srv/lk/download", HomeRule::named},
      {"portable marker", with([](Machine& m) {
         m.program_folder = "/opt/LiveKeep";
         m.portable = true;
       }),
       "/opt/LiveKeep", "/opt/LiveKeep/download", HomeRule::portable_marker},
      {"config.json beside the program", with([](Machine& m) {
         m.program_folder = "/home/mei/apps/lk";
         m.config = true;
       }),
       "/home/mei/apps/lk", "/home/mei/apps/lk/download", HomeRule::config_beside_program},
      {"the marker is named before config.json", with([](Machine& m) {
         m.portable = true;
         m.config = true;
       }),
       "/usr/bin", "/usr/bin/download", HomeRule::portable_marker},
      {"endpoints.json an earlier version used there", with([](Machine& m) { m.endpoints = true; }),
       "/usr/bin", "/usr/bin/download", HomeRule::endpoints_beside_program},
      {"an unknown program folder holds nothing", with([](Machine& m) {
         // An empty program folder makes its file flags count for nothing, so the choice falls
         // through to the user's settings folder.
         m.program_folder = "";
         m.config = true;
       }),
       "/home/mei/.config/livekeep", "/home/mei/Videos/LiveKeep", HomeRule::user_config},
      {"XDG unset: ~/.config and ~/Videos", Machine{}, "/home/mei/.config/livekeep",
       "/home/mei/Videos/LiveKeep", HomeRule::user_config},
      {"XDG_CONFIG_HOME set", with([](Machine& m) { m.xdg_config_home = "/cfg/mei/"; }),
       "/cfg/mei/livekeep", "/home/mei/Videos/LiveKeep", HomeRule::user_config},
      {"a relative XDG_CONFIG_HOME is ignored", with([](Machine& m) { m.xdg_config_home = "cfg"; }),
       "/home/mei/.config/livekeep", "/home/mei/Videos/LiveKeep", HomeRule::user_config},
      {"the videos folder from user-dirs.dirs", with([](Machine& m) {
         m.user_dirs = "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
       }),
       "/home/mei/.config/livekeep", "/home/mei/Filme/LiveKeep", HomeRule::user_config},
      {"user-dirs.dirs without a videos folder",
       with([](Machine& m) { m.user_dirs = "XDG_MUSIC_DIR=\"$HOME/Music\"\n"; }),
       "/home/mei/.config/livekeep", "/home/mei/Videos/LiveKeep", HomeRule::user_config},
      {"earlier versions' download/ stays the default", with([](Machine& m) {
         // A download folder already inside the settings folder outranks the videos folder named
         // in user-dirs.dirs.
         m.user_dirs = "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
         m.user_config_has_download = true;
       }),
       "/home/mei/.config/livekeep", "/home/mei/.config/livekeep/download", HomeRule::user_config},
      {"no user home, XDG_CONFIG_HOME set", with([](Machine& m) {
         // With no user home no videos folder can be found, so the save folder falls back to
         // download inside the settings folder.
         m.user_home = "";
         m.xdg_config_home = "/cfg";
       }),
       "/cfg/livekeep", "/cfg/livekeep/download", HomeRule::user_config},
      {"neither a user home nor XDG: none", with([](Machine& m) { m.user_home = ""; }), "", "",
       HomeRule::named},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HomeFolder home = choose_home_folder(c.machine.inputs());
    EXPECT_EQ(home.folder, c.folder);
    EXPECT_EQ(home.default_save_folder, c.save_folder);
    // When no folder can be chosen the rule carries no meaning, so it is checked only for cases
    // that found one.
    if (!c.folder.empty()) {
      EXPECT_EQ(home.rule, c.rule);
    }
  }
}

TEST(HomeFolder, ReasonSaysWhichRuleChose) {
  struct Case {
    Machine machine;
    std::string reason_part;
  };
  // Each machine differs from the defaults in one field, selecting one rule whose wording must
  // appear in the reason text.
  Machine named;
  named.home_option = "/srv";
  Machine marker;
  marker.portable = true;
  Machine config;
  config.config = true;
  Machine xdg;
  xdg.xdg_config_home = "/cfg";
  Machine earlier;
  earlier.user_config_has_download = true;
  const std::vector<Case> cases = {
      {named, "given with --home"},
      {marker, "portable: a file named portable beside the program"},
      {config, "portable: config.json beside the program"},
      {Machine{}, "~/.config/livekeep"},
      {xdg, "$XDG_CONFIG_HOME"},
      {earlier, "as earlier versions made it"},
  };
  for (const auto& c : cases) {
    const std::string reason = choose_home_folder(c.machine.inputs()).reason;
    // Only a part of the reason is matched, so the rest of its wording may change freely.
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  }
}

TEST(HomeFolder, VideosFolderFromUserDirs) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // A typical file: comment lines, then one quoted assignment per folder, with $HOME standing for
  // the user's home.
  const std::string written_by_the_tool =
      "# This file is written by xdg-user-dirs-update\n"
      "# If you want to change or add directories, just edit the line you're\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  const std::vector<Case> cases = {
      {"as the tool writes it", written_by_the_tool, "/home/mei/Videos"},
      {"an absolute folder", "XDG_VIDEOS_DIR=\"/media/films\"\n", "/media/films"},
      {"unquoted", "XDG_VIDEOS_DIR=/media/films\n", "/media/films"},
      {"quotes and backslashes undone", "XDG_VIDEOS_DIR=\"$HOME/My \\\"Films\\\" \\\\ all\"",
       "/home/mei/My \"Films\" \\ all"},
      {"UTF-8 names", "XDG_VIDEOS_DIR=\"$HOME/视频\"\n", "/home/mei/视频"},
      {"the home itself (the folder switched off)", "XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/mei"},
      {"leading blanks", "  \tXDG_VIDEOS_DIR=\"$HOME/V\"\n", "/home/mei/V"},
      {"the last assignment wins", "XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n",
       "/home/mei/b"},
      {"a comment after the value", "XDG_VIDEOS_DIR=\"$HOME/V\" # mine\n", "/home/mei/V"},
      {"commented out", "# XDG_VIDEOS_DIR=\"$HOME/V\"\n", std::nullopt},
      {"relative", "XDG_VIDEOS_DIR=\"Videos\"\n", std::nullopt},
      {"another variable", "XDG_VIDEOS_DIR=\"$HOMEBREW/V\"\n", std::nullopt},
      {"a longer name", "MY_XDG_VIDEOS_DIR=\"$HOME/V\"\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a bad line does not undo a good one", "XDG_VIDEOS_DIR=\"$HOME/V\"\nXDG_VIDEOS_DIR=\"x\"\n",
       "/home/mei/V"},
  };
  // Only a line named exactly XDG_VIDEOS_DIR counts, and its value must be absolute or start with
  // $HOME and a separator. Escaped quotes and backslashes are undone and text after the closing
  // quote is ignored. A later valid line overrides an earlier one; an invalid line keeps the
  // previous result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(videos_folder_from_user_dirs(c.content, "/home/mei"), c.expected);
  }
  // Without a home to substitute, a $HOME value yields no folder.
  EXPECT_EQ(videos_folder_from_user_dirs("XDG_VIDEOS_DIR=\"$HOME/V\"", ""), std::nullopt);
}

// The system's side: the environment and the user's files are read, and the
// test program's folder holds none of the portable files.
class HomeFolderOnThisMachine : public ::testing::Test {
 protected:
  // user_ is declared first so it exists before home_ points HOME at it, and home_ is destroyed
  // first, restoring HOME before the folder is removed.
  TempDir user_;
  ScopedEnv home_{"HOME", user_.path().c_str()};
};

TEST_F(HomeFolderOnThisMachine, ReadsTheEnvironmentAndTheUsersFiles) {
  // An empty XDG_CONFIG_HOME is expected to act as unset, so the settings folder falls back to
  // .config under HOME.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", "");
  // An empty --home option leaves the choice to the later rules.
  HomeFolder home = find_home_folder({});
  EXPECT_EQ(home.rule, HomeRule::user_config);
  EXPECT_EQ(home.folder, user_ / ".config/livekeep");
  EXPECT_EQ(home.default_save_folder, user_ / "Videos/LiveKeep");

  ASSERT_TRUE(create_folders(user_ / ".config"));
  std::ofstream(user_ / ".config/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(find_home_folder({}).default_save_folder, user_ / "Filme/LiveKeep");

  // Earlier versions' recordings folder keeps its place.
  ASSERT_TRUE(create_folders(user_ / ".config/livekeep/download"));
  EXPECT_EQ(find_home_folder({}).default_save_folder, user_ / ".config/livekeep/download");

  // Looking writes nothing.
  EXPECT_FALSE(std::filesystem::exists(user_ / "Filme"));
}

TEST_F(HomeFolderOnThisMachine, XdgConfigHomeAndHomeOption) {
  ScopedEnv xdg("XDG_CONFIG_HOME", (user_ / "cfg").c_str());
  EXPECT_EQ(find_home_folder({}).folder, user_ / "cfg/livekeep");
  // user-dirs.dirs is read from the same settings folder.
  ASSERT_TRUE(create_folders(user_ / "cfg"));
  std::ofstream(user_ / "cfg/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/media/films\"\n";
  // An absolute videos folder is used as written, with the program's subfolder appended.
  EXPECT_EQ(find_home_folder({}).default_save_folder, "/media/films/LiveKeep");

  // GBK in, GBK out: "小明".
  const HomeFolder named = find_home_folder("/srv/\xD0\xA1\xC3\xF7");
  EXPECT_EQ(named.rule, HomeRule::named);
  // The named folder comes back byte for byte, unlike create_folders, which writes such names as
  // UTF-8.
  EXPECT_EQ(named.folder, "/srv/\xD0\xA1\xC3\xF7");
  EXPECT_EQ(named.default_save_folder, "/srv/\xD0\xA1\xC3\xF7/download");
}

}  // namespace
}  // namespace livekeep::os
