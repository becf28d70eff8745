#include "monitor/internal/flv_tag_boundaries.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "stand_in_platform/flv_generator.h"

namespace livekeep::monitor_internal {
namespace {

using stand_in::flv_stream_bytes;
using stand_in::FlvStreamParams;

FlvStreamParams stream() {
  FlvStreamParams params;
  params.seed = 42;
  params.bitrate_bps = 4'000'000;
  params.duration_ms = 3000;
  return params;
}

// Feeds `bytes` in pieces of random size, as a network delivers them.
FlvTagBoundaries fed(const std::string& bytes, unsigned seed) {
  FlvTagBoundaries boundaries;
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> piece(1, 40'000);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece(random), bytes.size() - at);
    boundaries.consume(std::string_view(bytes).substr(at, n));
    at += n;
  }
  return boundaries;
}

TEST(FlvTagBoundaries, AnyCutKeepsExactlyTheWholeTags) {
  const std::string whole = flv_stream_bytes(stream(), SIZE_MAX);
  ASSERT_GT(whole.size(), 1'000'000u);
  // Cuts in the header, right after it, inside tags and on tag boundaries.
  std::vector<size_t> cuts = {0, 1, 8, 9, 12, 13, 14, 100, 5000, whole.size()};
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) cuts.push_back(random() % whole.size());
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const FlvTagBoundaries b = fed(whole.substr(0, cut), static_cast<unsigned>(cut));
    ASSERT_TRUE(b.complete_bytes().has_value());
    // What the generator itself calls whole pieces, plus the file header
    // on its own before the first tag is whole.
    const size_t expected = flv_stream_bytes(stream(), cut).size();
    if (expected > 0) {
      EXPECT_EQ(*b.complete_bytes(), expected);
    } else {
      EXPECT_LE(*b.complete_bytes(), 13u);
    }
  }
}

TEST(FlvTagBoundaries, AnythingButFlvIsLeftAlone) {
  FlvTagBoundaries html;
  html.consume("<html><body>not a stream</body></html>");
  EXPECT_FALSE(html.complete_bytes().has_value());

  // A header whose data offset points inside itself is no FLV either.
  FlvTagBoundaries bad_offset;
  bad_offset.consume(std::string("FLV\x01\x05\x00\x00\x00\x02", 9));
  EXPECT_FALSE(bad_offset.complete_bytes().has_value());

  // Nothing yet: nothing to keep.
  EXPECT_EQ(FlvTagBoundaries().complete_bytes(), 0u);
}

}  // namespace
}  // namespace livekeep::monitor_internal
