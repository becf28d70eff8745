// The maker's update endpoint: at start-up the remote settings, which say
// where the update check asks; after each add the update check, which may
// offer a newer version. Both read their replies with a ScriptJsonObject
// that parses them as JSON only.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace livekeep {

// A short fixed text naming where this build comes from.
inline constexpr std::string_view kChannelTag = "linux";
inline constexpr std::string_view kRemoteSettingsPath = "/soft/tapelive/check_pcid.php";

// What a newer version's reply offers (GBK texts).
struct UpdateOffer {
  std::string version;       // "ver"
  std::string release_date;  // "update"
  std::string notes;         // "msg"
  std::string download_url;  // "downUrl", http or https only
  bool force = false;        // "force" is 1
  bool operator==(const UpdateOffer&) const = default;
};

// Versions compare component by component as numbers ("1.1.0" is newer than
// "1.0.10"); a missing component counts as 0; a text without digits is never
// newer.
bool is_newer_version(std::string_view remote, std::string_view local);

// The message box's text: release date, "发布了新版本v", version, then the notes.
std::string update_message(const UpdateOffer& offer);

class UpdateChecker {
 public:
  // `update_host` is the update member of endpoints.json ("host[:port]").
  UpdateChecker(std::string update_host, std::string version_text,
                std::string channel_tag = std::string(kChannelTag));

  // The remote settings call: sends the encrypted machine id, and on a valid
  // reply keeps the update check's address. Failures change nothing. Any
  // thread; `should_abort` ends a call in flight.
  void fetch_remote_settings(const std::function<bool()>& should_abort = {});
  std::string update_url() const;

  // The update check: an offer when the endpoint offers a newer version with
  // a download page on http or https; nothing otherwise, silently.
  std::optional<UpdateOffer> check_for_update(const std::function<bool()>& should_abort = {}) const;

  // The remote settings request's address.
  std::string remote_settings_url(std::string_view pcid_text) const;

 private:
  std::string update_host_;
  std::string version_text_;
  std::string channel_tag_;
  mutable std::mutex mutex_;
  std::string update_url_;  // guarded by mutex_
};

}  // namespace livekeep
