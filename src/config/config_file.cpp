/*
 * Loads and saves config.json. load_config treats a blank file as empty and an unparsable one as
 * empty with a backup pending, keeps the top-level members it does not manage, feeds each stored
 * row to the caller and sets the recording settings. save_config, under the same mutex, first
 * copies a pending unreadable file to config.json.bak, then writes config_text plus the kept
 * members atomically, owner-only when secrets are present. load_config must run first for the kept
 * members and the pending backup to reflect the file. The free functions turn load and save
 * results into notices.
 */
#include "config/config_file.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "json/json_document.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// A file holding nothing but blanks is what an interrupted hand edit or a
// fresh `touch` leaves; it carries no data worth keeping aside.
bool holds_no_text(std::string_view bytes) {
  // A file holding only a byte-order mark and blanks counts as blank too.
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// stat-based rather than open-based, so a config.json that exists but cannot
// be opened is told apart from a missing one.
bool entry_exists(std::string_view path) {
  // A folder named config.json also counts as existing; reading it then fails and sets read_error.
  return os::file_size(path).has_value() || os::is_folder(path);
}

// row_path("user[", 2, "account") gives "user[2].account"; with "user.[" it gives
// "user.[2].account".
std::string row_path(std::string_view array_prefix, int index, std::string_view field) {
  std::string path(array_prefix);
  path += std::to_string(index);
  path += "].";
  path += field;
  return path;
}

// An element is either a bare address text or an object with "url" and "events"; empty event texts
// are skipped and a hook without an address is dropped.
std::vector<WebhookSetting> read_webhooks(const JsonDocument& doc) {
  std::vector<WebhookSetting> hooks;
  const int count = doc.count("webhooks");
  for (int i = 0; i < count; ++i) {
    const std::string at = "webhooks[" + std::to_string(i) + "]";
    WebhookSetting hook;
    if (doc.kind_of(at) == kJsonString) {
      hook.url = doc.get_text(at);
    } else {
      hook.url = doc.get_text(at + ".url");
      const int events = doc.count(at + ".events");
      for (int e = 0; e < events; ++e) {
        std::string kind = doc.get_text(at + ".events[" + std::to_string(e) + "]");
        if (!kind.empty()) hook.events.push_back(std::move(kind));
      }
    }
    if (!hook.url.empty()) hooks.push_back(std::move(hook));
  }
  return hooks;
}

// A hook with no events writes no "events" member.
void write_webhooks(JsonDocument& doc, const std::vector<WebhookSetting>& hooks) {
  for (size_t i = 0; i < hooks.size(); ++i) {
    const std::string at = "webhooks.[" + std::to_string(i) + "]";
    doc.set_text(at + ".url", hooks[i].url);
    for (size_t e = 0; e < hooks[i].events.size(); ++e)
      doc.set_text(at + ".events[" + std::to_string(e) + "]", hooks[i].events[e]);
  }
}

// True when any private member is present at the top level, whatever its kind.
bool holds_private_members(const JsonNodeOps& doc) {
  for (std::string_view name : kPrivateConfigMembers)
    if (doc.kind_of(name) != kJsonNoNode) return true;
  return false;
}

// A secret already in a file others may read: only the owner may from now on.
void make_owner_only(const std::string& path) {
  const std::string native = gbk_to_utf8(path);
  struct stat st {};
  // Only when group or other bits are set; 0644 becomes 0600.
  if (::stat(native.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    ::chmod(native.c_str(), st.st_mode & 0700);
}

StreamerProfile read_row(const JsonDocument& doc, int index) {
  StreamerProfile row;
  row.nickname = doc.get_text(row_path("user[", index, "nickname"));
  row.account = doc.get_text(row_path("user[", index, "account"));
  row.userid = doc.get_text(row_path("user[", index, "userid"));
  row.sec_uid = doc.get_text(row_path("user[", index, "sec_uid"));
  row.avatar = doc.get_text(row_path("user[", index, "avatar"));
  return row;
}

}  // namespace

ConfigFile::ConfigFile(std::string_view home_folder) : home_(home_folder) {}

std::string ConfigFile::path() const {
  // Collapsing doubled separators lets `home_` end in "/" or not.
  return os::collapse_doubled_separators(home_ + "/" + std::string(kConfigFileName));
}

std::string ConfigFile::backup_path() const {
  return os::collapse_doubled_separators(home_ + "/" + std::string(kConfigBackupFileName));
}

ConfigLoad ConfigFile::load_config(
    RecordingSettings& settings, const std::function<bool(const StreamerProfile&)>& add_streamer) {
  ConfigLoad result;
  const std::string file = path();
  // Without a file, the state is reset: no backup pending, no kept members, not private; the
  // settings stay untouched.
  if (!entry_exists(file)) {
    std::lock_guard lock(save_mutex_);
    backup_pending_ = false;
    kept_.create();
    kept_private_ = false;
    return result;
  }
  result.found = true;

  // Cleared so a read failure that sets no errno reports EIO rather than a stale error.
  errno = 0;
  const std::optional<std::string> bytes = os::read_file(file);
  if (!bytes) result.read_error = errno != 0 ? errno : EIO;
  const bool blank = bytes && holds_no_text(*bytes);
  JsonDocument doc;
  doc.create();
  // Unreadable when the read failed, or a non-blank text fails to parse or has a root other than
  // an object, such as an array; a blank file skips parsing and counts as empty.
  result.unreadable =
      !bytes || (!blank && (!doc.parse_utf8(*bytes) || doc.kind_of("") != kJsonObject));
  // An unreadable file counts as one holding nothing: no rows, and both
  // settings empty, like a file that lacks the members.
  if (result.unreadable) doc.create();
  {
    std::lock_guard lock(save_mutex_);
    backup_pending_ = result.unreadable;
    kept_.create();
    // All top-level members are copied, then the managed ones dropped, so "api_key" stays among
    // the kept members and is written back on every save.
    kept_.merge_object("", doc);
    kept_.remove_member("", "config");
    kept_.remove_member("", "user");
    kept_.remove_member("", "webhooks");  // managed through the settings
    // Makes a save keep owner-only mode while a kept member such as "api_key" holds a secret.
    kept_private_ = holds_private_members(kept_);
  }
  if (doc.kind_of("api_key") == kJsonString)
    result.api_key = utf16_to_utf8(doc.get_text_wide(u"api_key"));
  if (holds_private_members(doc)) make_owner_only(file);

  // Every stored row is counted; rows_added counts those the table accepted, and
  // duplicate_rows_notice reports the difference.
  result.rows_stored = doc.count("user");
  for (int i = 0; i < result.rows_stored; ++i) {
    if (add_streamer(read_row(doc, i))) ++result.rows_added;
  }
  settings.set_save_folder(doc.get_text("config.save"));
  settings.set_definition(doc.get_text("config.definition"));
  // A missing member reads as the fallback: no "split_minutes" gives 0, no "min_free_megabytes"
  // gives kDefaultMinFreeMegabytes.
  auto number = [&doc](std::string_view name, int fallback) {
    const std::string path = "config." + std::string(name);
    return doc.get_text(path).empty() ? fallback : doc.get_int(path);
  };
  settings.set_min_free_megabytes(number("min_free_megabytes", kDefaultMinFreeMegabytes));
  settings.set_split_minutes(number("split_minutes", 0));
  settings.set_split_megabytes(number("split_megabytes", 0));
  settings.set_post_command(doc.get_text("config.post_command"));
  // Only an explicit false switches the messages off.
  settings.set_notify_live(doc.kind_of("config.notify_live") != kJsonBool ||
                           doc.is_truthy("config.notify_live"));
  settings.set_webhooks(read_webhooks(doc));
  return result;
}

ConfigSave ConfigFile::save_config(const RecordingSettings& settings,
                                   const std::function<std::vector<StreamerProfile>()>& rows) {
  // The whole save holds the lock, so concurrent saves run in turn and `rows` is read inside.
  std::lock_guard lock(save_mutex_);
  ConfigSave result;
  if (backup_pending_) {
    const std::string file = path();
    const std::optional<std::string> bytes = os::read_file(file);
    if (bytes) {
      // Without a copy on disk the user's file must survive this save.
      // The file may hold webhook addresses: its copy is the owner's alone.
      if (!os::write_file_atomically(backup_path(), *bytes, &result.error, os::kFileModeOwnerOnly))
        return result;
      result.backup_made = true;
    } else if (entry_exists(file)) {
      result.error = errno != 0 ? errno : EIO;
      return result;  // still there but unreadable: nothing may replace it yet
    }
    // A file that has gone since the load needs no copy.
    backup_pending_ = false;
  }
  const std::string text = text_with_kept_members(settings, rows());
  // Owner-only when the settings hold secrets or the kept members include a private one.
  const bool secret = settings.holds_secrets() || kept_private_;
  result.written = os::write_file_atomically(
      path(), text, &result.error, secret ? os::kFileModeOwnerOnly : os::kFileModeShared);
  return result;
}

std::string ConfigFile::text_with_kept_members(const RecordingSettings& settings,
                                               const std::vector<StreamerProfile>& rows) const {
  const std::string text =
      config_text(settings.save_folder(), settings.definition(), rows, numbers_of(settings),
                  extras_of(settings));
  // With no kept members the generated text is written as is.
  if (!kept_.has_root() || kept_.count("") == 0) return text;
  JsonDocument doc;
  doc.parse_utf8(text);
  // Kept members merge in after the managed ones.
  doc.merge_object("", kept_);
  return doc.to_text_utf8("", /*pretty=*/true, /*escape=*/true);
}

std::string SaveFailureNotice::notice_for(const ConfigSave& saved) {
  // A success clears the reported error, so the next failure is told again.
  if (saved.written) {
    reported_error_ = 0;
    return {};
  }
  // A failure without an error code counts as EIO, so a failure always leaves reported_error_
  // nonzero.
  const int error = saved.error != 0 ? saved.error : EIO;
  // The same error twice in a row is told once: ENOSPC, ENOSPC gives one notice.
  if (error == reported_error_) return {};
  reported_error_ = error;
  return std::string(kConfigSaveFailedPrefix) + os::failure_reason_text(error);
}

std::string duplicate_rows_notice(const ConfigLoad& loaded) {
  const int dropped = loaded.rows_stored - loaded.rows_added;
  // A count of zero or less means no row was dropped, so no notice.
  if (dropped <= 0) return {};
  return "config.json \xD6\xD0\xD3\xD0 " + std::to_string(dropped) +
         " \xB8\xF6\xD6\xD8\xB8\xB4\xB5\xC4\xD6\xF7\xB2\xA5\xA3\xAC\xD2\xD1\xBA\xF6\xC2\xD4";
}

std::string config_read_failure_text(const ConfigLoad& loaded) {
  // Only a load that failed to read an existing file has a nonzero read_error.
  if (loaded.read_error == 0) return {};
  return std::string(kConfigReadFailedPrefix) + os::failure_reason_text(loaded.read_error);
}

ConfigNumbers ConfigFile::numbers_of(const RecordingSettings& settings) {
  return {settings.min_free_megabytes(), settings.split_minutes(), settings.split_megabytes()};
}

ConfigExtras ConfigFile::extras_of(const RecordingSettings& settings) {
  return {settings.post_command(), settings.notify_live(), settings.webhooks()};
}

std::string ConfigFile::config_text(std::string_view save_folder, std::string_view definition,
                                    const std::vector<StreamerProfile>& rows,
                                    const ConfigNumbers& numbers, const ConfigExtras& extras) {
  JsonDocument doc;
  doc.create();
  doc.set_text("config.save", save_folder);
  doc.set_text("config.definition", definition);
  // Numbers equal to their defaults are left out, so a file that never set them keeps its layout.
  if (numbers.min_free_megabytes != kDefaultMinFreeMegabytes)
    doc.set_int("config.min_free_megabytes", numbers.min_free_megabytes);
  if (numbers.split_minutes != 0) doc.set_int("config.split_minutes", numbers.split_minutes);
  if (numbers.split_megabytes != 0) doc.set_int("config.split_megabytes", numbers.split_megabytes);
  if (!extras.post_command.empty()) doc.set_text("config.post_command", extras.post_command);
  // Only false is written; a missing member reads back as true.
  if (!extras.notify_live) doc.set_bool("config.notify_live", false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int index = static_cast<int>(i);
    const StreamerProfile& row = rows[i];
    // The writer's ".[" form appends a new object for each row in turn.
    doc.set_text(row_path("user.[", index, "nickname"), row.nickname);
    doc.set_text(row_path("user.[", index, "account"), row.account);
    doc.set_text(row_path("user.[", index, "userid"), row.userid);
    doc.set_text(row_path("user.[", index, "sec_uid"), row.sec_uid);
    doc.set_text(row_path("user.[", index, "avatar"), row.avatar);
  }
  // Webhooks follow the rows; without hooks no "webhooks" member is written.
  write_webhooks(doc, extras.webhooks);
  return doc.to_text_utf8("", /*pretty=*/true, /*escape=*/true);
}

}  // namespace livekeep
