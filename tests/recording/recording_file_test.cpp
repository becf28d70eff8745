#include "recording/recording_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "flv/flv_test_writer.h"
#include "os/os.h"

namespace livekeep {
namespace {

using test::TempDir;
namespace fw = flv::testing;

// A stream of `seconds` at 25 video frames (every 25th a keyframe) and ~43
// audio frames a second, and the offsets where each tag ends.
struct Stream {
  std::string bytes;
  std::vector<std::uint64_t> tag_ends;
};

Stream make_stream(int seconds, std::size_t frame_size = 3000) {
  fw::StreamBuilder b;
  Stream s;
  for (int ms = 0, frame = 0; ms < seconds * 1000; ms += 40, ++frame) {
    const std::uint8_t kind = frame % 25 == 0 ? 1 : 2;
    b.video(ms, fw::legacy_video(kind, 7, 1, 0, fw::payload(frame_size, frame)));
    s.tag_ends.push_back(b.size());
    b.audio(ms + 3, fw::aac_audio(1, fw::payload(200, frame)));
    s.tag_ends.push_back(b.size());
  }
  s.bytes = b.bytes();
  return s;
}

std::string claimed(const TempDir& dir, const char* name) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(os::create_new_file(path));
  return path;
}

// Feeds the bytes in chunks of `chunk`, as a download would.
bool feed(RecordingFile& file, std::string_view bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    if (!file.write(bytes.substr(at, chunk))) return false;
  return true;
}

TEST(RecordingFile, TheBytesOnDiskAreTheBytesSentOrTheirWholeTags) {
  const Stream stream = make_stream(3);
  struct Case {
    const char* name;
    std::size_t sent;  // the body stops here
    bool cut;          // stopped or cut: keep whole tags only
    std::size_t kept;
  };
  const std::size_t mid_tag = static_cast<std::size_t>(stream.tag_ends[40] + 100);
  const Case cases[] = {
      {"ended by the server on a tag", stream.bytes.size(), false, stream.bytes.size()},
      {"stopped on a tag", static_cast<std::size_t>(stream.tag_ends[40]), true,
       static_cast<std::size_t>(stream.tag_ends[40])},
      {"stopped inside a tag", mid_tag, true, static_cast<std::size_t>(stream.tag_ends[40])},
      {"cut inside the header", 5, true, 0},
      {"cut before the first tag ends", static_cast<std::size_t>(stream.tag_ends[0] - 1), true, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{16384}, std::size_t{300000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      TempDir dir;
      const std::string path = claimed(dir, "r.flv");
      RecordingFile file(path);
      ASSERT_TRUE(file.opened());
      ASSERT_TRUE(feed(file, std::string_view(stream.bytes).substr(0, c.sent), chunk));
      EXPECT_TRUE(file.finish(c.cut));
      EXPECT_EQ(file.bytes_kept(), c.kept);
      EXPECT_EQ(file.bytes_cut(), c.sent - c.kept);
      if (c.kept == 0) {
        EXPECT_FALSE(std::filesystem::exists(path));  // no whole tag: no file
      } else {
        EXPECT_EQ(os::read_file(path).value_or(""), stream.bytes.substr(0, c.kept));
      }
    }
  }
}

TEST(RecordingFile, KnowsWhatItHolds) {
  const Stream stream = make_stream(4);
  TempDir dir;
  RecordingFile file(claimed(dir, "r.flv"));
  ASSERT_TRUE(feed(file, stream.bytes, 7000));
  EXPECT_EQ(file.media_ms(), 4000 - 40);
  file.finish(false);
  RecordingHealth health;
  file.fill_health(health);
  EXPECT_EQ(health.bytes, stream.bytes.size());
  EXPECT_EQ(health.tags, 200u);
  EXPECT_EQ(health.video.codec, "avc");
  EXPECT_EQ(health.video.keyframes, 4u);
  EXPECT_EQ(health.audio.codec, "aac");
  EXPECT_EQ(health.video.first_ms, 0);
  EXPECT_EQ(health.video.last_ms, 3960);
  EXPECT_TRUE(health.tail_whole);
}

TEST(RecordingFile, AStreamThatIsNoFlvStopsAndLeavesNoFile) {
  TempDir dir;
  const std::string path = claimed(dir, "r.flv");
  RecordingFile file(path);
  EXPECT_FALSE(file.write("<html><body>not a stream</body></html>"));
  EXPECT_EQ(file.stop(), RecordingFile::Stop::not_flv);
  file.finish(true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RecordingFile, GarbageMidStreamEndsTheFileAtTheLastWholeTag) {
  const Stream stream = make_stream(2);
  const std::size_t good = static_cast<std::size_t>(stream.tag_ends[30]);
  const std::string bytes = stream.bytes.substr(0, good) + fw::payload(5000, 99);
  TempDir dir;
  const std::string path = claimed(dir, "r.flv");
  RecordingFile file(path);
  EXPECT_FALSE(feed(file, bytes, 4096));
  EXPECT_EQ(file.stop(), RecordingFile::Stop::damaged);
  file.finish(false);
  EXPECT_EQ(os::read_file(path).value_or(""), stream.bytes.substr(0, good));
}

TEST(RecordingFile, AFullDiskStopsTheRecordingAtOnce) {
  // /dev/full refuses every write with ENOSPC.
  RecordingFile file("/dev/full");
  ASSERT_TRUE(file.opened());
  const Stream stream = make_stream(2);
  EXPECT_FALSE(feed(file, stream.bytes, 65536));
  EXPECT_EQ(file.stop(), RecordingFile::Stop::write_failed);
  EXPECT_EQ(file.error(), ENOSPC);
  EXPECT_FALSE(file.finish(true));
}

// A disk that fills in the middle of a write: what reached the file is
// kept, cut back to its last whole tag, never a torn one.
TEST(RecordingFile, ADiskThatFillsMidWriteKeepsWholeTagsOnly) {
  const Stream stream = make_stream(4, 9000);
  TempDir dir;
  const std::string path = claimed(dir, "r.flv");
  const std::size_t limit = stream.bytes.size() / 2 + 1234;  // lands inside a tag
  bool stopped = false;
  {
    // The file-size limit stands in for a full disk: writes past it fail.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    RecordingFile file(path);
    stopped = !feed(file, stream.bytes, 16384);
    EXPECT_EQ(file.stop(), RecordingFile::Stop::write_failed);
    EXPECT_EQ(file.error(), EFBIG);
    file.finish(true);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  }
  EXPECT_TRUE(stopped);
  const std::string kept = os::read_file(path).value_or("");
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), limit);
  // It ends on a tag boundary of the stream and holds exactly its start.
  EXPECT_NE(std::find(stream.tag_ends.begin(), stream.tag_ends.end(), kept.size()),
            stream.tag_ends.end());
  EXPECT_EQ(kept, stream.bytes.substr(0, kept.size()));
}

}  // namespace
}  // namespace livekeep
