// "录制设置": the free-space floor and the split limits, set from the window
// or the tray and kept in config.json.
#include "shell/recording_settings_dialog.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <filesystem>

#include "json/json_document.h"
#include "shell/shell_fixture.h"

namespace livekeep::shell::test {
namespace {

namespace fs = std::filesystem;

// Helpers open the dialog from the window, fill its three spin boxes, press its buttons and read
// values back from config.json.
class RecordingSettingsTest : public ShellFixture {
 protected:
  // The returned reference is valid only while the dialog stays open. After OK or Cancel,
  // settings_dialog returns null.
  RecordingSettingsDialog& open_dialog() {
    window().edit_recording_settings();
    RecordingSettingsDialog* dialog = window().settings_dialog();
    EXPECT_NE(dialog, nullptr);
    return *dialog;
  }
  static void fill(RecordingSettingsDialog& dialog, const ConfigNumbers& numbers) {
    dialog.min_free_box()->setValue(numbers.min_free_megabytes);
    dialog.split_minutes_box()->setValue(numbers.split_minutes);
    dialog.split_megabytes_box()->setValue(numbers.split_megabytes);
  }
  static void press(RecordingSettingsDialog& dialog, QDialogButtonBox::StandardButton which) {
    QTest::mouseClick(dialog.buttons()->button(which), Qt::LeftButton);
  }
  // config.json's "config" member as the file holds it ("" when absent).
  std::string stored(const char* name) const {
    JsonDocument doc;
    // An unreadable config yields "<unparsable>". That matches no expected value, so a broken file
    // fails the comparisons instead of reading as absent.
    if (!doc.parse_utf8(config_text())) return "<unparsable>";
    return doc.get_text(std::string("config.") + name);
  }
};

// The boxes start from the current settings. A split box at 0 shows its "off" text, while the
// free-space box shows "0 MB" because it has no off value, and its maximum is kMaxValue.
TEST_F(RecordingSettingsTest, TheBoxesStartAtTheSettingsAndZeroReadsOff) {
  start_shell();
  shell_->settings().set_min_free_megabytes(512);
  shell_->settings().set_split_minutes(0);
  shell_->settings().set_split_megabytes(700);
  RecordingSettingsDialog& dialog = open_dialog();
  EXPECT_EQ(dialog.windowTitle(), ui_text("录制设置"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.numbers().min_free_megabytes, 512);
  EXPECT_EQ(dialog.numbers().split_minutes, 0);
  EXPECT_EQ(dialog.numbers().split_megabytes, 700);
  EXPECT_EQ(dialog.split_minutes_box()->text(), ui_text("关闭"));
  EXPECT_EQ(dialog.split_megabytes_box()->text(), ui_text("700 MB"));
  // The free-space floor has no "off": 0 still stops at a full disk.
  dialog.min_free_box()->setValue(0);
  EXPECT_EQ(dialog.min_free_box()->text(), ui_text("0 MB"));
  EXPECT_EQ(dialog.min_free_box()->maximum(), RecordingSettingsDialog::kMaxValue);
  // Asked again, the same dialog comes forward.
  window().edit_recording_settings();
  EXPECT_EQ(window().settings_dialog(), &dialog);
}

// Each case saves through OK. It then checks the settings in memory, the config.json members,
// exactly one success toast and a fresh ConfigFile load. Values equal to the defaults (2048, 0, 0)
// are left out of the file, while a free-space floor of 0 differs from the default and is written
// as "0".
TEST_F(RecordingSettingsTest, SavingWritesOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    const char* name;
    ConfigNumbers numbers;
    const char* min_free;  // as config.json holds them, "" when absent
    const char* split_minutes;
    const char* split_megabytes;
  };
  const Case cases[] = {
      {"all three set", {4096, 30, 1024}, "4096", "30", "1024"},
      {"the defaults leave no trace", {2048, 0, 0}, "", "", ""},
      {"only a split by time", {2048, 45, 0}, "", "45", ""},
      {"no free-space floor", {0, 0, 0}, "0", "", ""},
  };
  start_shell();
  add_row("1");
  settle();  // the start's own toasts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = toasts_shown();
    RecordingSettingsDialog& dialog = open_dialog();
    fill(dialog, c.numbers);
    press(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(window().settings_dialog(), nullptr);
    EXPECT_EQ(shell_->settings().min_free_megabytes(), c.numbers.min_free_megabytes);
    EXPECT_EQ(shell_->settings().split_minutes(), c.numbers.split_minutes);
    EXPECT_EQ(shell_->settings().split_megabytes(), c.numbers.split_megabytes);
    EXPECT_EQ(stored("min_free_megabytes"), c.min_free);
    EXPECT_EQ(stored("split_minutes"), c.split_minutes);
    EXPECT_EQ(stored("split_megabytes"), c.split_megabytes);
    // The rows and the other settings are saved with them.
    EXPECT_NE(config_text().find("\"userid\""), std::string::npos);
    // The definition still stored here is the window's default, saved alongside the numbers.
    EXPECT_EQ(stored("definition"), utf8_to_gbk("蓝光"));
    // The success toast can arrive after the dialog closes, so the test waits up to 5 seconds for
    // it. It then settles to make sure no second toast follows.
    ASSERT_TRUE(run_until([&] { return toasts_shown() > before; }, std::chrono::seconds(5)));
    settle();
    EXPECT_EQ(toasts_shown() - before, 1);
    EXPECT_EQ(window().toast_overlay().visible_toasts().back()->message(),
              ui_text("录制设置已保存"));
    EXPECT_EQ(window().toast_overlay().visible_toasts().back()->colours(),
              toast_colours(kToastSuccess));

    // What the next start (or the command line) reads back.
    RecordingSettings reread;
    // The filter accepts every streamer profile, since only the reread numbers matter here.
    ConfigFile(home_.path()).load_config(reread, [](const StreamerProfile&) { return true; });
    EXPECT_EQ(ConfigFile::numbers_of(reread).min_free_megabytes, c.numbers.min_free_megabytes);
    EXPECT_EQ(ConfigFile::numbers_of(reread).split_minutes, c.numbers.split_minutes);
    EXPECT_EQ(ConfigFile::numbers_of(reread).split_megabytes, c.numbers.split_megabytes);
  }
}

// Cancel closes the dialog and leaves the defaults in the settings, with no config.json and no
// toast.
TEST_F(RecordingSettingsTest, CancellingChangesAndSavesNothing) {
  start_shell();
  settle();
  const int before = toasts_shown();
  RecordingSettingsDialog& dialog = open_dialog();
  fill(dialog, {100, 10, 10});
  press(dialog, QDialogButtonBox::Cancel);
  settle();
  EXPECT_EQ(window().settings_dialog(), nullptr);
  EXPECT_EQ(shell_->settings().min_free_megabytes(), kDefaultMinFreeMegabytes);
  EXPECT_EQ(shell_->settings().split_minutes(), 0);
  EXPECT_EQ(shell_->settings().split_megabytes(), 0);
  EXPECT_FALSE(fs::exists(home_.path() + "/config.json"));
  EXPECT_EQ(toasts_shown(), before);
}

// With config.json replaced by a folder, the save fails: the failure toast appears and the success
// toast never does. The new value still stays in the settings.
TEST_F(RecordingSettingsTest, AFailedSaveIsToldAndNotCalledSaved) {
  start_shell();
  fs::create_directories(home_.path() + "/config.json");  // a folder in its place
  RecordingSettingsDialog& dialog = open_dialog();
  fill(dialog, {1000, 0, 0});
  press(dialog, QDialogButtonBox::Ok);
  EXPECT_TRUE(toast_shown("config.json 保存失败：系统错误 21"));
  settle();
  for (const QString& toast : toasts()) EXPECT_NE(toast, ui_text("录制设置已保存"));
  // Still in force for this run.
  EXPECT_EQ(shell_->settings().min_free_megabytes(), 1000);
}

// The dialog opens both from the window's button and from the tray menu's item, which also shows
// the hidden window. reject closes it, and after settling, settings_dialog is null.
TEST_F(RecordingSettingsTest, TheWindowButtonAndTheTrayMenuOpenIt) {
  start_shell(/*use_tray=*/true);
  EXPECT_EQ(window().settings_button()->text(), ui_text("录制设置"));
  QTest::mouseClick(window().settings_button(), Qt::LeftButton);
  ASSERT_NE(window().settings_dialog(), nullptr);
  window().settings_dialog()->reject();
  settle();
  ASSERT_EQ(window().settings_dialog(), nullptr);

  window().close();  // to the tray
  ASSERT_FALSE(window().isVisible());
  QAction* item = nullptr;
  // The item is found by its text, so the test does not depend on its position in the menu.
  for (QAction* action : shell_->tray_menu().actions())
    if (action->text() == ui_text("录制设置")) item = action;
  ASSERT_NE(item, nullptr);
  item->trigger();
  EXPECT_TRUE(window().isVisible());
  ASSERT_NE(window().settings_dialog(), nullptr);
  EXPECT_TRUE(window().settings_dialog()->isVisible());
  // The exit stays the menu's last item.
  EXPECT_EQ(shell_->tray_menu().actions().back()->text(), ui_text("退出程序"));
}

}  // namespace
}  // namespace livekeep::shell::test
