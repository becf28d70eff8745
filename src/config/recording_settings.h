// The settings that steer every recording: the save folder, below which each
// streamer gets a folder, the stream definition the room-info fetch picks,
// the free space a recording leaves on the disk and where a recording is
// split into parts. Written on the window's thread, read by the monitor, the add worker
// and the recorders; a reader always sees a whole text.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

// The four definitions, in menu order (GBK).
inline constexpr std::string_view kDefinitionBluRay = "\xC0\xB6\xB9\xE2";     // 蓝光
inline constexpr std::string_view kDefinitionSuperHigh = "\xB3\xAC\xC7\xE5";  // 超清
inline constexpr std::string_view kDefinitionHigh = "\xB8\xDF\xC7\xE5";       // 高清
inline constexpr std::string_view kDefinitionStandard = "\xB1\xEA\xC7\xE5";   // 标清

inline constexpr int kDefaultMinFreeMegabytes = 2048;

// An address the program POSTs its events to, and the kinds it wants.
struct WebhookSetting {
  std::string url;                  // GBK, as the user wrote it
  std::vector<std::string> events;  // event kinds; empty: every event
  bool operator==(const WebhookSetting&) const = default;
};

// Whether a text may serve as a webhook address: "http://" or "https://"
// (either case) and a host. Nothing else is ever fetched: a file:// or
// ftp:// address must not make the program read or send local files.
bool is_web_address(std::string_view url);

// Where the settings are shown; the window keeps its edit box and button
// caption equal to the settings through this.
class RecordingSettingsView {
 public:
  virtual ~RecordingSettingsView() = default;
  virtual void save_folder_changed(std::string_view save_folder) = 0;
  virtual void definition_changed(std::string_view definition) = 0;
};

class RecordingSettings {
 public:
  // save_folder = `default_save_folder`, by default home folder + "/download"
  // (created with its parents when missing; a failure is not reported),
  // definition = "蓝光".
  void apply_setting_defaults(std::string_view home_folder,
                              std::string_view default_save_folder = {});

  std::string save_folder() const;
  std::string definition() const;
  // Where recordings go: the save folder, taken below the home folder when it
  // is relative, or the default folder when it is empty (a configuration
  // without one must not send recordings to the file-system root).
  std::string recording_folder() const;
  void set_save_folder(std::string_view folder);
  void set_definition(std::string_view definition);

  // Below this much free space in the recording folder no recording starts
  // and running ones end cleanly; 0 checks only for a full disk.
  int min_free_megabytes() const { return min_free_megabytes_.load(); }
  void set_min_free_megabytes(int megabytes) { min_free_megabytes_ = clamp_setting(megabytes); }
  // A recording goes on in a new file at the first keyframe past either
  // limit; 0 is off.
  int split_minutes() const { return split_minutes_.load(); }
  void set_split_minutes(int minutes) { split_minutes_ = clamp_setting(minutes); }
  int split_megabytes() const { return split_megabytes_.load(); }
  void set_split_megabytes(int megabytes) { split_megabytes_ = clamp_setting(megabytes); }

  // The command run for every closed part of a recording, as the user wrote
  // it (GBK); empty: none. notify/post_command.h says how it is run.
  std::string post_command() const;
  void set_post_command(std::string_view command);

  // Whether the window tells when a streamer goes live (on by default).
  bool notify_live() const { return notify_live_.load(); }
  void set_notify_live(bool on) { notify_live_ = on; }

  // Where events are POSTed, in the order they were added.
  std::vector<WebhookSetting> webhooks() const;
  void set_webhooks(std::vector<WebhookSetting> webhooks);
  // Adds the hook, or replaces the one with the same address.
  void put_webhook(WebhookSetting hook);
  // False when no hook has that address.
  bool remove_webhook(std::string_view url);

  // Whether config.json holds what only its owner may read (webhook
  // addresses often carry tokens).
  bool holds_secrets() const;

  // The view told of every change; nullptr for none.
  void set_view(RecordingSettingsView* view);

 private:
  // Replaces the setting under the lock; the view to tell, if any. The view
  // is told outside the lock so it may read the settings back.
  RecordingSettingsView* store(std::string& setting, std::string_view text);

  static int clamp_setting(int value) { return value < 0 ? 0 : value; }

  std::atomic<int> min_free_megabytes_{kDefaultMinFreeMegabytes};
  std::atomic<int> split_minutes_{0};
  std::atomic<int> split_megabytes_{0};
  std::atomic<bool> notify_live_{true};
  mutable std::mutex mutex_;
  std::string home_folder_;
  std::string default_save_folder_;
  std::string save_folder_;
  std::string definition_;
  std::string post_command_;
  std::vector<WebhookSetting> webhooks_;
  RecordingSettingsView* view_ = nullptr;
};

}  // namespace livekeep
