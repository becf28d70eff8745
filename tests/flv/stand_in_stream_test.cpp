// The stand-in platform's generated live stream, read as a recorder reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

#include "flv/flv_reader.h"
#include "stand_in_platform/flv_generator.h"

namespace livekeep::flv {
namespace {

// Seed 42 is fixed, so every run generates the same bytes; only the length varies between tests.
stand_in::FlvStreamParams four_megabits(std::int64_t duration_ms) {
  stand_in::FlvStreamParams params;
  params.seed = 42;
  params.bitrate_bps = 4'000'000;
  params.duration_ms = duration_ms;
  return params;
}

// Feeds the stream the way network reads would, in pieces of 1 to 40,000 bytes drawn from the
// seeded generator, with the last piece clamped to what remains. If feed refuses a piece, its
// offset is printed.
void feed_in_random_pieces(FlvReader& reader, const std::string& bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> piece(1, 40'000);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(piece(random), bytes.size() - at);
    ASSERT_TRUE(reader.feed(std::string_view(bytes).substr(at, n))) << at;
    at += n;
  }
}

// Four seconds at 25 frames a second give 100 frames, so the sequence header makes 101 video tags.
// The two counted sequence headers match the video and audio header tags checked below.
TEST(StandInStream, ReadsWholeWithItsMetadataHeadersAndTracks) {
  const std::string bytes = stand_in::flv_stream_bytes(four_megabits(4000), SIZE_MAX);
  int sequence_headers = 0;
  FlvReader reader([&](const Tag& tag) {
    if (tag.sequence_header == SequenceHeader::first) ++sequence_headers;
  });
  feed_in_random_pieces(reader, bytes, 1);
  EXPECT_EQ(reader.state(), ReaderState::reading_tags);
  EXPECT_EQ(reader.whole_end(), bytes.size());
  EXPECT_EQ(sequence_headers, 2);
  ASSERT_TRUE(reader.metadata().has_value());
  EXPECT_EQ(reader.metadata()->number("duration"), 4.0);
  EXPECT_EQ(reader.metadata()->number("width"), 1280.0);
  EXPECT_EQ(reader.metadata()->boolean("stereo"), true);
  EXPECT_EQ(reader.metadata()->string("encoder"), "stand-in generator");
  EXPECT_EQ(reader.video_codec(), VideoCodec::avc);
  EXPECT_EQ(reader.audio_codec(), AudioCodec::aac);
  EXPECT_EQ(reader.video_stats().tags, 1u + 100u);  // the header and 25 frames a second
  EXPECT_EQ(reader.video_stats().keyframes, 1u + 2u);
  // At 25 frames a second, frames are 1000 / 25 = 40 ms apart, which is the largest timestamp step
  // expected.
  EXPECT_EQ(reader.video_stats().largest_forward_step, 40);
  EXPECT_EQ(reader.video_stats().backward_step_count, 0u);
  EXPECT_EQ(reader.audio_stats().backward_step_count, 0u);
  EXPECT_FALSE(reader.video_sequence_header_tag().empty());
  EXPECT_FALSE(reader.audio_sequence_header_tag().empty());
}

TEST(StandInStream, AnyCutEndsWhereTheGeneratorsLastWholePieceEnds) {
  // Where each of the generator's pieces ends: a stream cut between two is
  // well formed.
  stand_in::FlvGenerator generator(four_megabits(3000));
  std::string whole;
  std::vector<std::size_t> piece_ends = {0};
  for (stand_in::FlvPiece piece; generator.next(piece);) {
    whole += piece.bytes;
    piece_ends.push_back(whole.size());
  }
  // The fixed offsets sit around the 9-byte file header and the 13 bytes it takes with the first
  // previous-tag size. A hundred seeded random offsets are added, and each cut is read under both
  // buffering modes.
  std::vector<std::size_t> cuts = {0, 1, 8, 9, 12, 13, 14, 100, 5000, whole.size()};
  std::mt19937 random(7);
  for (int i = 0; i < 100; ++i) cuts.push_back(random() % whole.size());
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    for (const Buffering buffering : {Buffering::whole_tags, Buffering::frame_heads}) {
      FlvReader reader({}, {.buffering = buffering});
      feed_in_random_pieces(reader, whole.substr(0, cut), static_cast<unsigned>(cut));
      // Finds the last piece end at or below the cut. With ends {0, 500, 900} and a cut at 700,
      // upper_bound finds 900 and prev steps back to 500.
      const std::size_t pieces =
          *std::prev(std::upper_bound(piece_ends.begin(), piece_ends.end(), cut));
      // Before the first piece (header and metadata) is whole, the header
      // alone may be.
      if (pieces > 0) {
        EXPECT_EQ(reader.whole_end(), pieces);
      } else {
        // Below 13 bytes, not even the file header with its previous-tag size is whole.
        EXPECT_EQ(reader.whole_end(), cut < 13 ? 0u : 13u);
      }
    }
  }
}

}  // namespace
}  // namespace livekeep::flv
