// Where the program keeps config.json and endpoints.json, and where its
// recordings go unless config.json names a save folder. An installed copy
// must never write beside its binaries, and a copy unpacked into a folder of
// its own (portable use) keeps everything in that folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace livekeep::os {

// Which rule named the home folder.
enum class HomeRule {
  named,                     // --home DIR
  portable_marker,           // a file named "portable" beside the program
  config_beside_program,     // config.json beside the program
  endpoints_beside_program,  // endpoints.json beside the program (earlier versions' home)
  user_config,               // $XDG_CONFIG_HOME/livekeep, by default ~/.config/livekeep
};

struct HomeFolder {
  std::string folder;               // without a trailing "/"; empty when none can be named
  std::string default_save_folder;  // where recordings go while no save folder is set
  HomeRule rule = HomeRule::named;
  std::string reason;  // why, in words for `livekeep-cli list` (ASCII)
};

// Everything the choice depends on, read from the system by find_home_folder
// and given directly by tests. Paths are native (UTF-8) here.
struct HomeFolderInputs {
  std::string home_option;     // --home DIR, already absolute; empty when not given
  std::string program_folder;  // the executable's folder; empty when unknown
  bool program_folder_has_portable = false;
  bool program_folder_has_config = false;
  bool program_folder_has_endpoints = false;
  std::string xdg_config_home;  // $XDG_CONFIG_HOME as set; empty when unset
  std::string user_home;        // $HOME, else the account's home
  // The content of $XDG_CONFIG_HOME/user-dirs.dirs; nothing when unreadable.
  std::optional<std::string> user_dirs;
  // The user's settings folder already holds download/, which earlier
  // versions made there for the recordings.
  bool user_config_has_download = false;
};

// The rules, first match wins:
//  1. --home DIR: DIR, recordings in DIR/download;
//  2. the program's folder when it holds a file named "portable", config.json
//     or endpoints.json (the last two: a home earlier versions made there
//     stays where it is); recordings in its download/;
//  3. the user's settings folder $XDG_CONFIG_HOME/livekeep (an unset or
//     relative XDG_CONFIG_HOME means ~/.config), recordings in the user's
//     videos folder from user-dirs.dirs (else ~/Videos) under "LiveKeep",
//     or in its download/ when earlier versions made one there.
// An empty folder means none can be named (no --home and no user home).
HomeFolder choose_home_folder(const HomeFolderInputs& inputs);

// The user's settings base folder: an absolute $XDG_CONFIG_HOME, else
// $HOME/.config; empty without either.
std::string user_config_base(std::string_view xdg_config_home, std::string_view user_home);

// XDG_VIDEOS_DIR from the content of a user-dirs.dirs file, "$HOME" expanded
// and shell quoting undone; nothing when it is not set to "$HOME/..." or an
// absolute path.
std::optional<std::string> videos_folder_from_user_dirs(std::string_view content,
                                                        std::string_view user_home);

// The choice for this process: the inputs read from the environment, the
// executable's folder and the user's files. `home_option` is --home as GBK
// (empty when not given, absolute otherwise); the result's folders are GBK.
HomeFolder find_home_folder(std::string_view home_option);

}  // namespace livekeep::os
