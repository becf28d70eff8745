/*
 * Checks, row by row from tables, how describe_video and describe_audio turn the first bytes of an
 * FLV tag body into info structs, and that flv_file_header builds the 13-byte file header. Legacy
 * and enhanced forms are both covered, along with inputs cut short at each field and empty input,
 * which must give a default-built struct. Each row is named and traced, so a mismatch reports
 * which row failed. Equality is on the whole struct, so every field of the expected value counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flv/flv_reader.h"
#include "flv/flv_test_writer.h"

namespace livekeep::flv {
namespace {

using testing::aac_audio;
using testing::enhanced_video;
using testing::legacy_video;

// Builds the expected VideoInfo. keyframe is not passed in but derived: it is true only when
// frame_type is 1, so rows with frame type 2 or 5 expect false.
VideoInfo video_info(VideoCodec codec, bool enhanced, std::uint8_t frame_type,
                     std::uint8_t codec_id, std::uint32_t code, std::uint8_t packet_type,
                     VideoPacket packet, std::int32_t composition_time = 0) {
  VideoInfo info;
  info.codec = codec;
  info.enhanced = enhanced;
  info.keyframe = frame_type == 1;
  info.frame_type = frame_type;
  info.codec_id = codec_id;
  info.fourcc = code;
  info.packet_type = packet_type;
  info.packet = packet;
  info.composition_time = composition_time;
  return info;
}

TEST(DescribeVideo, LegacyAndEnhancedForms) {
  using VC = VideoCodec;
  using VP = VideoPacket;
  struct Case {
    std::string name;
    std::string data;
    VideoInfo expected;
  };
  // Cut-short rows show that the parser keeps what it has read. A legacy tag cut after the packet
  // type still reports coded_frames, with composition time 0. An enhanced tag cut inside its
  // fourcc reports codec none, fourcc 0 and an unknown packet. A composition time appears only in
  // avc and hevc coded-frames rows; the av01 and coded_frames_x rows expect 0.
  const std::vector<Case> cases = {
      {"avc sequence header", legacy_video(1, 7, 0, 0, "cfg"),
       video_info(VC::avc, false, 1, 7, 0, 0, VP::sequence_start)},
      {"avc keyframe", legacy_video(1, 7, 1, 80, "nal"),
       video_info(VC::avc, false, 1, 7, 0, 1, VP::coded_frames, 80)},
      {"avc inter frame, negative composition time", legacy_video(2, 7, 1, -33, "nal"),
       video_info(VC::avc, false, 2, 7, 0, 1, VP::coded_frames, -33)},
      {"avc end of sequence", legacy_video(1, 7, 2, 0, ""),
       video_info(VC::avc, false, 1, 7, 0, 2, VP::sequence_end)},
      {"avc unknown packet type", legacy_video(1, 7, 3, 0, ""),
       video_info(VC::avc, false, 1, 7, 0, 3, VP::unknown)},
      {"avc cut after the packet type", legacy_video(2, 7, 1, 0, "").substr(0, 3),
       video_info(VC::avc, false, 2, 7, 0, 1, VP::coded_frames)},
      {"avc first byte alone", std::string("\x17"),
       video_info(VC::avc, false, 1, 7, 0, 0, VP::unknown)},
      {"legacy hevc sequence header", legacy_video(1, 12, 0, 0, "cfg"),
       video_info(VC::hevc, false, 1, 12, 0, 0, VP::sequence_start)},
      {"legacy hevc frame", legacy_video(2, 12, 1, 40, "nal"),
       video_info(VC::hevc, false, 2, 12, 0, 1, VP::coded_frames, 40)},
      {"another legacy codec", std::string("\x24payload"),
       video_info(VC::other, false, 2, 4, 0, 0, VP::coded_frames)},
      {"legacy command frame", std::string("\x57\x01", 2),
       video_info(VC::avc, false, 5, 7, 0, 0, VP::command)},
      {"hvc1 sequence start", enhanced_video(1, 0, "hvc1", "cfg"),
       video_info(VC::hevc, true, 1, 0, fourcc("hvc1"), 0, VP::sequence_start)},
      {"hvc1 coded frames", enhanced_video(1, 1, "hvc1", "nal", 120),
       video_info(VC::hevc, true, 1, 0, fourcc("hvc1"), 1, VP::coded_frames, 120)},
      {"hvc1 coded frames, negative composition time", enhanced_video(2, 1, "hvc1", "n", -1),
       video_info(VC::hevc, true, 2, 0, fourcc("hvc1"), 1, VP::coded_frames, -1)},
      {"hvc1 coded frames x", enhanced_video(2, 3, "hvc1", "\x7F\x7F\x7Fnal"),
       video_info(VC::hevc, true, 2, 0, fourcc("hvc1"), 3, VP::coded_frames_x)},
      {"hvc1 sequence end", enhanced_video(1, 2, "hvc1", ""),
       video_info(VC::hevc, true, 1, 0, fourcc("hvc1"), 2, VP::sequence_end)},
      {"hvc1 metadata", enhanced_video(1, 4, "hvc1", "amf"),
       video_info(VC::hevc, true, 1, 0, fourcc("hvc1"), 4, VP::metadata)},
      {"avc1 coded frames", enhanced_video(1, 1, "avc1", "nal", 7),
       video_info(VC::avc, true, 1, 0, fourcc("avc1"), 1, VP::coded_frames, 7)},
      {"av01 sequence start", enhanced_video(1, 0, "av01", "cfg"),
       video_info(VC::other, true, 1, 0, fourcc("av01"), 0, VP::sequence_start)},
      {"av01 coded frames carry no composition time", enhanced_video(2, 1, "av01", "\x01\x02\x03"),
       video_info(VC::other, true, 2, 0, fourcc("av01"), 1, VP::coded_frames)},
      {"av01 mpeg2-ts sequence start", enhanced_video(1, 5, "av01", "cfg"),
       video_info(VC::other, true, 1, 0, fourcc("av01"), 5, VP::mpeg2ts_sequence_start)},
      {"vp09 frame", enhanced_video(2, 3, "vp09", "f"),
       video_info(VC::other, true, 2, 0, fourcc("vp09"), 3, VP::coded_frames_x)},
      {"enhanced command frame", std::string("\xD1\x01", 2),
       video_info(VC::none, true, 5, 0, 0, 1, VP::command)},
      {"enhanced multitrack", std::string("\x96\x00hvc1", 6),
       video_info(VC::none, true, 1, 0, 0, 6, VP::unknown)},
      {"enhanced cut in the fourcc", std::string("\x90hv"),
       video_info(VC::none, true, 1, 0, 0, 0, VP::unknown)},
      {"hvc1 coded frames cut in the composition time",
       enhanced_video(1, 1, "hvc1", "").append("\x01"),
       video_info(VC::hevc, true, 1, 0, fourcc("hvc1"), 1, VP::coded_frames)},
      {"empty", "", VideoInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoInfo info = describe_video(c.data);
    EXPECT_EQ(info, c.expected);
    // sequence_header() must be true exactly for the two sequence-start packet kinds, the MPEG-2
    // TS one included, and false for every other row, including the empty one.
    EXPECT_EQ(info.sequence_header(), c.expected.packet == VideoPacket::sequence_start ||
                                          c.expected.packet == VideoPacket::mpeg2ts_sequence_start);
  }
}

TEST(DescribeAudio, AacOtherFormatsAndTheEnhancedForm) {
  using AC = AudioCodec;
  using AP = AudioPacket;
  struct Case {
    std::string name;
    std::string data;
    AudioInfo expected;
  };
  // Rows are positional AudioInfo values. The second field is 10 in every AAC row, 2 for mp3 and 9
  // in every enhanced row, whatever codec its fourcc names. An enhanced multichannel config or a
  // fourcc cut short leaves codec none and fourcc 0.
  const std::vector<Case> cases = {
      {"aac sequence header",
       aac_audio(0, "\x12\x10"),
       {AC::aac, 10, false, 0, AP::sequence_start}},
      {"aac raw", aac_audio(1, "raw"), {AC::aac, 10, false, 0, AP::coded_frames}},
      {"aac unknown packet type", aac_audio(7, ""), {AC::aac, 10, false, 0, AP::other}},
      {"aac first byte alone", "\xAF", {AC::aac, 10, false, 0, AP::unknown}},
      {"mp3", "\x2F\xFF\xFB", {AC::other, 2, false, 0, AP::coded_frames}},
      {"enhanced mp4a sequence start",
       std::string("\x90mp4a\x12\x10"),
       {AC::aac, 9, true, fourcc("mp4a"), AP::sequence_start}},
      {"enhanced opus frames",
       std::string("\x91Opus..."),
       {AC::other, 9, true, fourcc("Opus"), AP::coded_frames}},
      {"enhanced multichannel config", std::string("\x94mp4a"), {AC::none, 9, true, 0, AP::other}},
      {"enhanced cut in the fourcc", std::string("\x90mp"), {AC::none, 9, true, 0, AP::unknown}},
      {"empty", "", AudioInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_audio(c.data), c.expected);
  }
}

TEST(FlvFileHeader, ThirteenBytesWithTheTrackFlags) {
  struct Case {
    bool audio;
    bool video;
    char flags;
  };
  // The flags byte follows the track choice: audio adds 4 and video adds 1, so both give 5 and
  // neither gives 0.
  for (const Case& c :
       std::vector<Case>{{false, false, 0}, {true, false, 4}, {false, true, 1}, {true, true, 5}}) {
    // Traced as an int, because a char of 0, 1, 4 or 5 would print as an unreadable character.
    SCOPED_TRACE(int{c.flags});
    // The signature and version come first, then the flags byte and the header length 9 as four
    // bytes. Last comes the four-byte zero previous-tag size that precedes the first tag, for 13
    // bytes in all.
    const std::string expected =
        std::string("FLV\x01", 4) + c.flags + std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8);
    EXPECT_EQ(flv_file_header(c.audio, c.video), expected);
  }
}

}  // namespace
}  // namespace livekeep::flv
