#include "config/recording_settings.h"

#include "os/os.h"

namespace livekeep {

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
  if (save_folder_.empty()) return default_save_folder_;
  if (save_folder_.front() == '/' || home_folder_.empty()) return save_folder_;
  return os::collapse_doubled_separators(home_folder_ + "/" + save_folder_);
}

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

void RecordingSettings::set_view(RecordingSettingsView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

}  // namespace livekeep
