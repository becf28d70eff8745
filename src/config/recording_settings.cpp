/*
 * Keeps the text settings, the webhook list and the folders that recording_folder resolves against
 * behind one mutex; the numeric and on/off settings are atomics in the header.
 * apply_setting_defaults is meant to run first: it fixes the home and default folders, then goes
 * through the ordinary setters so an attached view hears the defaults too. The setters a view
 * watches write through store and notify after the lock is released.
 */
#include "config/recording_settings.h"

#include <algorithm>
#include <cctype>

#include "os/os.h"

namespace livekeep {

bool is_web_address(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t host_start = 0;
  if (lower.starts_with("https://")) {
    host_start = 8;
  } else if (lower.starts_with("http://")) {
    host_start = 7;
  } else {
    return false;
  }
  // A host must follow, and no blank or control byte may hide in the address.
  if (url.size() <= host_start || url[host_start] == '/') return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

void RecordingSettings::apply_setting_defaults(std::string_view home_folder,
                                               std::string_view default_save_folder) {
  const std::string folder = os::collapse_doubled_separators(
      default_save_folder.empty() ? std::string(home_folder) + "/download"
                                  : std::string(default_save_folder));
  if (!os::is_folder(folder)) os::create_folders(folder);
  {
    std::lock_guard lock(mutex_);
    home_folder_ = home_folder;
    default_save_folder_ = folder;
  }
  // Called after the block: the setters lock mutex_ again through store, and std::mutex is not
  // recursive.
  set_save_folder(folder);
  set_definition(kDefinitionBluRay);
}

std::string RecordingSettings::save_folder() const {
  std::lock_guard lock(mutex_);
  return save_folder_;
}

std::string RecordingSettings::definition() const {
  std::lock_guard lock(mutex_);
  return definition_;
}

std::string RecordingSettings::recording_folder() const {
  std::lock_guard lock(mutex_);
  // default_save_folder_ stays empty until apply_setting_defaults has stored one.
  if (save_folder_.empty()) return default_save_folder_;
  // Home "/home/a" and save folder "rec" give "/home/a/rec"; "/data/rec" is returned as written.
  if (save_folder_.front() == '/' || home_folder_.empty()) return save_folder_;
  return os::collapse_doubled_separators(home_folder_ + "/" + save_folder_);
}

// view_ is read under the same lock as the write, so the caller notifies the view that was set
// when the value changed.
RecordingSettingsView* RecordingSettings::store(std::string& setting, std::string_view text) {
  std::lock_guard lock(mutex_);
  setting = text;
  return view_;
}

void RecordingSettings::set_save_folder(std::string_view folder) {
  if (RecordingSettingsView* view = store(save_folder_, folder)) view->save_folder_changed(folder);
}

void RecordingSettings::set_definition(std::string_view definition) {
  if (RecordingSettingsView* view = store(definition_, definition))
    view->definition_changed(definition);
}

std::string RecordingSettings::post_command() const {
  std::lock_guard lock(mutex_);
  return post_command_;
}

void RecordingSettings::set_post_command(std::string_view command) {
  std::lock_guard lock(mutex_);
  post_command_ = command;
}

std::vector<WebhookSetting> RecordingSettings::webhooks() const {
  std::lock_guard lock(mutex_);
  return webhooks_;
}

void RecordingSettings::set_webhooks(std::vector<WebhookSetting> webhooks) {
  std::lock_guard lock(mutex_);
  webhooks_ = std::move(webhooks);
}

void RecordingSettings::put_webhook(WebhookSetting hook) {
  std::lock_guard lock(mutex_);
  for (WebhookSetting& existing : webhooks_) {
    // Matching is on the exact url bytes, so addresses that differ only in case are separate
    // hooks.
    if (existing.url == hook.url) {
      existing = std::move(hook);
      return;
    }
  }
  webhooks_.push_back(std::move(hook));
}

bool RecordingSettings::remove_webhook(std::string_view url) {
  std::lock_guard lock(mutex_);
  return std::erase_if(webhooks_, [url](const WebhookSetting& h) { return h.url == url; }) > 0;
}

bool RecordingSettings::holds_secrets() const {
  std::lock_guard lock(mutex_);
  return !webhooks_.empty();
}

void RecordingSettings::set_view(RecordingSettingsView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

}  // namespace livekeep
