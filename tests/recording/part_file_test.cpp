#include "recording/part_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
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

// What a reader leaves in a room it was lent: the tag as it came, with the
// source's own timestamp, which the part rewrites.
std::string_view gather_in(std::span<char> room, flv::TagType type, const std::string& data) {
  const std::string tag = fw::tag(static_cast<std::uint8_t>(type), 987'654, data);
  std::memcpy(room.data(), tag.data(), tag.size());
  return {room.data() + flv::kTagHeaderSize, data.size()};
}

std::size_t room_size(const std::string& data) {
  return flv::kTagHeaderSize + data.size() + flv::kPreviousTagSizeField;
}

// Tags gathered in the part's own buffer are written where they lie, in the
// order they are given, whatever comes between: a part's first tags or an
// audio header before the gathered one, a tag dropped or held back and
// written later from a copy, flushes on the clock, tags too large to lend
// room for.
TEST(PartFile, TagsGatheredInItsRoomAreWrittenInTheOrderGiven) {
  enum class Step { plain, in_room, other_first, dropped, held, count };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    TempDir dir;
    const std::string path = claimed(dir, "p.flv");
    auto now = PartFile::Clock::time_point{};
    PartFile part(path, [&now] { return now; });
    fw::StreamBuilder expected(fw::file_header(true, true));
    ASSERT_TRUE(part.write_file_header(true, true));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick_step(0, static_cast<int>(Step::count) - 1);
    std::uniform_int_distribution<int> pick_size(0, 3);
    auto next_data = [&](int i) {
      static constexpr std::size_t kSizes[] = {40, 6'000, 60'000, 300'000};
      return fw::legacy_video(i % 25 == 0 ? 1 : 2, 7, 1, 0,
                              fw::payload(kSizes[pick_size(random)] + i % 7, seed * 1000 + i));
    };
    std::vector<std::string> held;
    std::int32_t ms = 0;
    auto write = [&](std::string_view data) {
      ms += 40;
      now += std::chrono::milliseconds(300);
      expected.video(ms, data);
      return part.write_tag(flv::TagType::video, ms, data, false);
    };
    for (int i = 0; i < 120; ++i) {
      const Step step = static_cast<Step>(pick_step(random));
      const std::string data = next_data(i);
      const std::span<char> room =
          step == Step::plain ? std::span<char>() : part.room_for(room_size(data));
      if (room.empty()) {
        ASSERT_TRUE(write(data));
        continue;
      }
      const std::string_view gathered = gather_in(room, flv::TagType::video, data);
      switch (step) {
        case Step::other_first:
          ASSERT_TRUE(write(next_data(i)));
          [[fallthrough]];
        case Step::in_room:
          ASSERT_TRUE(write(gathered));
          break;
        case Step::held:
          held.emplace_back(gathered);
          break;
        case Step::dropped:
        case Step::plain:
        case Step::count:
          break;
      }
      part.end_loan();
      if (!held.empty() && step != Step::held) {
        ASSERT_TRUE(write(held.back()));
        held.pop_back();
      }
    }
    ASSERT_TRUE(part.finish());
    EXPECT_EQ(os::read_file(path).value_or(""), expected.bytes());
  }
}

// A tag gathered in the room may be the one that opens the next part: the
// buffer passes on with it.
TEST(PartFile, TheNextPartTakesOverTheBufferWithItsRoom) {
  TempDir dir;
  const std::string first_path = claimed(dir, "1.flv");
  const std::string second_path = claimed(dir, "2.flv");
  const std::string first_frame = fw::legacy_video(1, 7, 1, 0, fw::payload(30'000, 1));
  const std::string switched = fw::legacy_video(1, 7, 1, 0, fw::payload(50'000, 2));
  const std::string header = fw::legacy_video(1, 7, 0, 0, "new avc config");
  PartFile first(first_path);
  first.write_file_header(false, true);
  ASSERT_TRUE(first.write_tag(flv::TagType::video, 0, first_frame, true));
  const std::string_view gathered =
      gather_in(first.room_for(room_size(switched)), flv::TagType::video, switched);
  ASSERT_EQ(gathered, switched);
  ASSERT_TRUE(first.finish());

  PartFile second(second_path, first.release_buffer());
  second.write_file_header(false, true);
  ASSERT_TRUE(second.write_tag(flv::TagType::video, 0, header, false));
  ASSERT_TRUE(second.write_tag(flv::TagType::video, 0, gathered, true));
  second.end_loan();
  ASSERT_TRUE(second.write_tag(flv::TagType::video, 40, first_frame, false));
  ASSERT_TRUE(second.finish());

  fw::StreamBuilder first_expected(fw::file_header(false, true));
  first_expected.video(0, first_frame);
  fw::StreamBuilder second_expected(fw::file_header(false, true));
  second_expected.video(0, header);
  second_expected.video(0, switched);
  second_expected.video(40, first_frame);
  EXPECT_EQ(os::read_file(first_path).value_or(""), first_expected.bytes());
  EXPECT_EQ(os::read_file(second_path).value_or(""), second_expected.bytes());
}

// A connection's bytes kept in the arrival area: its tags are written where
// they lie, in batches, across the buffer's wraps and into the next part; a
// tag let go never reaches the file; bytes written from elsewhere (a part's
// first tags) go before the area's next tag.
TEST(PartFile, TagsWrittenFromTheArrivalAreaReachTheFileAsGiven) {
  TempDir dir;
  fw::StreamBuilder arriving(fw::file_header(true, true));
  for (int ms = 0, frame = 0; ms < 12'000; ms += 40, ++frame) {
    const bool key = frame % 25 == 0;
    arriving.video(ms, fw::legacy_video(key ? 1 : 2, 7, 1, 0,
                                        fw::payload(key ? 60'000 : 2'000 + frame % 7 * 900, frame)));
    arriving.audio(ms + 3, fw::aac_audio(1, fw::payload(300, frame)));
  }
  const std::string& stream = arriving.bytes();
  const std::string first_path = claimed(dir, "1.flv");
  const std::string second_path = claimed(dir, "2.flv");
  const std::string config = fw::legacy_video(1, 7, 0, 0, "avc config");

  std::optional<PartFile> part(std::in_place, first_path);
  part->write_file_header(true, true);
  fw::StreamBuilder first_expected(fw::file_header(true, true));
  fw::StreamBuilder second_expected(fw::file_header(true, true));
  fw::StreamBuilder* expected = &first_expected;
  int tags = 0;
  std::int32_t part_start = 0;
  flv::FlvReader reader([&](const flv::Tag& tag) {
    ++tags;
    if (tag.type == flv::TagType::audio && tags % 10 == 0) {
      part->pass_tag(tag.bytes);  // let go
      return;
    }
    if (expected == &first_expected && tag.video.keyframe && tag.timestamp >= 6'000) {
      ASSERT_TRUE(part->finish());
      PartFile::Buffer buffer = part->release_buffer();
      part.emplace(second_path, std::move(buffer));
      part->write_file_header(true, true);
      ASSERT_TRUE(part->write_tag(flv::TagType::video, 0, config, false));
      second_expected.video(0, config);
      expected = &second_expected;
      part_start = tag.timestamp;
    }
    const std::int32_t timestamp = tag.timestamp - part_start;
    ASSERT_TRUE(part->write_tag(tag.type, timestamp, tag.data, tag.video.keyframe));
    expected->add(static_cast<std::uint8_t>(tag.type), timestamp, tag.data);
  });
  reader.feed(std::string_view(stream).substr(0, flv::kFileHeaderSize + 4));

  // Pieces are copied into the space lent behind the area while they fit,
  // several before the area is told, and handed to extend_area at the
  // buffer's end.
  int pieces = 0;
  std::span<char> space;
  std::size_t copied = 0;
  auto tell_copied = [&] {
    if (copied > 0) {
      EXPECT_TRUE(part->grow_area(copied));
    }
    copied = 0;
  };
  for (std::size_t at = flv::kFileHeaderSize + 4; at < stream.size();) {
    const std::size_t size = std::min<std::size_t>(5'000 + at % 4'000, stream.size() - at);
    const std::string_view piece = std::string_view(stream).substr(at, size);
    if (copied + size <= space.size()) {
      std::memcpy(space.data() + copied, piece.data(), size);
      copied += size;
    } else {
      tell_copied();
      ASSERT_TRUE(part->extend_area(piece));
      space = part->area_space();
    }
    at += size;
    if (++pieces % 3 == 0) {
      tell_copied();
      space = part->area_space();
    }
    if (pieces % 9 == 0 || at == stream.size()) {
      tell_copied();
      reader.take_whole_tags(part->area());
      space = part->area_space();
    }
  }
  EXPECT_TRUE(part->area().empty());
  EXPECT_EQ(reader.whole_end(), stream.size());
  ASSERT_TRUE(part->finish());
  ASSERT_EQ(expected, &second_expected);
  EXPECT_EQ(os::read_file(first_path).value_or(""), first_expected.bytes());
  EXPECT_EQ(os::read_file(second_path).value_or(""), second_expected.bytes());
}

// An area that cannot grow (the buffer is full of a tag not yet whole) takes
// nothing, and what it holds is still there to be copied out.
TEST(PartFile, AnAreaTakesNothingItCannotHold) {
  TempDir dir;
  PartFile part(claimed(dir, "p.flv"));
  const std::string piece(100'000, 'x');
  ASSERT_TRUE(part.extend_area(piece));
  ASSERT_TRUE(part.extend_area(piece));
  EXPECT_FALSE(part.extend_area(piece));
  EXPECT_EQ(part.area(), piece + piece);
  const std::size_t space = part.area_space().size();
  EXPECT_LT(space, piece.size());
  EXPECT_FALSE(part.grow_area(space + 1));
  part.end_loan();
  EXPECT_TRUE(part.area().empty());
  // Nor does a part whose disk refused a write, or whose file never opened.
  PartFile full("/dev/full");
  write_frames(full, 4, 9000);
  ASSERT_TRUE(full.failed());
  EXPECT_FALSE(full.extend_area("abc"));
  EXPECT_TRUE(full.area_space().empty());
  PartFile missing(dir.file("never-claimed.flv"));
  EXPECT_FALSE(missing.extend_area("abc"));
  EXPECT_TRUE(missing.area_space().empty());
}

TEST(PartFile, LendsNoRoomItCannotWriteFrom) {
  TempDir dir;
  PartFile part(claimed(dir, "p.flv"));
  EXPECT_TRUE(part.room_for(1 << 20).empty());  // more than the buffer holds
  EXPECT_EQ(part.room_for(1000).size(), 1000u);
  PartFile full("/dev/full");
  write_frames(full, 4, 9000);
  ASSERT_TRUE(full.failed());
  EXPECT_TRUE(full.room_for(1000).empty());
  PartFile missing(dir.file("never-claimed.flv"));
  ASSERT_FALSE(missing.opened());
  EXPECT_TRUE(missing.room_for(1000).empty());
}

}  // namespace
}  // namespace livekeep
