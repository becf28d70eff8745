/*
 * Chooses where settings and recordings live. choose_home_folder works only on a HomeFolderInputs
 * and tries, in order, --home, the program's own folder and the user's settings folder.
 * find_home_folder fills those inputs from the environment, the account database and files on
 * disk. Inside, paths are UTF-8; they are turned back into GBK where the os file calls and the
 * result need them.
 */
#include "os/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::os {
namespace {

constexpr std::string_view kPortableMarker = "portable";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kEndpointsFileName = "endpoints.json";
constexpr std::string_view kDownloadFolderName = "download";
constexpr std::string_view kVideosFolderName = "LiveKeep";

// Joins with one "/" and drops a trailing one, so "/a/" + "b" and "/a" + "b"
// name the same folder.
std::string join(std::string_view folder, std::string_view name) {
  // "/a/" and "b" give "/a//b", which collapses to "/a/b". The root keeps its single '/'.
  std::string path = collapse_doubled_separators(std::string(folder) + "/" + std::string(name));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string without_trailing_separators(std::string path) {
  path = collapse_doubled_separators(path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

HomeFolder in_folder(std::string folder, HomeRule rule, std::string reason) {
  HomeFolder home;
  home.folder = without_trailing_separators(std::move(folder));
  home.default_save_folder = join(home.folder, kDownloadFolderName);
  home.rule = rule;
  home.reason = std::move(reason);
  return home;
}

std::optional<HomeFolder> beside_program(const HomeFolderInputs& in) {
  if (in.program_folder.empty()) return std::nullopt;
  // The checks run in this order, so a folder holding both the portable marker and config.json is
  // reported under the marker.
  if (in.program_folder_has_portable)
    return in_folder(in.program_folder, HomeRule::portable_marker,
                     "portable: a file named portable beside the program");
  if (in.program_folder_has_config)
    return in_folder(in.program_folder, HomeRule::config_beside_program,
                     "portable: config.json beside the program");
  if (in.program_folder_has_endpoints)
    return in_folder(in.program_folder, HomeRule::endpoints_beside_program,
                     "portable: endpoints.json beside the program, where earlier versions kept it");
  return std::nullopt;
}

HomeFolder in_user_config(const HomeFolderInputs& in) {
  const std::string base = user_config_base(in.xdg_config_home, in.user_home);
  // With no absolute XDG_CONFIG_HOME and no user home, the returned folder is empty, which callers
  // read as no home.
  if (base.empty()) return {};
  // Relative values are ignored here as in user_config_base, so the reason names the source that
  // was actually used.
  const bool xdg = !in.xdg_config_home.empty() && in.xdg_config_home.front() == '/';
  HomeFolder home = in_folder(join(base, "livekeep"), HomeRule::user_config,
                              xdg ? "the user's settings folder, from $XDG_CONFIG_HOME"
                                  : "the user's settings folder, ~/.config/livekeep");
  if (in.user_config_has_download) {
    home.reason += "; recordings in its download folder, as earlier versions made it";
    return home;
  }
  std::optional<std::string> videos;
  if (in.user_dirs) videos = videos_folder_from_user_dirs(*in.user_dirs, in.user_home);
  // Without a user home there is no videos folder to guess: the settings
  // folder still is one.
  if (!videos && in.user_home.empty()) return home;
  // With home "/home/u" and no usable XDG_VIDEOS_DIR, this gives "/home/u/Videos/LiveKeep".
  home.default_save_folder = join(videos.value_or(join(in.user_home, "Videos")), kVideosFolderName);
  return home;
}

// A shell word as user-dirs.dirs writes it: double quotes, with "\" escaping
// the next character inside them.
std::string unquote(std::string_view value) {
  std::string text;
  bool quoted = false;
  // Quotes toggle rather than being kept. A backslash takes the next character literally, quoted
  // or not, and a lone trailing backslash stays. Outside quotes a space, tab or '#' ends the word,
  // so "$HOME/My Videos" # note gives $HOME/My Videos.
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else if (!quoted && (c == ' ' || c == '\t' || c == '#')) {
      break;
    } else {
      text += c;
    }
  }
  return text;
}

std::string user_home_from_system() {
  // HOME is used only when it is absolute. Otherwise the account's entry from the password
  // database is used, and that lookup gives empty if the entry outgrows the 16 KiB buffer.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string user_config_base(std::string_view xdg_config_home, std::string_view user_home) {
  if (!xdg_config_home.empty() && xdg_config_home.front() == '/')
    return without_trailing_separators(std::string(xdg_config_home));
  if (user_home.empty()) return {};
  return join(user_home, ".config");
}

std::optional<std::string> videos_folder_from_user_dirs(std::string_view content,
                                                        std::string_view user_home) {
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
  std::optional<std::string> found;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    // As the shell reads the file: the last assignment wins.
    const std::string value = unquote(line.substr(kKey.size()));
    // "$HOMEX" is not matched. substr(5) leaves "" or the "/..." tail, so with home "/home/u",
    // "$HOME/Videos/" becomes "/home/u/Videos". A relative value is ignored and keeps any earlier
    // match.
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // Without a user home, "$HOME" cannot be expanded, so the line is skipped.
      if (user_home.empty()) continue;
      found = without_trailing_separators(std::string(user_home) + value.substr(5));
    } else if (value.starts_with("/")) {
      found = without_trailing_separators(value);
    }
  }
  return found;
}

HomeFolder choose_home_folder(const HomeFolderInputs& inputs) {
  if (!inputs.home_option.empty())
    return in_folder(inputs.home_option, HomeRule::named, "given with --home");
  if (std::optional<HomeFolder> portable = beside_program(inputs)) return *portable;
  return in_user_config(inputs);
}

HomeFolder find_home_folder(std::string_view home_option) {
  HomeFolderInputs in;
  // The inputs are UTF-8, so --home and the executable's folder are converted here.
  in.home_option = gbk_to_utf8(home_option);
  in.program_folder = gbk_to_utf8(executable_folder());
  if (!in.program_folder.empty()) {
    const auto beside = [&](std::string_view name) {
      // path_exists takes GBK, so the GBK executable_folder is joined here rather than the
      // converted in.program_folder.
      return path_exists(executable_folder() + "/" + std::string(name));
    };
    in.program_folder_has_portable = beside(kPortableMarker);
    in.program_folder_has_config = beside(kConfigFileName);
    in.program_folder_has_endpoints = beside(kEndpointsFileName);
  }
  in.xdg_config_home = environment("XDG_CONFIG_HOME");
  in.user_home = user_home_from_system();
  const std::string base = user_config_base(in.xdg_config_home, in.user_home);
  if (!base.empty()) {
    // read_file and is_folder take GBK paths, hence the conversion back. An unreadable
    // user-dirs.dirs leaves user_dirs empty.
    in.user_dirs = read_file(utf8_to_gbk(join(base, "user-dirs.dirs")));
    in.user_config_has_download =
        is_folder(utf8_to_gbk(join(join(base, "livekeep"), kDownloadFolderName)));
  }
  HomeFolder home = choose_home_folder(in);
  // Only the folders go back to GBK; reason stays as written.
  home.folder = utf8_to_gbk(home.folder);
  home.default_save_folder = utf8_to_gbk(home.default_save_folder);
  return home;
}

}  // namespace livekeep::os
