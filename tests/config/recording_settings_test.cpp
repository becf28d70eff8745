/*
 * Tests RecordingSettings: the GBK definition names, defaults that create a download folder below
 * a home folder or use a given one, how recording_folder resolves empty and relative save folders,
 * and setters reaching an attached view. RecordingView stands in for the window and records the
 * last folder and definition it was told, so a test can compare what is shown with what is stored.
 * The last test runs the setters on one thread while two others read, and checks that every read
 * returns a whole value.
 */
#include "config/recording_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using livekeep::test::TempDir;

// Keeps the last values the settings pushed. "untouched" marks a callback that never came, which
// is different from a pushed empty text.
class RecordingView : public RecordingSettingsView {
 public:
  void save_folder_changed(std::string_view folder) override { shown_folder = folder; }
  void definition_changed(std::string_view definition) override { shown_definition = definition; }
  std::string shown_folder = "untouched";
  std::string shown_definition = "untouched";
};

// The constants hold the GBK bytes of the Chinese names, not UTF-8, so each compares equal only to
// the utf8_to_gbk form of its literal.
TEST(RecordingSettings, DefinitionNamesAreTheGbkForms) {
  EXPECT_EQ(kDefinitionBluRay, utf8_to_gbk("蓝光"));
  EXPECT_EQ(kDefinitionSuperHigh, utf8_to_gbk("超清"));
  EXPECT_EQ(kDefinitionHigh, utf8_to_gbk("高清"));
  EXPECT_EQ(kDefinitionStandard, utf8_to_gbk("标清"));
}

// apply_setting_defaults appends "download" to the home with a single slash, whether or not the
// home ends in one, and creates every missing parent ("deep/er" too). It sets the definition to
// the Blu-ray name and pushes both values to the view.
TEST(RecordingSettings, DefaultsCreateTheDownloadFolderBelowTheHome) {
  TempDir dir;
  struct Case {
    std::string home;
    std::string expected_folder;
  };
  const std::vector<Case> cases = {
      {dir / "home", dir / "home/download"},
      {dir / "trailing/", dir / "trailing/download"},
      {dir / "deep/er/home", dir / "deep/er/home/download"},
  };
  for (const auto& c : cases) {
    RecordingSettings settings;
    RecordingView view;
    settings.set_view(&view);
    settings.apply_setting_defaults(c.home);
    EXPECT_EQ(settings.save_folder(), c.expected_folder);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected_folder)) << c.expected_folder;
    EXPECT_EQ(settings.definition(), kDefinitionBluRay);
    // The view always shows the settings.
    EXPECT_EQ(view.shown_folder, settings.save_folder());
    EXPECT_EQ(view.shown_definition, settings.definition());
  }
}

// A second argument to apply_setting_defaults becomes the save folder instead, and the download
// folder under the home is then not created.
TEST(RecordingSettings, AGivenDefaultSaveFolderReplacesTheOneBelowTheHome) {
  TempDir dir;
  const std::string home = dir / "config/livekeep";
  const std::string videos = dir / "Videos/LiveKeep";
  RecordingSettings settings;
  settings.apply_setting_defaults(home, videos);
  EXPECT_EQ(settings.save_folder(), videos);
  EXPECT_TRUE(std::filesystem::is_directory(videos));
  EXPECT_FALSE(std::filesystem::exists(home + "/download"));
  // A configuration without a save folder records into the given default;
  // a relative one is still taken below the home folder.
  settings.set_save_folder("");
  // With the save folder emptied, recording_folder falls back to the given default, videos here,
  // not to home/download.
  EXPECT_EQ(settings.recording_folder(), videos);
  settings.set_save_folder("rec");
  // A relative save folder is joined to the home with one slash: "rec" becomes home + "/rec".
  EXPECT_EQ(settings.recording_folder(), home + "/rec");
}

// The home is a regular file, so nothing can be created below it. The defaults still set the path
// and the definition, and no exception escapes, since gtest would fail the test on one.
TEST(RecordingSettings, AFolderThatCannotBeCreatedIsNotAnError) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  RecordingSettings settings;
  settings.apply_setting_defaults(dir / "file");
  EXPECT_EQ(settings.save_folder(), dir / "file/download");
  EXPECT_EQ(settings.definition(), kDefinitionBluRay);
}

// Setters store empty texts as given and pass them to the view. After set_view(nullptr) setters
// still store, but no view is called, so the old view keeps the last values it was shown.
TEST(RecordingSettings, SettersAcceptEmptyTextsAndTellTheView) {
  RecordingSettings settings;
  RecordingView view;
  settings.set_view(&view);
  settings.set_save_folder("");
  settings.set_definition("");
  EXPECT_EQ(settings.save_folder(), "");
  EXPECT_EQ(settings.definition(), "");
  EXPECT_EQ(view.shown_folder, "");
  EXPECT_EQ(view.shown_definition, "");
  settings.set_view(nullptr);
  settings.set_definition(kDefinitionHigh);
  EXPECT_EQ(view.shown_definition, "");
  EXPECT_EQ(settings.definition(), kDefinitionHigh);
}

// In each case the path does not depend on the process's working directory. Absolute paths pass
// through, empty gives home/download, and relative ones get the home prefix with any trailing
// slash kept.
TEST(RecordingSettings, RecordingFolderNeverFallsToTheFileSystemRoot) {
  TempDir dir;
  const std::string home = dir / "home";
  struct Case {
    const char* name;
    std::string save_folder;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absolute stays", "/srv/rec", "/srv/rec"},
      {"empty goes to the default", "", home + "/download"},
      {"relative is below the home", "rec/live", home + "/rec/live"},
      {"relative with a trailing slash", "rec/", home + "/rec/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSettings settings;
    settings.apply_setting_defaults(home);
    settings.set_save_folder(c.save_folder);
    EXPECT_EQ(settings.recording_folder(), c.expected);
    // The setting itself stays as it was set.
    EXPECT_EQ(settings.save_folder(), c.save_folder);
  }
}

// One writer alternates texts of 500 and 700 bytes, so a read that overlapped a write would show a
// mixed or cut value. Readers flag any non-empty value that is neither of the two. Empty is
// allowed because reads may start before the first set.
TEST(RecordingSettings, ReadersOnOtherThreadsSeeWholeTexts) {
  RecordingSettings settings;
  const std::string a(500, 'a');
  const std::string b(700, 'b');
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      settings.set_save_folder(i % 2 ? a : b);
      settings.set_definition(i % 2 ? kDefinitionBluRay : kDefinitionStandard);
    }
    // done is atomic, so the readers' loop sees the stop without a data race. All threads are
    // joined before torn is checked, so every read has ended by then.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string folder = settings.save_folder();
        const std::string definition = settings.definition();
        if (!folder.empty() && folder != a && folder != b) torn = true;
        if (!definition.empty() && definition != kDefinitionBluRay &&
            definition != kDefinitionStandard)
          torn = true;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace livekeep
