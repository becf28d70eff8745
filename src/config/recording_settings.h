// The two settings that steer every recording: the save folder, below which
// each streamer gets a folder, and the stream definition the room-info fetch
// picks. Written on the window's thread, read by the monitor, the add worker
// and the recorders; a reader always sees a whole text.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace livekeep {

// The four definitions, in menu order (GBK).
inline constexpr std::string_view kDefinitionBluRay = "\xC0\xB6\xB9\xE2";     // 蓝光
inline constexpr std::string_view kDefinitionSuperHigh = "\xB3\xAC\xC7\xE5";  // 超清
inline constexpr std::string_view kDefinitionHigh = "\xB8\xDF\xC7\xE5";       // 高清
inline constexpr std::string_view kDefinitionStandard = "\xB1\xEA\xC7\xE5";   // 标清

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

  // The view told of every change; nullptr for none.
  void set_view(RecordingSettingsView* view);

 private:
  // Replaces the setting under the lock; the view to tell, if any. The view
  // is told outside the lock so it may read the settings back.
  RecordingSettingsView* store(std::string& setting, std::string_view text);

  mutable std::mutex mutex_;
  std::string home_folder_;
  std::string default_save_folder_;
  std::string save_folder_;
  std::string definition_;
  RecordingSettingsView* view_ = nullptr;
};

}  // namespace livekeep
