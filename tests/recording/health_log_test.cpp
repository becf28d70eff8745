/*
 * Checks the recording health log. health_line and parse_health_line turn an event name and a
 * RecordingHealth into one line and back, and HealthLog appends such lines to a file in a home
 * folder. Its readers pair each "open" with a later "end" of the same id: unfinished lists the
 * opens still unpaired, in log order, and last_ended finds a user's latest ended recording. sample
 * builds an opened recording, and ended adds the fields an end fills in.
 */
#include "recording/health_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::TempDir;

RecordingHealth sample(std::string id, std::string userid) {
  RecordingHealth h;
  h.id = std::move(id);
  // Text fields are held in GBK in memory; the line itself carries UTF-8.
  h.path = utf8_to_gbk("/rec/小明(xm)/2026-12-13 0520.flv");
  h.nickname = utf8_to_gbk("小明");
  h.account = "xm";
  h.userid = std::move(userid);
  h.started_unix_ms = 1'765'600'000'000;
  return h;
}

RecordingHealth ended(RecordingHealth h) {
  // The recording ends 61.5 seconds after it started.
  h.ended_unix_ms = h.started_unix_ms + 61'500;
  h.bytes = 123456;
  h.tags = 400;
  h.video = {"avc", 150, 3, 40, 6040, 80, {{6040, 5000}}, 1};
  h.audio = {"aac", 250, 0, 0, 6016, 23, {}, 0};
  h.tail_whole = false;
  h.bytes_cut = 17;
  h.gaps = {{3000, 1200, "reconnect"}};
  h.end_state = utf8_to_gbk("录制完成");
  h.reason = "stream_ended";
  return h;
}

TEST(HealthLog, EveryFieldSurvivesTheLine) {
  const RecordingHealth opened = sample("a", "1");
  const auto open_line = parse_health_line(health_line("open", opened));
  ASSERT_TRUE(open_line);
  EXPECT_EQ(open_line->event, "open");
  EXPECT_EQ(open_line->health, opened);

  const RecordingHealth end = ended(opened);
  const std::string line = health_line("end", end);
  // A newline inside the line would split one record in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto end_line = parse_health_line(line);
  ASSERT_TRUE(end_line);
  EXPECT_EQ(end_line->health, end);
  EXPECT_DOUBLE_EQ(end.media_seconds(), 6.016);  // the longer track
  // UTF-8 on disk, readable by any tool.
  EXPECT_NE(line.find("\"nickname\":\"小明\""), std::string::npos) << line;
}

TEST(HealthLog, UnfinishedRecordingsAreThoseWithoutAnEnd) {
  TempDir home;
  HealthLog log(home.path());
  ASSERT_TRUE(log.append("open", sample("a", "1")));
  ASSERT_TRUE(log.append("open", sample("b", "2")));
  // The end shares its id with the first open, "a", so that open counts as finished while "c", for
  // the same user, stays open.
  ASSERT_TRUE(log.append("end", ended(sample("a", "1"))));
  ASSERT_TRUE(log.append("open", sample("c", "1")));
  // A torn line (a crash in mid-write by another tool) is passed over.
  std::ofstream(gbk_to_utf8(log.path()), std::ios::app) << "{\"event\":\"end\",\"id\":\"b\"";

  // "b" stays open because its only end is the torn line, which is skipped.
  const auto open = log.unfinished();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].id, "b");
  EXPECT_EQ(open[1].id, "c");
  const auto last = log.last_ended("1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, "a");
  EXPECT_EQ(last->reason, "stream_ended");
  EXPECT_FALSE(log.last_ended("2"));
}

TEST(HealthLog, RotatesAtTenMegabytesAndStillFindsWhatIsOpen) {
  TempDir home;
  HealthLog log(home.path());
  ASSERT_TRUE(log.append("open", sample("long", "9")));
  // Grow the file past the limit with ended recordings.
  std::string filler;
  const std::string line = health_line("end", ended(sample("x", "8"))) + "\n";
  while (filler.size() < kHealthLogRotateBytes) filler += line;
  std::ofstream(gbk_to_utf8(log.path()), std::ios::app) << filler;
  ASSERT_TRUE(log.append("open", sample("new", "7")));
  // After rotation, the fresh file holds only the one new line.
  EXPECT_LT(os::file_size(log.path()).value_or(0), 4096u);
  EXPECT_GE(os::file_size(log.previous_path()).value_or(0), kHealthLogRotateBytes);
  const auto open = log.unfinished();
  ASSERT_EQ(open.size(), 2u);
  // "long" is found only in the rotated file, so unfinished reads both files.
  EXPECT_EQ(open[0].id, "long");
  EXPECT_EQ(open[1].id, "new");
}

TEST(HealthLog, AFullDiskNeverLeavesHalfALine) {
  // /dev/full takes nothing: the append fails and says so.
  TempDir home;
  // With the log's own file name pointing at /dev/full, every write to it fails.
  std::filesystem::create_symlink("/dev/full", home.file(std::string(kHealthLogFileName)));
  HealthLog log(home.path());
  EXPECT_FALSE(log.append("open", sample("a", "1")));
}

}  // namespace
}  // namespace livekeep
