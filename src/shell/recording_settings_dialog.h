// "录制设置": the numbers that steer every recording beside the save folder
// and the definition: the free space a recording leaves on its disk, and the
// length and size at which a recording goes on in a new file.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QSpinBox>

#include "config/config_file.h"
#include "config/recording_settings.h"

namespace livekeep::shell {

class RecordingSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // The boxes start at the settings' values.
  explicit RecordingSettingsDialog(const RecordingSettings& settings, QWidget* parent = nullptr);

  // What the boxes hold now.
  ConfigNumbers numbers() const;

  // The largest value a box takes, as the command line takes it.
  static constexpr int kMaxValue = 100'000'000;

  QSpinBox* min_free_box() const { return min_free_; }
  QSpinBox* split_minutes_box() const { return split_minutes_; }
  QSpinBox* split_megabytes_box() const { return split_megabytes_; }
  QDialogButtonBox* buttons() const { return buttons_; }

 private:
  QSpinBox* min_free_ = nullptr;
  QSpinBox* split_minutes_ = nullptr;
  QSpinBox* split_megabytes_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace livekeep::shell
