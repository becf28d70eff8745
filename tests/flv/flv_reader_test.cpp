/*
 * Tests FlvReader, a push parser for FLV. feed() takes bytes in pieces of any size, calls the
 * TagCallback once per tag, and keeps a running picture of the stream: file header, end of the
 * last whole tag, damage offset, per-track stats, codecs, latest sequence header tags and
 * onMetaData. Most tests build a stream with StreamBuilder, read it whole once as the reference,
 * then read it cut into pieces and compare the full Report. Other tests drive the same checks
 * through take_whole_tags, frame_heads buffering and a consumer-offered TagRoom. The not_flv and
 * damaged states are kept once entered.
 */
#include "flv/flv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "flv/flv_test_writer.h"

namespace livekeep::flv {
namespace {

using testing::aac_audio;
using testing::Amf0;
using testing::enhanced_video;
using testing::file_header;
using testing::legacy_video;
using testing::payload;
using testing::StreamBuilder;

// Everything one tag told the callback, copied while the views were valid.
struct TagReport {
  std::uint64_t offset = 0;
  TagType type = TagType::script;
  std::uint32_t data_size = 0;
  std::int32_t timestamp = 0;
  // bytes spans the whole tag: the 11-byte header, the data and the 4-byte size field after it.
  // data is the data part alone. Both are copied because the Tag only holds views.
  std::string bytes;
  std::string data;
  // False only when frame_heads buffering passed a split frame on with just its first bytes.
  bool whole = true;
  VideoInfo video;
  AudioInfo audio;
  SequenceHeader sequence_header = SequenceHeader::none;
  bool end_of_sequence = false;
  bool on_metadata = false;

  // The defaulted comparison lets one EXPECT_EQ compare every field, so any difference between two
  // readings fails.
  bool operator==(const TagReport&) const = default;
};

// Everything a reader reports once the stream has been fed.
struct Report {
  std::vector<TagReport> tags;
  ReaderState state = ReaderState::reading_header;
  std::optional<FileHeader> header;
  // The offset just past the last whole tag, or past the file header. It is 0 until the header is
  // complete.
  std::uint64_t whole_end = 0;
  // Set only once the reader is damaged. In every damage test it equals whole_end, the start of
  // the first bad tag.
  std::optional<std::uint64_t> damage_offset;
  std::uint64_t bytes_fed = 0;
  TrackStats video_stats;
  TrackStats audio_stats;
  std::optional<MetaData> metadata;
  VideoCodec video_codec = VideoCodec::none;
  AudioCodec audio_codec = AudioCodec::none;
  // The latest sequence header tag of each track, in full tag bytes, as the tests build their
  // expected value from the stream.
  std::string video_sequence_header;
  std::string audio_sequence_header;
  std::string metadata_tag;

  bool operator==(const Report&) const = default;
};

// A reader callback that copies every tag into the report.
FlvReader::TagCallback collect_tags(Report& report) {
  // Copies every field during the call, because tag.bytes and tag.data may point into the caller's
  // piece or the reader's buffer.
  return [&report](const Tag& tag) {
    report.tags.push_back({tag.offset, tag.type, tag.data_size, tag.timestamp,
                           std::string(tag.bytes), std::string(tag.data), tag.whole, tag.video,
                           tag.audio, tag.sequence_header, tag.end_of_sequence, tag.on_metadata});
  };
}

// What the reader knows once the stream has been read.
void take_reader_state(const FlvReader& reader, Report& report) {
  report.state = reader.state();
  report.header = reader.header();
  report.whole_end = reader.whole_end();
  report.damage_offset = reader.damage_offset();
  report.bytes_fed = reader.bytes_fed();
  report.video_stats = reader.video_stats();
  report.audio_stats = reader.audio_stats();
  report.metadata = reader.metadata();
  report.video_codec = reader.video_codec();
  report.audio_codec = reader.audio_codec();
  report.video_sequence_header = reader.video_sequence_header_tag();
  report.audio_sequence_header = reader.audio_sequence_header_tag();
  report.metadata_tag = reader.metadata_tag();
}

// Feeds `stream` cut at `cuts` (offsets in ascending order). Each piece is a
// copy that is overwritten and freed after its feed, so a reader that held on
// to the caller's bytes shows it.
Report read_pieces(const std::string& stream, const std::vector<std::size_t>& cuts,
                   ReaderOptions options = {}) {
  Report report;
  FlvReader reader(collect_tags(report), options);
  std::size_t from = 0;
  auto feed_piece = [&](std::size_t to) {
    std::string piece = stream.substr(from, to - from);
    reader.feed(piece);
    // The piece is overwritten with 0xEE after each feed. If the reader kept a view into an
    // unfinished tag instead of copying it, later tags would show these bytes.
    std::fill(piece.begin(), piece.end(), '\xEE');
    from = to;
  };
  // Clamping to the stream size makes a cut beyond the end feed an empty piece instead of a length
  // that wraps around.
  for (std::size_t cut : cuts) feed_piece(std::min(cut, stream.size()));
  feed_piece(stream.size());
  take_reader_state(reader, report);
  return report;
}

Report read_whole(const std::string& stream, ReaderOptions options = {}) {
  return read_pieces(stream, {}, options);
}

// In frame_heads mode, a large frame split across feeds is passed on with only its head. See
// FrameHeadsModeReportsTheSameButCutsSplitFrames.
constexpr ReaderOptions kFrameHeads{.buffering = Buffering::frame_heads};

// Cuts at every offset from 1 to size − 1, so every piece is one byte long. Sizes 0 and 1 give no
// cuts.
std::vector<std::size_t> every_byte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Piece lengths are drawn from 1..largest. The fixed seed makes each case repeatable.
std::vector<std::size_t> random_cuts(std::size_t size, unsigned seed, std::size_t largest) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> piece(1, largest);
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece(random); at < size; at += piece(random)) cuts.push_back(at);
  return cuts;
}

// An ECMA array of four members: two numbers, a boolean and a string.
std::string metadata_script(double duration, double filesize) {
  return Amf0()
      .string("onMetaData")
      .ecma_array(4)
      .key("duration")
      .number(duration)
      .key("filesize")
      .number(filesize)
      .key("stereo")
      .boolean(true)
      .key("encoder")
      .string("enc 1.0")
      .end()
      .bytes();
}

// A stream with a bit of everything: metadata, AVC and AAC headers, frames
// small and large (some larger than a typical network chunk), a repeated and
// a changed header, enhanced HEVC, a backward timestamp and end of sequence.
StreamBuilder rich_stream() {
  StreamBuilder s;
  s.script(metadata_script(12.5, 123456));
  s.video(0, legacy_video(1, 7, 0, 0, "\x01\x64\x00\x1F avc config"));
  s.audio(0, aac_audio(0, "\x12\x10"));
  s.video(0, legacy_video(1, 7, 1, 0, payload(40'000, 1)));
  s.audio(10, aac_audio(1, payload(300, 2)));
  s.video(40, legacy_video(2, 7, 1, 80, payload(5, 3)));
  s.audio(33, aac_audio(1, payload(7, 4)));
  s.video(80, legacy_video(2, 7, 1, -40, payload(20'000, 5)));
  s.video(80, legacy_video(1, 7, 0, 0, "\x01\x64\x00\x1F avc config"));
  s.audio(56, aac_audio(0, "\x12\x10"));
  s.video(120, legacy_video(1, 7, 1, 0, payload(3, 6)));
  s.video(100, legacy_video(2, 7, 2, 0, ""));
  s.video(160, enhanced_video(1, 0, "hvc1", "hevc config"));
  s.audio(60, aac_audio(0, "\x11\x90"));
  s.video(200, enhanced_video(1, 1, "hvc1", payload(70'000, 7), 33));
  s.video(240, enhanced_video(2, 3, "hvc1", payload(9, 8)));
  s.video(280, enhanced_video(0, 2, "hvc1", ""));
  // A script tag (type 18) whose name is onCuePoint, so it is a script tag but not metadata.
  s.add(18, 300, Amf0().string("onCuePoint").raw(payload(50, 9)).bytes());
  return s;
}

TEST(FlvReader, FeedingInAnyPiecesGivesTheSameReport) {
  // The three added bytes begin a tag that never completes. The state stays reading_tags and
  // whole_end stops 3 short of the end.
  const std::string stream =
      rich_stream().bytes() + std::string("\x09\x00\x01", 3);  // a cut-off tag
  const Report expected = read_whole(stream);
  // All 18 tags of rich_stream are reported; the unfinished one is not.
  ASSERT_EQ(expected.tags.size(), 18u);
  ASSERT_EQ(expected.state, ReaderState::reading_tags);
  EXPECT_EQ(expected.whole_end, stream.size() - 3);

  struct Case {
    std::string name;
    std::vector<std::size_t> cuts;
  };
  // Byte by byte, plus 20 seeds at two piece sizes. With up to 64 bytes every tag header is split;
  // with up to 30000 many tags share a piece while the 40000- and 70000-byte frames span several.
  std::vector<Case> cases = {{"byte by byte", every_byte(stream.size())}};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    cases.push_back({"random small " + std::to_string(seed), random_cuts(stream.size(), seed, 64)});
    cases.push_back(
        {"random large " + std::to_string(seed), random_cuts(stream.size(), seed, 30'000)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_pieces(stream, c.cuts), expected);
  }
}

// Reads `stream` cut at `cuts` the way a consumer that keeps the bytes itself
// does: the file header and any tag begun through feed(), then the pieces
// gathered in the consumer's own buffer and their whole tags taken where they
// lie every `batch` pieces; what is left when the stream ends (a tag not yet
// whole, or bytes after damage) goes through feed().
Report read_in_batches(const std::string& stream, const std::vector<std::size_t>& cuts,
                       int batch) {
  Report report;
  FlvReader reader(collect_tags(report));
  std::string kept;
  bool batching = false;
  int pieces = 0;
  // take_whole_tags consumes the whole tags lying at the start of kept and returns the bytes it
  // used, which are erased. If the reader is no longer in reading_tags, as after damage, the rest
  // goes through feed so bytes_fed still counts it, and batching ends.
  auto take_kept = [&] {
    kept.erase(0, reader.take_whole_tags(kept));
    if (reader.state() == ReaderState::reading_tags) return;
    reader.feed(kept);
    kept.clear();
    batching = false;
  };
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t to : ends) {
    std::string_view piece = std::string_view(stream).substr(from, std::min(to, stream.size()) - from);
    from += piece.size();
    // Until the reader sits at a tag boundary, feed_to_tag_boundary feeds up to that boundary and
    // hands back the rest. That rest then starts the consumer's own buffer.
    if (!batching) piece = reader.feed_to_tag_boundary(piece);
    if (!batching && reader.at_tag_boundary()) batching = true;
    if (!batching) {
      reader.feed(piece);
      continue;
    }
    kept += piece;
    if (++pieces % batch == 0) take_kept();
  }
  // A last batch is taken at the end. What stays in kept, an unfinished tag, is fed so it counts
  // as fed but not as whole.
  if (batching) take_kept();
  reader.feed(kept);
  take_reader_state(reader, report);
  return report;
}

// Whole tags taken in batches where the consumer keeps them give what
// feeding every byte gives: the same tags at the same offsets, the same
// counts, the same end and the same damage.
TEST(FlvReader, TakingWholeTagsInBatchesGivesTheSameReport) {
  // Twenty zero bytes after rich_stream make a bad tag. The good video tag after them must not be
  // reported.
  StreamBuilder damaged = rich_stream();
  damaged.append_raw(std::string(20, '\0'));  // a zero-filled stretch
  damaged.video(400, legacy_video(1, 7, 1, 0, payload(100, 10)));
  const std::string streams[] = {
      rich_stream().bytes() + std::string("\x09\x00\x01", 3),  // a cut-off tag
      damaged.bytes(),
  };
  for (const std::string& stream : streams) {
    const Report expected = read_whole(stream);
    for (unsigned seed = 1; seed <= 10; ++seed) {
      // With batch 1 tags are taken after every piece. With 8, several pieces pile up first, so
      // tags split across pieces are taken whole from kept.
      for (const int batch : {1, 3, 8}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", batch " + std::to_string(batch));
        EXPECT_EQ(read_in_batches(stream, random_cuts(stream.size(), seed, 9'000), batch),
                  expected);
      }
    }
  }
}

TEST(FlvReader, TakesOnlyWholeTagsAndOnlyAtATagBoundary) {
  StreamBuilder s(file_header(true, true));
  s.video(0, legacy_video(1, 7, 1, 0, payload(100, 1)));
  const std::size_t first_end = s.size();
  s.audio(0, aac_audio(1, payload(50, 2)));
  const std::string& stream = s.bytes();
  std::vector<const char*> views;
  FlvReader reader([&](const Tag& tag) { views.push_back(tag.bytes.data()); });
  // Before the 13-byte file header is fed the reader is not at a boundary, and take_whole_tags
  // takes nothing.
  EXPECT_FALSE(reader.at_tag_boundary());  // the file header is still to come
  EXPECT_EQ(reader.take_whole_tags(stream), 0u);
  reader.feed(std::string_view(stream).substr(0, 13));
  ASSERT_TRUE(reader.at_tag_boundary());

  // The second tag lacks its last byte: only the first is taken, in place.
  const std::string_view tags = std::string_view(stream).substr(13, stream.size() - 14);
  EXPECT_EQ(reader.take_whole_tags(tags), first_end - 13);
  ASSERT_EQ(views.size(), 1u);
  // The callback saw the caller's own bytes in place, not a copy.
  EXPECT_EQ(views[0], stream.data() + 13);
  EXPECT_EQ(reader.bytes_fed(), first_end);
  EXPECT_TRUE(reader.at_tag_boundary());

  // Fed part of the rest, the reader is inside a tag until its last byte.
  reader.feed(std::string_view(stream).substr(first_end, 20));
  EXPECT_FALSE(reader.at_tag_boundary());
  EXPECT_EQ(reader.take_whole_tags(std::string_view(stream).substr(first_end + 20)), 0u);
  // The rest of that tag is fed, and what follows it is handed back.
  const std::string after = std::string(stream.substr(first_end + 20)) + "after";
  // feed_to_tag_boundary completes the open tag and returns only the bytes after it.
  EXPECT_EQ(reader.feed_to_tag_boundary(after), "after");
  EXPECT_TRUE(reader.at_tag_boundary());
  EXPECT_EQ(views.size(), 2u);
  EXPECT_EQ(reader.whole_end(), stream.size());
}

// Every cut from 0 through the size, both ends included, is tried once. Timestamps include −5 and
// INT32_MIN, and one composition time is −2.
TEST(FlvReader, EveryTwoWaySplitGivesTheSameReport) {
  // Small tags, so every offset of every part of a tag is a cut once.
  StreamBuilder s;
  s.script(metadata_script(1, 2));
  s.video(0, legacy_video(1, 12, 0, 0, "hevc"));
  s.audio(-5, aac_audio(0, "\x12\x10"));
  s.video(1, enhanced_video(1, 1, "hvc1", "frame", -2));
  s.video(2, enhanced_video(2, 3, "hvc1", "x"));
  s.audio(std::numeric_limits<std::int32_t>::min(), aac_audio(1, "aa"));
  const Report expected = read_whole(s.bytes());
  ASSERT_EQ(expected.tags.size(), 6u);
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_pieces(s.bytes(), {cut}), expected);
  }
}

// Tags wholly inside one fed chunk are views into it. The first tag starts at 13, past the file
// header, and its data at 13 + 11. The second starts at 13 + 11 + 1005 + 4, where 1005 is the
// 1000-byte payload plus the 5 bytes legacy_video adds.
TEST(FlvReader, TagsInsideAFedChunkAreViewsOfTheCallersBytes) {
  StreamBuilder s;
  s.video(0, legacy_video(1, 7, 1, 0, payload(1000)));
  s.audio(0, aac_audio(1, payload(100)));
  const std::string& stream = s.bytes();
  std::vector<std::pair<const char*, const char*>> views;
  FlvReader reader([&](const Tag& tag) { views.emplace_back(tag.bytes.data(), tag.data.data()); });
  ASSERT_TRUE(reader.feed(stream));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].first, stream.data() + 13);
  EXPECT_EQ(views[0].second, stream.data() + 13 + 11);
  EXPECT_EQ(views[1].first, stream.data() + 13 + 11 + 1005 + 4);
}

TEST(FlvReader, ReportsTheFileHeader) {
  struct Case {
    std::string name;
    std::string header;
    FileHeader expected;
  };
  // Each header is read whole and byte by byte. The 20-byte header shows that the data offset
  // decides where tags begin. The last case shows the version, the offset and the field after it
  // are reported as written: {2, true, true, 9, 7}.
  const std::vector<Case> cases = {
      {"audio and video", file_header(true, true), {1, true, true, 9, 0}},
      {"video only", file_header(false, true), {1, false, true, 9, 0}},
      {"audio only", file_header(true, false), {1, true, false, 9, 0}},
      {"longer header", file_header(true, true, 20), {1, true, true, 20, 0}},
      {"version and size field as written",
       std::string("FLV\x02\x05\x00\x00\x00\x09\x00\x00\x00\x07", 13),
       {2, true, true, 9, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cuts : {std::vector<std::size_t>{}, every_byte(c.header.size())}) {
      const Report report = read_pieces(c.header, cuts);
      EXPECT_EQ(report.state, ReaderState::reading_tags);
      ASSERT_TRUE(report.header.has_value());
      EXPECT_EQ(*report.header, c.expected);
      EXPECT_EQ(report.whole_end, c.header.size());
    }
  }
}

// For every proper prefix of the header nothing is known: state reading_header, no header,
// whole_end 0.
TEST(FlvReader, WholeEndIsZeroUntilTheHeaderIsWhole) {
  const std::string header = file_header();
  for (std::size_t size = 0; size < header.size(); ++size) {
    SCOPED_TRACE(size);
    const Report report = read_whole(header.substr(0, size));
    EXPECT_EQ(report.state, ReaderState::reading_header);
    EXPECT_FALSE(report.header.has_value());
    EXPECT_EQ(report.whole_end, 0u);
  }
}

// flv_file_header must match the test writer byte for byte and read back with the same flags.
// whole_end 13 is the 9-byte header plus the 4-byte size field after it.
TEST(FlvReader, NewPartHeaderIsReadBack) {
  for (const bool audio : {false, true}) {
    for (const bool video : {false, true}) {
      const std::string header = flv_file_header(audio, video);
      EXPECT_EQ(header, file_header(audio, video));
      const Report report = read_whole(header);
      ASSERT_TRUE(report.header.has_value());
      EXPECT_EQ(report.header->has_audio, audio);
      EXPECT_EQ(report.header->has_video, video);
      EXPECT_EQ(report.whole_end, 13u);
    }
  }
}

// A stream that does not begin with the FLV signature puts the reader in not_flv. It stays there,
// so even a valid header fed afterwards is refused, yet bytes_fed counts every byte.
TEST(FlvReader, AnythingButFlvIsNotFlv) {
  struct Case {
    std::string name;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"html", "<html><body>gone</body></html>"},
      {"one wrong byte", "G"},
      {"third letter", "FLX\x01\x05"},
      {"lower case", "flv\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"},
      {"a tag without the header", testing::tag(9, 0, "abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlvReader reader;
    EXPECT_FALSE(reader.feed(c.stream));
    EXPECT_EQ(reader.state(), ReaderState::not_flv);
    EXPECT_FALSE(reader.damage_offset().has_value());
    EXPECT_EQ(reader.whole_end(), 0u);
    EXPECT_FALSE(reader.feed(file_header()));
    EXPECT_EQ(reader.bytes_fed(), c.stream.size() + 13);
  }
  // An empty feed on a new reader succeeds and leaves it waiting for the header.
  FlvReader empty;
  EXPECT_TRUE(empty.feed(""));
  EXPECT_EQ(empty.state(), ReaderState::reading_header);
}

// Tag 3 has timestamp 0x1000000. Its lower 24 bits are zero, so bytes 4..7 of the tag read 00 00
// 00 01, the last being the extension byte that holds bits 24..31. The negative values show the 32
// bits are read back as signed.
TEST(FlvReader, TimestampsTakeTheExtensionByteAsTheirHighBits) {
  const std::vector<std::int32_t> timestamps = {
      0, 1, 0xFFFFFF, 0x1000000, 0x7FFFFFFF, -1, -1000, std::numeric_limits<std::int32_t>::min()};
  StreamBuilder s;
  for (const std::int32_t ts : timestamps) s.audio(ts, aac_audio(1, "x"));
  const Report report = read_whole(s.bytes());
  ASSERT_EQ(report.tags.size(), timestamps.size());
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    EXPECT_EQ(report.tags[i].timestamp, timestamps[i]) << i;
  }
  // The extension byte is the tag's eighth.
  EXPECT_EQ(report.tags[3].bytes.substr(4, 4), std::string("\x00\x00\x00\x01", 4));
}

// Offsets are the ones StreamBuilder returned. v.bytes is 11 header bytes, the data and the 4-byte
// size field.
TEST(FlvReader, ReportsEachTagsPlaceSizeAndViews) {
  StreamBuilder s;
  const std::string video = legacy_video(1, 7, 1, 0, payload(30));
  const std::uint64_t video_at = s.video(40, video);
  const std::uint64_t audio_at = s.audio(41, aac_audio(1, "abc"));
  const Report report = read_whole(s.bytes());
  ASSERT_EQ(report.tags.size(), 2u);
  const TagReport& v = report.tags[0];
  EXPECT_EQ(v.offset, video_at);
  EXPECT_EQ(v.type, TagType::video);
  EXPECT_EQ(v.data_size, video.size());
  EXPECT_EQ(v.data, video);
  EXPECT_EQ(v.bytes, s.bytes().substr(video_at, 11 + video.size() + 4));
  EXPECT_TRUE(v.whole);
  EXPECT_EQ(report.tags[1].offset, audio_at);
  EXPECT_EQ(report.tags[1].type, TagType::audio);
  EXPECT_EQ(report.whole_end, s.size());
}

// sequence_header compares a header tag with the previous header of the same track. The first
// header gives first, the same bytes give repeated and different bytes give changed. Frames in
// between do not reset this. Legacy HEVC to enhanced hvc1 counts as changed because the bytes
// differ, and audio and video are judged apart.
TEST(FlvReader, TellsSequenceHeadersFirstRepeatedAndChanged) {
  const std::string avc_a = legacy_video(1, 7, 0, 0, "config A");
  const std::string avc_b = legacy_video(1, 7, 0, 0, "config B");
  const std::string hevc_a = legacy_video(1, 12, 0, 0, "hevc A");
  const std::string hvc1_a = enhanced_video(1, 0, "hvc1", "hevc A");
  const std::string aac_a = aac_audio(0, "\x12\x10");
  const std::string aac_b = aac_audio(0, "\x11\x90");
  const std::string frame = legacy_video(2, 7, 1, 0, "frame");
  using SH = SequenceHeader;
  struct Step {
    bool video;
    std::string data;
    SH expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    VideoCodec video_codec;
    AudioCodec audio_codec;
  };
  const std::vector<Case> cases = {
      {"avc repeated then changed",
       {{true, avc_a, SH::first},
        {true, frame, SH::none},
        {true, avc_a, SH::repeated},
        {true, avc_b, SH::changed},
        {true, avc_b, SH::repeated}},
       VideoCodec::avc,
       AudioCodec::none},
      {"legacy hevc to enhanced hevc is a change of bytes",
       {{true, hevc_a, SH::first}, {true, hvc1_a, SH::changed}, {true, hvc1_a, SH::repeated}},
       VideoCodec::hevc,
       AudioCodec::none},
      {"avc to hevc",
       {{true, avc_a, SH::first}, {true, hvc1_a, SH::changed}},
       VideoCodec::hevc,
       AudioCodec::none},
      {"aac, tracks apart",
       {{false, aac_a, SH::first},
        {true, avc_a, SH::first},
        {false, aac_a, SH::repeated},
        {false, aac_b, SH::changed},
        {true, avc_a, SH::repeated}},
       VideoCodec::avc,
       AudioCodec::aac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuilder s;
    std::string last_video_header, last_audio_header;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const auto ts = static_cast<std::int32_t>(i * 40);
      const std::uint64_t at = step.video ? s.video(ts, step.data) : s.audio(ts, step.data);
      // Only header steps update the expected last header; frames leave it as it was.
      if (step.expected == SH::none) continue;
      (step.video ? last_video_header : last_audio_header) = s.bytes().substr(at);
    }
    const Report report = read_whole(s.bytes());
    ASSERT_EQ(report.tags.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(report.tags[i].sequence_header, c.steps[i].expected) << "step " << i;
    }
    // The reader keeps the latest header tag of each track in full, and the codec follows the
    // latest header.
    EXPECT_EQ(report.video_sequence_header, last_video_header);
    EXPECT_EQ(report.audio_sequence_header, last_audio_header);
    EXPECT_EQ(report.video_codec, c.video_codec);
    EXPECT_EQ(report.audio_codec, c.audio_codec);
  }
}

// Video info is checked for legacy and enhanced packets: codec, keyframe, packet type, signed
// composition time (66 and −20) and end of sequence. The keyframe count of 5 is tags 0, 1, 4, 5
// and 7, the ones expected as keyframes; the two audio tags add none.
TEST(FlvReader, ReportsVideoAndAudioKinds) {
  StreamBuilder s;
  s.video(0, legacy_video(1, 7, 0, 0, "cfg"));
  s.video(0, legacy_video(1, 7, 1, 66, "key"));
  s.video(40, legacy_video(2, 12, 1, -20, "inter"));
  s.video(80, legacy_video(2, 7, 2, 0, ""));
  s.video(120, enhanced_video(1, 0, "hvc1", "cfg"));
  s.video(120, enhanced_video(1, 1, "hvc1", "key", 40));
  s.video(160, enhanced_video(2, 3, "hvc1", "inter"));
  s.video(200, enhanced_video(1, 2, "hvc1", ""));
  s.audio(0, aac_audio(0, "\x12\x10"));
  s.audio(20, aac_audio(1, "raw"));
  const Report report = read_whole(s.bytes());
  ASSERT_EQ(report.tags.size(), 10u);
  struct Expected {
    VideoCodec codec;
    bool enhanced;
    bool keyframe;
    VideoPacket packet;
    std::int32_t composition_time;
    bool end_of_sequence;
  };
  const std::vector<Expected> expected = {
      {VideoCodec::avc, false, true, VideoPacket::sequence_start, 0, false},
      {VideoCodec::avc, false, true, VideoPacket::coded_frames, 66, false},
      {VideoCodec::hevc, false, false, VideoPacket::coded_frames, -20, false},
      {VideoCodec::avc, false, false, VideoPacket::sequence_end, 0, true},
      {VideoCodec::hevc, true, true, VideoPacket::sequence_start, 0, false},
      {VideoCodec::hevc, true, true, VideoPacket::coded_frames, 40, false},
      {VideoCodec::hevc, true, false, VideoPacket::coded_frames_x, 0, false},
      {VideoCodec::hevc, true, true, VideoPacket::sequence_end, 0, true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const TagReport& tag = report.tags[i];
    EXPECT_EQ(tag.video.codec, expected[i].codec);
    EXPECT_EQ(tag.video.enhanced, expected[i].enhanced);
    EXPECT_EQ(tag.video.keyframe, expected[i].keyframe);
    EXPECT_EQ(tag.video.packet, expected[i].packet);
    EXPECT_EQ(tag.video.composition_time, expected[i].composition_time);
    EXPECT_EQ(tag.end_of_sequence, expected[i].end_of_sequence);
  }
  EXPECT_EQ(report.tags[8].audio.packet, AudioPacket::sequence_start);
  EXPECT_EQ(report.tags[8].sequence_header, SequenceHeader::first);
  EXPECT_EQ(report.tags[9].audio.packet, AudioPacket::coded_frames);
  EXPECT_EQ(report.tags[9].audio.codec, AudioCodec::aac);
  EXPECT_EQ(report.video_stats.keyframes, 5u);
}

// Video runs 100→140 (+40), 140→120 (back), 120→400 (+280, the largest), 400→−50 (back), so it has
// 2 backward steps. Its bytes are 5 × (11 + 5 + 4) plus 110 of payload. Audio runs 90→110 (+20),
// 110→95 (back), 95→95 (neither), so it has 1 backward step.
TEST(FlvReader, CountsEachTrack) {
  StreamBuilder s;
  struct Frame {
    bool video;
    std::int32_t ts;
    bool key;
    std::size_t size;
  };
  const std::vector<Frame> frames = {
      {true, 100, true, 50},  {false, 90, false, 10},  {true, 140, false, 20},
      {true, 120, false, 5},  {false, 110, false, 10}, {true, 400, true, 30},
      {false, 95, false, 10}, {true, -50, false, 5},   {false, 95, false, 10},
  };
  for (const Frame& f : frames) {
    if (f.video) {
      s.video(f.ts, legacy_video(f.key ? 1 : 2, 7, 1, 0, payload(f.size)));
    } else {
      s.audio(f.ts, aac_audio(1, payload(f.size)));
    }
  }
  s.script(metadata_script(1, 1));  // script tags belong to no track
  const Report report = read_whole(s.bytes());

  const TrackStats& v = report.video_stats;
  EXPECT_EQ(v.tags, 5u);
  EXPECT_EQ(v.keyframes, 2u);
  EXPECT_EQ(v.bytes, 5 * (11 + 5 + 4) + 50 + 20 + 5 + 30 + 5);
  EXPECT_EQ(v.first_timestamp, 100);
  EXPECT_EQ(v.last_timestamp, -50);
  EXPECT_EQ(v.largest_forward_step, 280);
  EXPECT_EQ(v.backward_step_count, 2u);
  ASSERT_EQ(v.backward_steps.size(), 2u);
  EXPECT_EQ(v.backward_steps[0], (TimestampStep{report.tags[3].offset, 140, 120}));
  EXPECT_EQ(v.backward_steps[1], (TimestampStep{report.tags[7].offset, 400, -50}));

  const TrackStats& a = report.audio_stats;
  EXPECT_EQ(a.tags, 4u);
  EXPECT_EQ(a.keyframes, 0u);
  EXPECT_EQ(a.bytes, 4u * (11 + 2 + 10 + 4));
  EXPECT_EQ(a.first_timestamp, 90);
  EXPECT_EQ(a.last_timestamp, 95);
  EXPECT_EQ(a.largest_forward_step, 20);
  EXPECT_EQ(a.backward_step_count, 1u);
  ASSERT_EQ(a.backward_steps.size(), 1u);
  EXPECT_EQ(a.backward_steps[0], (TimestampStep{report.tags[6].offset, 110, 95}));
}

// Alternating 1000 and 0 gives 100 backward steps, all counted, but only the first
// kKeptBackwardSteps are stored. The k-th stored step is at tag 2k − 1, the k-th return to 0. The
// largest forward step is 0→1000.
TEST(FlvReader, KeepsTheFirstBackwardStepsAndCountsThemAll) {
  StreamBuilder s;
  for (int i = 0; i < 200; ++i) s.audio(i % 2 == 0 ? 1000 : 0, aac_audio(1, "x"));
  const Report report = read_whole(s.bytes());
  EXPECT_EQ(report.audio_stats.backward_step_count, 100u);
  ASSERT_EQ(report.audio_stats.backward_steps.size(), kKeptBackwardSteps);
  EXPECT_EQ(report.audio_stats.backward_steps.back().offset,
            report.tags[2 * kKeptBackwardSteps - 1].offset);
  EXPECT_EQ(report.audio_stats.largest_forward_step, 1000);
}

// As an ECMA array, as an object, and as an array with no end marker, the body decodes to the same
// six members. The nested object, the null and the date are passed over.
TEST(FlvReader, DecodesOnMetaDataAsEcmaArrayOrObject) {
  const auto members = [](Amf0& amf) -> Amf0& {
    return amf.key("duration")
        .number(0)
        .key("width")
        .number(1920)
        .key("stereo")
        .boolean(false)
        .key("keyframes")
        .object()
        .key("times")
        .strict_array(2)
        .number(0)
        .number(2)
        .end()
        .key("nothing")
        .null()
        .key("created")
        .date(1.7e12)
        .key("encoder")
        .string("enc")
        .key("filesize")
        .number(0)
        .key("note")
        .long_string("long text");
  };
  struct Case {
    std::string name;
    std::string script;
  };
  Amf0 ecma, object, no_end;
  // The array declares 0 members and has no end marker, yet every member up to the tag's end is
  // read.
  members(ecma.string("onMetaData").ecma_array(9)).end();
  members(object.string("onMetaData").object()).end();
  members(no_end.string("onMetaData").ecma_array(0));
  const std::vector<Case> cases = {
      {"ecma array", ecma.bytes()}, {"object", object.bytes()}, {"no end marker", no_end.bytes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuilder s;
    s.video(0, legacy_video(1, 7, 0, 0, "cfg"));
    const std::uint64_t script_at = s.script(c.script);
    s.video(0, legacy_video(1, 7, 1, 0, "key"));
    const Report report = read_whole(s.bytes());
    ASSERT_EQ(report.tags.size(), 3u);
    EXPECT_TRUE(report.tags[1].on_metadata);
    ASSERT_TRUE(report.metadata.has_value());
    const MetaData& meta = *report.metadata;
    EXPECT_EQ(meta.tag_offset, script_at);
    EXPECT_EQ(meta.number("width"), 1920.0);
    EXPECT_EQ(meta.boolean("stereo"), false);
    EXPECT_EQ(meta.string("encoder"), "enc");
    EXPECT_EQ(meta.string("note"), "long text");
    EXPECT_EQ(meta.find("keyframes"), nullptr);
    EXPECT_EQ(meta.find("nothing"), nullptr);
    EXPECT_EQ(meta.find("created"), nullptr);
    EXPECT_EQ(meta.number("encoder"), std::nullopt);
    EXPECT_EQ(meta.members.size(), 6u);
    EXPECT_EQ(report.metadata_tag, s.bytes().substr(script_at, 11 + c.script.size() + 4));

    // Rewrite duration and filesize in place, as a finished file is, and
    // read the file again.
    std::string rewritten = s.bytes();
    // number_offset gives absolute stream offsets, so 8 bytes written there rewrite the file. The
    // value is then read back from a fresh reading.
    for (const auto& [key, value] : {std::pair{"duration", 3600.25}, std::pair{"filesize", 7e9}}) {
      const std::optional<std::uint64_t> at = meta.number_offset(key);
      ASSERT_TRUE(at.has_value()) << key;
      const std::array<char, 8> bytes = encode_amf0_double(value);
      rewritten.replace(*at, 8, bytes.data(), 8);
      const std::uint64_t in_tag = *at - meta.tag_offset;
      // at − tag_offset lands on the same number inside the copy of the metadata tag, which still
      // reads the old 0.0. This shows the offsets count from the tag's first byte.
      EXPECT_EQ(decode_amf0_double(report.metadata_tag.data() + in_tag), 0.0) << key;
    }
    const Report again = read_whole(rewritten);
    ASSERT_TRUE(again.metadata.has_value());
    EXPECT_EQ(again.metadata->number("duration"), 3600.25);
    EXPECT_EQ(again.metadata->number("filesize"), 7e9);
    EXPECT_EQ(again.metadata->number("width"), 1920.0);
    EXPECT_EQ(again.state, ReaderState::reading_tags);
  }
}

// A malformed onMetaData (a number cut to 2 bytes) and an onTextData tag pass as ordinary script
// tags with on_metadata false. They cause no damage, and the good metadata at offset 13 stays.
TEST(FlvReader, MalformedMetadataIsNoMetadataButNoDamage) {
  StreamBuilder s;
  s.script(metadata_script(5, 6));
  const std::uint64_t bad_at = s.script(Amf0()
                                            .string("onMetaData")
                                            .ecma_array(1)
                                            .key("duration")
                                            .raw(std::string("\x00\x01", 2))
                                            .bytes());
  s.script(Amf0().string("onTextData").object().key("text").string("hello").end().bytes());
  s.audio(0, aac_audio(1, "x"));
  const Report report = read_whole(s.bytes());
  EXPECT_EQ(report.state, ReaderState::reading_tags);
  ASSERT_EQ(report.tags.size(), 4u);
  EXPECT_TRUE(report.tags[0].on_metadata);
  EXPECT_FALSE(report.tags[1].on_metadata);
  EXPECT_EQ(report.tags[1].offset, bad_at);
  EXPECT_FALSE(report.tags[2].on_metadata);
  // The last good one stays.
  ASSERT_TRUE(report.metadata.has_value());
  EXPECT_EQ(report.metadata->number("duration"), 5.0);
  EXPECT_EQ(report.metadata->tag_offset, 13u);
  EXPECT_EQ(report.whole_end, s.size());
}

TEST(FlvReader, DamageStopsTheReaderAtTheFirstBadTag) {
  StreamBuilder good;
  good.script(metadata_script(1, 2));
  good.video(0, legacy_video(1, 7, 0, 0, "cfg"));
  good.video(0, legacy_video(1, 7, 1, 0, payload(3000)));
  good.audio(0, aac_audio(1, payload(200)));
  const std::uint64_t end = good.size();
  const std::string after = testing::tag(9, 80, legacy_video(2, 7, 1, 0, "more"));

  // A tighter bound than the size field's own, so that it can be passed.
  constexpr std::uint32_t kLimit = 4096;
  const ReaderOptions limited{.max_tag_data_size = kLimit};
  // A video tag header claiming data_size, with 7 zero bytes for the rest of the header and no
  // data behind it.
  const auto claimed = [](std::uint32_t data_size) {
    std::string header = "\x09";
    testing::put_be(header, data_size, 3);
    return header + std::string(7, '\0');
  };

  struct Case {
    std::string name;
    std::string tail;
    bool damaged;
  };
  // Damage cases are those whose bytes already rule out a valid tag: a size over kLimit seen in
  // the first 4 bytes, a size field not equal to 11 + data, a tag type outside audio, video and
  // script, or zero-filled headers. The others are only cut short, or claim exactly kLimit. In all
  // cases 4 tags and whole_end = end are expected, while bytes_fed counts the whole tail.
  const std::vector<Case> cases = {
      {"oversized tag", testing::tag(9, 80, payload(kLimit + 1)) + after, true},
      {"oversized tag's first bytes", claimed(kLimit + 1).substr(0, 4), true},
      {"disagreeing size field", testing::tag(9, 80, "data", 99) + after, true},
      {"size field of the data alone", testing::tag(8, 80, "data", 4) + after, true},
      {"bad type", testing::tag(7, 80, "data") + after, true},
      {"type with the filter bit", testing::tag(0x29, 80, "data") + after, true},
      {"one zero byte", std::string(1, '\0'), true},
      {"zero-filled header", std::string(11, '\0'), true},
      {"zero-filled tail", std::string(100'000, '\0'), true},
      {"garbage tail", std::string("\x13garbage, not a tag") + payload(5000), true},
      {"garbage with a video type", std::string("\x09\xFF\xFF\xFF") + payload(20), true},
      {"cut in the header", after.substr(0, 7), false},
      {"cut in the data", after.substr(0, 15), false},
      {"cut in the size field", after.substr(0, after.size() - 1), false},
      {"largest size claimed", claimed(kLimit) + "abc", false},
      {"nothing after", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = good.bytes() + c.tail;
    const Report expected = read_whole(stream, limited);
    EXPECT_EQ(expected.tags.size(), 4u);
    EXPECT_EQ(expected.whole_end, end);
    EXPECT_EQ(expected.bytes_fed, stream.size());
    if (c.damaged) {
      EXPECT_EQ(expected.state, ReaderState::damaged);
      EXPECT_EQ(expected.damage_offset, end);
    } else {
      EXPECT_EQ(expected.state, ReaderState::reading_tags);
      EXPECT_EQ(expected.damage_offset, std::nullopt);
    }
    // Tails over 20000 bytes get no byte-by-byte cuts, because every_byte(0) is empty, so they are
    // fed whole there.
    EXPECT_EQ(read_pieces(stream, every_byte(stream.size() > 20'000 ? 0 : stream.size()), limited),
              expected);
    EXPECT_EQ(read_pieces(stream, random_cuts(stream.size(), 3, 700), limited), expected);
    const ReaderOptions heads{.buffering = Buffering::frame_heads, .max_tag_data_size = kLimit};
    // Under frame_heads with a cut one byte into the tail, the damage is found at the same offset
    // and whole_end is not moved by a passed-on head.
    const Report cut_heads = read_pieces(stream, {end + 1}, heads);
    EXPECT_EQ(cut_heads.whole_end, end);
    EXPECT_EQ(cut_heads.damage_offset, expected.damage_offset);
  }
}

// The 24-bit field's largest size, 0xFFFFFF, passes the default bound. With only 100000 data bytes
// behind it the tag is unfinished, not damaged, and whole_end stays at 13.
TEST(FlvReader, TheDefaultBoundAdmitsEveryTagSizeTheFieldCanHold) {
  std::string stream = file_header() + "\x09\xFF\xFF\xFF";
  stream += std::string(7, '\0') + payload(100'000);
  const Report report = read_whole(stream);
  EXPECT_EQ(report.state, ReaderState::reading_tags);
  EXPECT_EQ(report.whole_end, 13u);
  EXPECT_EQ(report.bytes_fed, stream.size());
}

// After damage, feed returns false and nothing more is read. A reader fed everything in one piece
// reports only the tag before the bad one, and a later good audio tag is not counted.
TEST(FlvReader, NothingIsReadAfterDamage) {
  StreamBuilder s;
  s.audio(0, aac_audio(1, "a"));
  const std::uint64_t bad = s.size();
  FlvReader reader;
  ASSERT_TRUE(reader.feed(s.bytes()));
  // The trailing 1 is a size field that disagrees with the tag, as in the damage cases.
  EXPECT_FALSE(reader.feed(testing::tag(9, 0, "xyz", 1)));
  int later_tags = 0;
  FlvReader counting([&](const Tag&) { ++later_tags; });
  counting.feed(s.bytes() + testing::tag(9, 0, "xyz", 1) + testing::tag(8, 0, "ok"));
  EXPECT_EQ(later_tags, 1);
  EXPECT_FALSE(reader.feed(testing::tag(8, 0, "ok")));
  EXPECT_EQ(reader.state(), ReaderState::damaged);
  EXPECT_EQ(reader.damage_offset(), bad);
  EXPECT_EQ(reader.whole_end(), bad);
  EXPECT_EQ(reader.audio_stats().tags, 1u);
}

// Byte 8 ends the header's data-offset field. A value of 8 is smaller than the 9-byte header
// itself, so damage is at offset 0 and no tag is read.
TEST(FlvReader, HeaderWithImpossibleDataOffsetIsDamaged) {
  std::string header = file_header();
  header[8] = '\x08';
  const Report report = read_whole(header + testing::tag(8, 0, "a"));
  EXPECT_EQ(report.state, ReaderState::damaged);
  EXPECT_EQ(report.damage_offset, 0u);
  EXPECT_EQ(report.whole_end, 0u);
  EXPECT_TRUE(report.tags.empty());
}

// Frame heads: what a frame is, without gathering its bytes.
TEST(FlvReader, FrameHeadsModeReportsTheSameButCutsSplitFrames) {
  const std::string stream = rich_stream().bytes();
  const Report whole = read_whole(stream);
  for (const auto& cuts : {every_byte(stream.size()), random_cuts(stream.size(), 5, 16'384)}) {
    const Report heads = read_pieces(stream, cuts, kFrameHeads);
    ASSERT_EQ(heads.tags.size(), whole.tags.size());
    for (std::size_t i = 0; i < whole.tags.size(); ++i) {
      SCOPED_TRACE(i);
      const TagReport& w = whole.tags[i];
      const TagReport& h = heads.tags[i];
      // These tags always arrive whole even in frame_heads mode: scripts, sequence headers, end of
      // sequence, and tags with up to 8 data bytes.
      const bool must_be_whole = w.type == TagType::script ||
                                 w.sequence_header != SequenceHeader::none || w.end_of_sequence ||
                                 w.data_size <= 8;
      if (must_be_whole) {
        EXPECT_EQ(h, w);
        continue;
      }
      TagReport expected = w;
      // A split frame is passed on with whole false and only its 11-byte header plus the first 8
      // data bytes. A frame that lay within one piece is reported as in the whole reading.
      if (!h.whole) {
        expected.whole = false;
        expected.bytes = w.bytes.substr(0, 11 + 8);
        expected.data = w.data.substr(0, 8);
      }
      EXPECT_EQ(h, expected);
    }
    // Nothing else differs.
    Report rest = heads;
    rest.tags = whole.tags;
    EXPECT_EQ(rest, whole);
  }
  // Fed whole, every tag is a view and so whole anyway.
  EXPECT_EQ(read_whole(stream, kFrameHeads), whole);
}

// A consumer's room for tags that arrive in pieces, as a recorder offers its
// write buffer: one place reused for every tag, wiped whenever it is asked
// for again, so a reader that kept using an earlier room shows it.
class ReusedRoom : public TagRoom {
 public:
  // room_for wipes the space and returns an empty span for sizes above its capacity. The "large
  // frames do not fit" case expects the reader then to gather the tag itself with the same result.
  explicit ReusedRoom(std::size_t largest) : space_(largest) {}

  std::span<char> room_for(std::size_t size) override {
    // Wiping before the size check means even a refused request spoils the previous tag's bytes.
    std::fill(space_.begin(), space_.end(), '\xEE');
    if (size > space_.size()) return {};
    ++granted;
    return {space_.data(), size};
  }
  // A tag counts as served from the room only when its bytes start at the room's first byte.
  bool holds(std::string_view bytes) const { return bytes.data() == space_.data(); }

  int granted = 0;

 private:
  std::vector<char> space_;
};

TEST(FlvReader, TagsInPiecesAreGatheredInTheRoomTheConsumerOffers) {
  const std::string stream = rich_stream().bytes();
  // The same stream with the PreviousTagSize of its largest frame wrong.
  std::string damaged = stream;
  const std::vector<TagReport> tags = read_whole(stream).tags;
  const auto largest = std::max_element(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
    return a.data_size < b.data_size;
  });
  // Flipping the low bit of the last byte of the largest frame breaks its size field. The damage
  // can only be seen once that whole tag sits in the room.
  damaged[largest->offset + largest->bytes.size() - 1] ^= 0x01;
  struct Case {
    std::string name;
    const std::string* stream;
    std::size_t room;
    std::vector<std::size_t> cuts;
    ReaderOptions options;
  };
  const std::vector<Case> cases = {
      {"every tag fits", &stream, 100'000, random_cuts(stream.size(), 3, 16'384), {}},
      {"byte by byte", &stream, 100'000, every_byte(stream.size()), {}},
      {"large frames do not fit", &stream, 1000, random_cuts(stream.size(), 4, 64), {}},
      {"frame heads", &stream, 100'000, random_cuts(stream.size(), 5, 64), kFrameHeads},
      {"damaged in a room", &damaged, 100'000, random_cuts(stream.size(), 6, 8192), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Report expected = read_pieces(*c.stream, c.cuts, c.options);
    ReusedRoom room(c.room);
    ReaderOptions options = c.options;
    options.room = &room;
    int from_room = 0;
    bool room_tags_fit = true;
    Report report;
    FlvReader reader(
        [&](const Tag& tag) {
          if (room.holds(tag.bytes)) {
            ++from_room;
            // A tag served from the room must span exactly 11 + data_size + 4 bytes.
            room_tags_fit = room_tags_fit && tag.bytes.size() == 11 + tag.data_size + 4u;
          }
          report.tags.push_back({tag.offset, tag.type, tag.data_size, tag.timestamp,
                                 std::string(tag.bytes), std::string(tag.data), tag.whole,
                                 tag.video, tag.audio, tag.sequence_header, tag.end_of_sequence,
                                 tag.on_metadata});
        },
        options);
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      std::string piece = c.stream->substr(from, cut - from);
      reader.feed(piece);
      std::fill(piece.begin(), piece.end(), '\xEE');
      from = cut;
    }
    reader.feed(c.stream->substr(from));
    EXPECT_EQ(report.tags, expected.tags);
    EXPECT_EQ(reader.state(), expected.state);
    EXPECT_EQ(reader.damage_offset(), expected.damage_offset);
    EXPECT_EQ(reader.video_sequence_header_tag(), expected.video_sequence_header);
    EXPECT_EQ(reader.metadata_tag(), expected.metadata_tag);
    // Every room granted held the tag it was asked for, whole, except the
    // damaged one, which is never handed on.
    EXPECT_GT(room.granted, 0);
    // Every grant but the damaged tag's must be reported from the room. Refused requests are not
    // counted in granted.
    EXPECT_EQ(from_room, room.granted - (expected.state == ReaderState::damaged ? 1 : 0));
    EXPECT_TRUE(room_tags_fit);
  }
}

// When the whole stream is one chunk every tag is a view of it, so no room is granted.
TEST(FlvReader, TagsInsideAFedChunkAskForNoRoom) {
  const std::string stream = rich_stream().bytes();
  ReusedRoom room(1'000'000);
  FlvReader reader({}, {.room = &room});
  ASSERT_TRUE(reader.feed(stream));
  EXPECT_EQ(room.granted, 0);
}

}  // namespace
}  // namespace livekeep::flv
