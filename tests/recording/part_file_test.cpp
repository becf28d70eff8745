#include "recording/part_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "flv/flv_reader.h"
#include "flv/flv_test_writer.h"
#include "os/os.h"

namespace livekeep {
namespace {

using test::TempDir;
namespace fw = flv::testing;

std::string claimed(const TempDir& dir, const char* name) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(os::create_new_file(path));
  return path;
}

// `seconds` of 25 video frames (a keyframe every 25th) and ~43 audio frames a
// second, written tag by tag; the offsets where each tag ends in `ends`.
void write_frames(PartFile& part, int seconds, std::size_t frame_size,
                  std::vector<std::uint64_t>* ends = nullptr, std::string* expected = nullptr) {
  fw::StreamBuilder b(fw::file_header(true, true));
  part.write_file_header(true, true);
  for (int ms = 0, frame = 0; ms < seconds * 1000; ms += 40, ++frame) {
    const std::string video = fw::legacy_video(frame % 25 == 0 ? 1 : 2, 7, 1, 0,
                                               fw::payload(frame_size, frame));
    if (!part.write_tag(flv::TagType::video, ms, video, frame % 25 == 0)) return;
    b.video(ms, video);
    if (ends != nullptr) ends->push_back(b.size());
    const std::string audio = fw::aac_audio(1, fw::payload(200, frame));
    if (!part.write_tag(flv::TagType::audio, ms + 3, audio, false)) return;
    b.audio(ms + 3, audio);
    if (ends != nullptr) ends->push_back(b.size());
  }
  if (expected != nullptr) *expected = b.bytes();
}

TEST(PartFile, WritesTheTagsItIsGivenAndKnowsWhatItHolds) {
  TempDir dir;
  const std::string path = claimed(dir, "p.flv");
  PartFile part(path);
  ASSERT_TRUE(part.opened());
  std::string expected;
  write_frames(part, 4, 3000, nullptr, &expected);
  EXPECT_TRUE(part.finish());
  EXPECT_EQ(os::read_file(path).value_or(""), expected);
  RecordingHealth health;
  part.fill_health(health);
  EXPECT_EQ(health.bytes, expected.size());
  EXPECT_EQ(health.tags, 200u);
  EXPECT_EQ(health.video.codec, "avc");
  EXPECT_EQ(health.video.keyframes, 4u);
  EXPECT_EQ(health.audio.codec, "aac");
  EXPECT_EQ(health.video.last_ms, 3960);
  EXPECT_TRUE(health.tail_whole);
  EXPECT_EQ(part.media_ms(), 3960);
}

// Players take the length from onMetaData: a finished part says its own.
TEST(PartFile, OnMetaDataGetsTheRealDurationAndSize) {
  TempDir dir;
  const std::string path = claimed(dir, "p.flv");
  PartFile part(path);
  part.write_file_header(true, true);
  fw::Amf0 meta;
  meta.string("onMetaData").ecma_array(3);
  meta.key("duration").number(0).key("width").number(320).key("filesize").number(0).end();
  const std::string script = meta.bytes();
  ASSERT_TRUE(part.write_tag(flv::TagType::script, 0, script, false));
  for (int ms = 0, frame = 0; ms <= 2000; ms += 40, ++frame)
    part.write_tag(flv::TagType::video, ms, fw::legacy_video(frame % 25 == 0 ? 1 : 2, 7, 1, 0, "x"),
                   frame % 25 == 0);
  ASSERT_TRUE(part.finish());
  const std::string bytes = os::read_file(path).value_or("");
  flv::FlvReader reader;
  ASSERT_TRUE(reader.feed(bytes));
  ASSERT_TRUE(reader.metadata());
  EXPECT_DOUBLE_EQ(reader.metadata()->number("duration").value_or(-1), 2.0);
  EXPECT_DOUBLE_EQ(reader.metadata()->number("filesize").value_or(-1),
                   static_cast<double>(bytes.size()));
  EXPECT_DOUBLE_EQ(reader.metadata()->number("width").value_or(-1), 320.0);
}

TEST(PartFile, APartWithoutAFrameLeavesNoFile) {
  TempDir dir;
  const std::string path = claimed(dir, "p.flv");
  PartFile part(path);
  part.write_file_header(true, true);
  part.write_tag(flv::TagType::video, 0, fw::legacy_video(1, 7, 0, 0, "seq"), false);
  EXPECT_TRUE(part.finish());
  EXPECT_TRUE(part.removed());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PartFile, AFullDiskStopsThePartAtOnce) {
  // /dev/full refuses every write with ENOSPC; it is never cut or removed.
  PartFile part("/dev/full");
  ASSERT_TRUE(part.opened());
  write_frames(part, 4, 9000);
  EXPECT_TRUE(part.failed());
  EXPECT_EQ(part.error(), ENOSPC);
  EXPECT_FALSE(part.finish());
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// A disk that fills in the middle of a write: what reached the file is
// kept, cut back to its last whole tag, never a torn one.
TEST(PartFile, ADiskThatFillsMidWriteKeepsWholeTagsOnly) {
  TempDir dir;
  const std::string path = claimed(dir, "p.flv");
  std::vector<std::uint64_t> ends;
  std::string expected;
  {
    // Writes everything first, to know the stream.
    TempDir scratch;
    PartFile whole(claimed(scratch, "w.flv"));
    write_frames(whole, 4, 9000, &ends, &expected);
  }
  const std::size_t limit = expected.size() / 2 + 1234;  // lands inside a tag
  {
    // The file-size limit stands in for a full disk: writes past it fail.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    PartFile part(path);
    write_frames(part, 4, 9000);
    EXPECT_TRUE(part.failed());
    EXPECT_EQ(part.error(), EFBIG);
    part.finish();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_GT(part.bytes_cut(), 0u);
  }
  const std::string kept = os::read_file(path).value_or("");
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), limit);
  EXPECT_NE(std::find(ends.begin(), ends.end(), kept.size()), ends.end());
  EXPECT_EQ(kept, expected.substr(0, kept.size()));
}

}  // namespace
}  // namespace livekeep
