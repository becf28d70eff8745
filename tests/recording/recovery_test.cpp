/*
 * Tests crash recovery of FLV recordings. ten_seconds builds a stream and records where each
 * video-and-audio pair ends, so cases can cut or pad it at exact tag boundaries. The first test
 * runs repair_recording_file on damaged files and checks its outcome, the bytes kept and cut, and
 * the health it fills. The second writes open and end lines to a HealthLog, runs recover_and_tell,
 * and checks that only entries without an end line are repaired or reported, and only once.
 */
#include "recording/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "flv/flv_test_writer.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::TempDir;
namespace fw = flv::testing;

// Ten seconds of video and audio; `ends` holds where each tag ends.
std::string ten_seconds(std::vector<std::uint64_t>* ends = nullptr) {
  fw::StreamBuilder b;
  for (int ms = 0, frame = 0; ms < 10000; ms += 40, ++frame) {
    b.video(ms, fw::legacy_video(frame % 25 == 0 ? 1 : 2, 7, 1, 0, fw::payload(800, frame)));
    b.audio(ms + 5, fw::aac_audio(1, fw::payload(100, frame)));
    // One entry per frame, after its audio tag, so ends[i] is where frame i's pair ends: 250
    // entries for 10000 ms at 40 ms steps.
    if (ends != nullptr) ends->push_back(b.size());
  }
  return b.bytes();
}

class ToastList : public Toasts {
 public:
  // Joins kind and message with a bar and converts them from GBK, so the test can compare them
  // with UTF-8 literals.
  void show_toast(std::string_view kind, std::string_view message) override {
    shown.push_back(gbk_to_utf8(std::string(kind) + "|" + std::string(message)));
  }
  std::vector<std::string> shown;
};

TEST(Recovery, AKilledRecordingIsCutBackToItsLastWholeTag) {
  std::vector<std::uint64_t> ends;
  const std::string stream = ten_seconds(&ends);
  // ends[100] is the end of the 101st pair, a tag boundary well inside the stream.
  const std::size_t whole = static_cast<std::size_t>(ends[100]);
  struct Case {
    const char* name;
    std::string bytes;
    RecoveredRecording::Outcome outcome;
    std::size_t kept;
  };
  // "header only" is 13 bytes, the 9-byte FLV header and the first 4-byte previous-tag-size with
  // no tag after them, so the file is removed. "not FLV at all" reports all 25 of its bytes as
  // kept and leaves the file as it was.
  const Case cases[] = {
      {"whole already", stream, RecoveredRecording::Outcome::repaired, stream.size()},
      {"cut mid-tag", stream.substr(0, whole + 333), RecoveredRecording::Outcome::repaired, whole},
      {"zero-filled tail", stream.substr(0, whole) + std::string(65536, '\0'),
       RecoveredRecording::Outcome::repaired, whole},
      {"garbage after the last tag", stream.substr(0, whole) + fw::payload(10000, 5),
       RecoveredRecording::Outcome::repaired, whole},
      {"header only", stream.substr(0, 13), RecoveredRecording::Outcome::removed, 0},
      {"empty (no byte ever came)", "", RecoveredRecording::Outcome::removed, 0},
      {"not FLV at all", "<html>not a stream</html>", RecoveredRecording::Outcome::not_flv, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string path = home.file("rec.flv");
    // Each case gets a fresh folder and a file holding exactly its bytes.
    ASSERT_TRUE(os::write_file_atomically(path, c.bytes));
    RecordingHealth health;
    const RecoveredRecording r = repair_recording_file(path, health);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.bytes_kept, c.kept);
    if (c.outcome == RecoveredRecording::Outcome::removed) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else if (c.outcome == RecoveredRecording::Outcome::not_flv) {
      EXPECT_EQ(os::read_file(path).value_or(""), c.bytes);  // untouched
    } else {
      EXPECT_EQ(os::read_file(path).value_or(""), stream.substr(0, c.kept));
      EXPECT_EQ(r.bytes_cut, c.bytes.size() - c.kept);
      EXPECT_EQ(health.bytes, c.kept);
      EXPECT_EQ(health.video.codec, "avc");
      EXPECT_GT(r.seconds_kept, 0.0);
    }
  }
}

TEST(Recovery, UnfinishedRecordingsAreRepairedEndedAndToldOnce) {
  TempDir home;
  std::vector<std::uint64_t> ends;
  const std::string stream = ten_seconds(&ends);
  HealthLog log(home.path());
  auto open = [&](const char* id, const std::string& path) {
    RecordingHealth h;
    h.id = id;
    h.path = path;
    h.userid = "1";
    h.started_unix_ms = 1'765'600'000'000;
    ASSERT_TRUE(log.append("open", h));
  };
  const std::string torn = home.file("torn.flv");
  // The first 50 pairs plus 10 bytes of the next tag: repair cuts the 10 bytes and keeps 50 frames
  // of 40 ms, the 2.0 s the toast reports.
  ASSERT_TRUE(os::write_file_atomically(torn, stream.substr(0, ends[49] + 10)));
  open("torn", torn);
  const std::string done = home.file("done.flv");
  ASSERT_TRUE(os::write_file_atomically(done, stream));
  open("done", done);
  RecordingHealth finished;
  finished.id = "done";
  ASSERT_TRUE(log.append("end", finished));
  // An open line whose file was never written, so recovery can only report it missing.
  open("gone", home.file("gone.flv"));

  ToastList toasts;
  recover_and_tell(log, toasts);
  EXPECT_EQ(os::file_size(torn).value_or(0), ends[49]);
  EXPECT_EQ(os::read_file(done).value_or(""), stream);
  // done already has an end line, so it gets no toast and its bytes stay as written; only torn and
  // gone are told.
  ASSERT_EQ(toasts.shown.size(), 2u);
  EXPECT_EQ(toasts.shown[0], "警告|已修复录制文件 " + torn + "：保留 2.0 秒，截去 10 字节");
  EXPECT_EQ(toasts.shown[1], "警告|" + home.file("gone.flv") + " 已不存在");
  // Each now has its end line: a second start finds nothing to do.
  EXPECT_TRUE(log.unfinished().empty());
  const auto last = log.last_ended("1");
  ASSERT_TRUE(last);
  // The last end line for user "1" is the one recovery wrote for the missing file.
  EXPECT_EQ(last->reason, "recovered_missing");
  ToastList again;
  recover_and_tell(log, again);
  // Every entry now has an end line, so a second run repairs and tells nothing.
  EXPECT_TRUE(again.shown.empty());
}

}  // namespace
}  // namespace livekeep
