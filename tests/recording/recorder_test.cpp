#include "recording/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(StreamerFolderName, NeverLeavesTheSaveFolderNorHidesItself) {
  struct Case {
    const char* name;
    std::string nickname, account;  // GBK
    std::string expected;           // GBK
  };
  const std::vector<Case> cases = {
      {"plain", utf8_to_gbk("小明"), "xm", utf8_to_gbk("小明(xm)")},
      {"blanks stay", "a b", "c", "a b(c)"},
      {"separators go", "../../etc", "x/y", "_...etc(xy)"},
      {"leading dot", ".hidden", "a", "_hidden(a)"},
      {"dots alone", "..", "", "_.()"},
      {"forbidden characters", "a:b*c?\"d<e>f|g\\h", "1", "abcdefgh(1)"},
      {"control characters", "a\tb\nc\x7F", "\x01z", "abc(z)"},
      // A stray lead byte must not swallow the separator after it.
      {"stray lead byte", "\x81/..", "a", "\x81..(a)"},
      {"trail byte backslash stays whole", "\x85\x5C", "a", "\x85\x5C(a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = streamer_folder_name(c.nickname, c.account);
    EXPECT_EQ(name, c.expected);
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

TEST(StreamerFolderName, LongNamesFitTheFileSystem) {
  // 200 Chinese characters: 600 bytes once in UTF-8, beyond any file name.
  std::string nickname;
  for (int i = 0; i < 200; ++i) nickname += utf8_to_gbk("长");
  const std::string name = streamer_folder_name(nickname, std::string(100, '9'));
  EXPECT_LE(gbk_to_utf8(name).size(), 255u);
  EXPECT_EQ(gbk_to_utf8(name).find('?'), std::string::npos);  // no character cut in half
  TempDir dir;
  EXPECT_TRUE(fs::create_directory(fs::path(dir.path()) / gbk_to_utf8(name)));
}

TEST(RecordingFiles, TheStemIsTheMinuteOnTheTwentyFourHourClock) {
  os::LocalDateTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 21;
  t.minute = 7;
  t.second = 59;
  EXPECT_EQ(recording_file_stem(t), "2024-03-05 2107");
  t.hour = 9;
  EXPECT_EQ(recording_file_stem(t), "2024-03-05 0907");
}

TEST(RecordingFiles, ATakenNameIsNeverReplaced) {
  TempDir dir;
  const std::string stem = "2024-03-05 2107";
  std::ofstream(dir / (stem + ".flv")) << "earlier recording";

  const std::string second = claim_recording_file(dir.path() + "/", stem);
  EXPECT_EQ(second, dir / (stem + " (2).flv"));
  const std::string third = claim_recording_file(dir.path(), stem);
  EXPECT_EQ(third, dir / (stem + " (3).flv"));
  // Claimed files exist at once, empty; the earlier one is untouched.
  EXPECT_EQ(fs::file_size(second), 0u);
  std::ifstream earlier(dir / (stem + ".flv"));
  std::string content;
  std::getline(earlier, content);
  EXPECT_EQ(content, "earlier recording");

  // A folder in the way counts as taken too.
  fs::create_directory(dir / "x.flv");
  EXPECT_EQ(claim_recording_file(dir.path(), "x"), dir / "x (2).flv");

  // No folder: no file, and no endless search.
  EXPECT_EQ(claim_recording_file(dir / "missing", stem), "");
}

TEST(RecordingFiles, EndStatesFollowTheDownloadResult) {
  struct Case {
    DownloadResult result;
    std::string_view state_read;
    bool stopped_by_user;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {DownloadResult::finished, kRecording, false, kRecordFinished},
      {DownloadResult::finished, kManuallyStopped, true, kRecordFinished},
      // Switching off: "停止录制", unless the user had stopped it just before.
      {DownloadResult::aborted, kRecording, false, kRecordStopped},
      {DownloadResult::aborted, kManuallyStopped, false, kManuallyStopped},
      {DownloadResult::aborted, kManuallyStopped, true, kManuallyStopped},
      // The user stopped it and re-armed the row before it ended.
      {DownloadResult::aborted, kAutoRecord, true, std::nullopt},
      {DownloadResult::aborted, kRecording, true, kRecordStopped},
      {DownloadResult::out_of_memory, kRecording, false, kCannotRecord},
      {DownloadResult::transfer_failure, kRecording, false, kInvalidResource},
      {DownloadResult::other_failure, kRecording, false, kRecordFailed},
      {DownloadResult::other_failure, kManuallyStopped, true, kRecordFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(gbk_to_utf8(c.state_read) + " " + std::to_string(static_cast<int>(c.result)));
    EXPECT_EQ(end_state_for(c.result, c.state_read, c.stopped_by_user), c.expected);
  }
}

class ToastList : public Toasts {
 public:
  void show_toast(std::string_view kind, std::string_view message) override {
    shown.push_back(gbk_to_utf8(std::string(kind) + "|" + std::string(message)));
  }
  std::vector<std::string> shown;
};

// A recording that could not make its file must not leave the row pointing
// at the previous recording's file ("打开目录" would open that one), and the
// folder's problem is told through the guard.
TEST(Recorder, AFileThatCannotBeMadeClearsTheRowsPathAndSaysWhy) {
  TempDir home;
  std::ofstream(home.file("blocker")) << "x";
  RecordingSettings settings;
  settings.set_save_folder(home.file("blocker"));
  StreamerTable table;
  ASSERT_TRUE(table.add({"nick", "acc", "1", "", "sec"}));
  table.set(0, StreamerField::record_path, home.file("blocker/nick(acc)/old.flv"));
  table.set(0, StreamerField::record_url, "http://127.0.0.1:9/never.flv");
  table.set(0, StreamerField::record_state, kRecording);
  std::atomic<bool> stop_all{false};
  ToastList toasts;
  SaveFolderGuard guard(toasts);
  RecorderContext context{table, settings, stop_all, {}, guard, nullptr, {}, {}};
  RecordingJob job(7, 0);
  Recorder::run(context, job);

  EXPECT_EQ(table.get(0, StreamerField::record_path), "");
  EXPECT_EQ(table.get(0, StreamerField::record_state), kRecordFailed);
  EXPECT_EQ(job.summary().path, "");
  EXPECT_EQ(toasts.shown, std::vector<std::string>{"警告|无法录制到 " + home.file("blocker") +
                                                   "/nick(acc)：不是文件夹"});
}

}  // namespace
}  // namespace livekeep
