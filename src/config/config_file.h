// config.json: what the user set up between runs (the save folder, the
// definition and the streamers' five identity fields), in the program's home
// folder. Loaded once at start; written whole after every change.
//
// The file is UTF-8 JSON without a byte-order mark, laid out as the JSON
// serializer writes it with pretty and escape on:
//
//   {
//   	"config":{
//   		"save":"/home/me/rec",
//   		"definition":"蓝光"
//   	},
//
// ("config" also holds "min_free_megabytes", "split_minutes" and
// "split_megabytes" once they differ from their defaults 2048, 0 and 0,
// "post_command" once one is set and "notify_live":false once the window's
// live messages are switched off.)
//   	"user":[{
//   			"nickname":"...", "account":"...", "userid":"...", "sec_uid":"...",
//   "avatar":"..."
//   		}]
//   }
//
//   	"webhooks":[{
//   			"url":"https://example.com/hook", "events":["streamer_live"]
//   		}]
//
// (CR LF line ends, one TAB per level, each row member on its own line, no
// line break after the last "}"; "user" is absent when there are no rows,
// "webhooks" when there are no hooks, and a hook's "events" when it wants
// every event.) A file that holds webhook addresses is written readable by
// its owner only (0600); addresses often carry tokens.
//
// On reading, a "webhooks" element may also be a bare address text, and an
// element without an address is passed over.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/recording_settings.h"
#include "config/streamer_profile.h"
#include "json/json_document.h"

namespace livekeep {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kConfigBackupFileName = "config.json.bak";

// Warning shown once when an unreadable config.json was set aside (GBK):
// "config.json 无法读取，已保存为 config.json.bak"
inline constexpr std::string_view kConfigBackupNotice =
    "config.json \xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xA3\xAC\xD2\xD1\xB1\xA3\xB4\xE6\xCE\xAA "
    "config.json.bak";

// Start of the warning shown when config.json could not be written, followed by
// the reason (GBK): "config.json 保存失败："
inline constexpr std::string_view kConfigSaveFailedPrefix =
    "config.json \xB1\xA3\xB4\xE6\xCA\xA7\xB0\xDC\xA3\xBA";
// Start of the warning shown when an existing config.json could not be read
// at all (GBK): "config.json 读取失败："
inline constexpr std::string_view kConfigReadFailedPrefix =
    "config.json \xB6\xC1\xC8\xA1\xCA\xA7\xB0\xDC\xA3\xBA";

struct ConfigLoad {
  int read_error = 0;       // the system's error when the file exists but could not be read
  bool found = false;       // config.json existed; the settings were set from it
  bool unreadable = false;  // it exists but cannot be read or holds no JSON object (a blank
                            // file does not count); kept as .bak at the next save
  int rows_stored = 0;      // streamer rows found in the file
  int rows_added = 0;       // of which the table took (duplicates are dropped there)
  // The status API's key, "api_key" at the top level (UTF-8); empty for none.
  std::string api_key;
};

// Members of config.json that hold secrets (the status API's key, webhook
// addresses that may carry tokens): a file that has any is written
// owner-only (0600), and one found readable by others is made so at load.
inline constexpr std::string_view kPrivateConfigMembers[] = {"api_key", "webhooks"};

struct ConfigSave {
  bool written = false;      // config.json now holds the state given
  bool backup_made = false;  // this save first kept the unreadable file as config.json.bak
  int error = 0;             // the system's error when not written
};

// Decides when a failed save is worth telling: once per cause, so a full disk
// does not repeat the same warning at every change, and again after a save
// has succeeded in between. Not thread-safe: one per front end, used where
// its saves are reported.
class SaveFailureNotice {
 public:
  // The warning to show for this save's outcome (GBK), or the empty text.
  std::string notice_for(const ConfigSave& saved);

 private:
  int reported_error_ = 0;
};

// "config.json 中有 N 个重复的主播，已忽略" (GBK) when the load dropped rows
// whose userid an earlier row already had, or the empty text: said once, at
// start, so a hand edit that doubled rows does not go unnoticed.
std::string duplicate_rows_notice(const ConfigLoad& loaded);

// "config.json 读取失败：<reason>" for a load that could not read the file, or
// the empty text.
std::string config_read_failure_text(const ConfigLoad& loaded);

// The numeric settings; each is written only when it differs from its
// default, so a file that never set them keeps its layout.
struct ConfigNumbers {
  int min_free_megabytes = kDefaultMinFreeMegabytes;
  int split_minutes = 0;
  int split_megabytes = 0;
};

// The settings beside the numbers, written only when they differ from their
// defaults: the post-recording command, the window's live messages, the
// webhooks.
struct ConfigExtras {
  std::string post_command;  // GBK
  bool notify_live = true;
  std::vector<WebhookSetting> webhooks;
};

class ConfigFile {
 public:
  // `home_folder` is GBK, with or without a trailing "/".
  explicit ConfigFile(std::string_view home_folder);
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  std::string path() const;         // home/config.json, GBK
  std::string backup_path() const;  // home/config.json.bak, GBK

  // Reads config.json. Members other than "config" and "user" are kept as
  // they are and written back by every save. Each stored row, in file order, goes through
  // `add_streamer` (true when the table took it; a repeated userid is dropped
  // there). Whenever the file exists both settings are set from it, to the
  // empty text when a member is missing or the file does not parse. Without a
  // file nothing changes.
  ConfigLoad load_config(RecordingSettings& settings,
                         const std::function<bool(const StreamerProfile&)>& add_streamer);

  // Writes the settings and the rows through a temporary file renamed over
  // config.json, so a crash leaves the old or the new file. Saves from
  // different threads run one after another, and `rows` is called inside, so
  // the last save always writes the latest rows. When the loaded file was
  // unreadable, its bytes are first kept as config.json.bak; if that fails,
  // config.json is left alone and nothing is written.
  ConfigSave save_config(const RecordingSettings& settings,
                         const std::function<std::vector<StreamerProfile>()>& rows);

  static ConfigNumbers numbers_of(const RecordingSettings& settings);
  static ConfigExtras extras_of(const RecordingSettings& settings);

  // The file's bytes (UTF-8) for the given settings and rows (GBK).
  static std::string config_text(std::string_view save_folder, std::string_view definition,
                                 const std::vector<StreamerProfile>& rows,
                                 const ConfigNumbers& numbers = {},
                                 const ConfigExtras& extras = {});

 private:
  // The file's bytes: config_text's members, then the kept ones.
  std::string text_with_kept_members(const RecordingSettings& settings,
                                     const std::vector<StreamerProfile>& rows) const;

  std::string home_;
  std::mutex save_mutex_;
  bool backup_pending_ = false;  // guarded by save_mutex_
  // Top-level members this program does not manage, as loaded; an object.
  JsonDocument kept_;          // guarded by save_mutex_
  bool kept_private_ = false;  // guarded by save_mutex_
};

}  // namespace livekeep
