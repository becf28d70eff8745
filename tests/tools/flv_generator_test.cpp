#include "stand_in_platform/flv_generator.h"

#include <gtest/gtest.h>

#include <limits>

#include "tools/flv_checker.h"

namespace livekeep::stand_in {
namespace {

using testing::check_flv;

// No stream reaches this byte limit, so the whole stream comes back.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

TEST(FlvGenerator, WholeStreamIsValidFlvEndingAtItsDuration) {
  struct Case {
    std::int64_t bitrate_bps;
    std::int64_t duration_ms;
  };
  for (const Case& c : {Case{8'000, 3'000}, Case{1'000'000, 2'000}, Case{20'000'000, 500}}) {
    SCOPED_TRACE(c.bitrate_bps);
    FlvStreamParams params{42, c.bitrate_bps, c.duration_ms, 1280, 720};
    std::string bytes = flv_stream_bytes(params, kAll);
    auto check = check_flv(bytes);
    ASSERT_TRUE(check.valid) << check.error;
    EXPECT_TRUE(check.metadata_first);
    EXPECT_LT(check.last_timestamp_ms, c.duration_ms);
    EXPECT_GE(check.last_timestamp_ms, c.duration_ms - 40);
    // 25 frames and about 43 audio frames a second, a keyframe every 2 s.
    std::int64_t frames = (c.duration_ms + 39) / 40;  // those with a timestamp below the duration
    EXPECT_EQ(check.video_tags, 1 + frames);
    EXPECT_NEAR(check.audio_tags, 1 + c.duration_ms * 441 / 10240, 2);
    EXPECT_EQ(check.keyframes, 1 + (frames + 49) / 50);
    // What is sent matches the bitrate within 10 % (tiny rates hit the minimum frame size).
    double sent_bps = static_cast<double>(check.media_bytes) * 8000.0 / c.duration_ms;
    if (c.bitrate_bps >= 100'000) {
      EXPECT_NEAR(sent_bps, c.bitrate_bps, c.bitrate_bps * 0.1);
    }
  }
}

TEST(FlvGenerator, SameParametersGiveSameBytesAndOtherSeedsDiffer) {
  FlvStreamParams params{7, 2'000'000, 1'000, 1920, 1080};
  std::string first = flv_stream_bytes(params, kAll);
  EXPECT_EQ(first, flv_stream_bytes(params, kAll));
  params.seed = 8;
  std::string other = flv_stream_bytes(params, kAll);
  ASSERT_EQ(first.size(), other.size());
  EXPECT_NE(first, other);
}

TEST(FlvGenerator, BytesStopAtWholePiecesAndPrefixCutsExactly) {
  FlvStreamParams params{3, 1'000'000, 0, 640, 360};  // endless
  std::string long_run = flv_stream_prefix(params, 300'000);
  ASSERT_EQ(long_run.size(), 300'000u);
  EXPECT_TRUE(check_flv(long_run, true).valid);
  for (std::size_t limit : {0u, 12u, 100u, 5'000u, 123'457u}) {
    SCOPED_TRACE(limit);
    std::string whole = flv_stream_bytes(params, limit);
    EXPECT_LE(whole.size(), limit);
    EXPECT_EQ(whole, long_run.substr(0, whole.size()));
    // An empty result is not checked, since check_flv rejects anything under 13 bytes.
    if (!whole.empty()) {
      EXPECT_TRUE(check_flv(whole).valid) << check_flv(whole).error;
    }
    // Only the piece that did not fit is missing (a piece here is under 5 kB).
    if (limit >= 5'000) {
      EXPECT_GT(whole.size() + 5'000, limit);
    }
    // Unlike flv_stream_bytes, a prefix is cut at exactly limit bytes, even inside a piece.
    EXPECT_EQ(flv_stream_prefix(params, limit), long_run.substr(0, limit));
  }
}

TEST(FlvGenerator, PiecesAreDueByTheirTimestamps) {
  FlvGenerator generator({1, 500'000, 1'000, 640, 360});
  FlvPiece piece;
  std::uint32_t last = 0;
  int pieces = 0;
  // Timestamps may repeat but never go back, and with a 1000 ms duration the last stays below
  // 1000.
  while (generator.next(piece)) {
    ASSERT_GE(piece.timestamp_ms, last);
    last = piece.timestamp_ms;
    ++pieces;
  }
  EXPECT_GT(pieces, 60);
  EXPECT_LT(last, 1'000u);
  EXPECT_FALSE(generator.next(piece));  // stays ended
}

}  // namespace
}  // namespace livekeep::stand_in
