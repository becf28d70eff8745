/*
 * Builds the recording settings dialog: three spin boxes seeded from the settings, laid out in a
 * form above 保存/取消 buttons that accept or reject the dialog; numbers() then reads the boxes back
 * as a ConfigNumbers.
 */
#include "shell/recording_settings_dialog.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/qt_text.h"

namespace livekeep::shell {
namespace {

// 0 reads as "关闭" where it turns the limit off.
QSpinBox* number_box(QWidget* parent, int value, const char* suffix, bool zero_is_off) {
  auto* box = new QSpinBox(parent);
  box->setRange(0, RecordingSettingsDialog::kMaxValue);
  box->setSuffix(ui_text(suffix));
  // Qt shows the special value text in place of the minimum, so a box at 0 reads 关闭 instead of 0
  // 分钟.
  if (zero_is_off) box->setSpecialValueText(ui_text("关闭"));
  box->setValue(value);
  box->setMinimumWidth(140);
  box->setFont(ui_font(12));
  return box;
}

}  // namespace

RecordingSettingsDialog::RecordingSettingsDialog(const RecordingSettings& settings, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(ui_text("录制设置"));
  setFont(ui_font(12));
  // Zero here is not shown as 关闭: per its tooltip, 0 still stops recording, only once the disk is
  // full.
  min_free_ = number_box(this, settings.min_free_megabytes(), " MB", false);
  min_free_->setToolTip(
      ui_text("保存位置所在磁盘的剩余空间低于此值时不开始新的录制，正在录制的文件也会正常结束；0 "
              "只在磁盘写满时停止"));
  split_minutes_ = number_box(this, settings.split_minutes(), " 分钟", true);
  split_minutes_->setToolTip(ui_text("录制满此时长后在下一个关键帧处换新文件继续录制"));
  split_megabytes_ = number_box(this, settings.split_megabytes(), " MB", true);
  split_megabytes_->setToolTip(ui_text("文件达到此大小后在下一个关键帧处换新文件继续录制"));

  auto* form = new QFormLayout;
  form->addRow(ui_text("最小剩余空间"), min_free_);
  form->addRow(ui_text("分段时长（0 关闭）"), split_minutes_);
  form->addRow(ui_text("分段大小（0 关闭）"), split_megabytes_);

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // The standard Ok and Cancel roles are kept, so accepted and rejected still fire; only their
  // labels change.
  buttons_->button(QDialogButtonBox::Ok)->setText(ui_text("保存"));
  buttons_->button(QDialogButtonBox::Cancel)->setText(ui_text("取消"));
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons_);
}

ConfigNumbers RecordingSettingsDialog::numbers() const {
  // The values go in this order: free space, split minutes, split megabytes.
  return {min_free_->value(), split_minutes_->value(), split_megabytes_->value()};
}

}  // namespace livekeep::shell
