#include "recording/stream_joiner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "flv/flv_reader.h"
#include "flv/flv_test_writer.h"

namespace livekeep {
namespace {

namespace fw = flv::testing;

// The joined stream as parts of tags; a frame's payload names its broadcast
// frame number, so a test can say which frames each part holds.
struct Parts : JoinedStream {
  struct Tag {
    flv::TagType type;
    std::int32_t timestamp;
    std::string data;
  };
  struct Part {
    PartReason why;
    bool header = false;
    std::vector<Tag> tags;
  };
  std::vector<Part> parts;
  bool refuse = false;

  bool start_part(PartReason why) override {
    if (refuse) return false;
    parts.push_back({why, false, {}});
    return true;
  }
  bool write_file_header(bool, bool) override {
    parts.back().header = true;
    return true;
  }
  bool write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data,
                 bool) override {
    parts.back().tags.push_back({type, timestamp, std::string(data)});
    return true;
  }

  // The frame numbers of one part's video frames, in order.
  std::vector<int> frames(size_t part) const {
    std::vector<int> out;
    for (const Tag& t : parts[part].tags)
      if (t.type == flv::TagType::video && t.data.size() > 5 && t.data.substr(5, 6) == "frame ")
        out.push_back(std::stoi(t.data.substr(11)));
    return out;
  }
  // The timestamps of one part's frames of a track (not its headers).
  std::vector<std::int32_t> times(size_t part, flv::TagType type) const {
    std::vector<std::int32_t> out;
    for (const Tag& t : parts[part].tags) {
      const bool frame = t.data.find(type == flv::TagType::video ? "frame " : "audio ") !=
                         std::string::npos;
      if (t.type == type && frame) out.push_back(t.timestamp);
    }
    return out;
  }
};

// A broadcast on one timeline: frame n at n*40 ms from the start, a
// keyframe every 25 frames, and an audio frame beside each video frame.
class Broadcast {
 public:
  explicit Broadcast(std::string video_header = "avc-config") : video_header_(std::move(video_header)) {}

  // One connection's stream: the FLV header, onMetaData, the sequence
  // headers, then frames [first, last) with their source timestamps shifted
  // by `shift` ms.
  std::string connection(int first, int last, std::int64_t shift = 0) const {
    fw::StreamBuilder b;
    fw::Amf0 meta;
    meta.string("onMetaData").ecma_array(1).key("duration").number(0).end();
    b.script(meta.bytes());
    b.video(0, fw::legacy_video(1, 7, 0, 0, video_header_));
    b.audio(0, fw::aac_audio(0, "\x12\x10"));
    for (int n = first; n < last; ++n) {
      const auto ts = static_cast<std::int32_t>(n * 40 + shift);
      b.video(ts, fw::legacy_video(n % 25 == 0 ? 1 : 2, 7, 1, 0, "frame " + std::to_string(n)));
      b.audio(ts + 2, fw::aac_audio(1, "audio " + std::to_string(n)));
    }
    return b.bytes();
  }

 private:
  std::string video_header_;
};

// Feeds a whole connection through a reader into the joiner.
void play(StreamJoiner& joiner, const std::string& bytes, std::int64_t wall_ms) {
  joiner.begin_connection(wall_ms);
  flv::FlvReader reader([&](const flv::Tag& tag) { joiner.take(tag, wall_ms); });
  reader.feed(bytes);
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int n = first; n < last; ++n) out.push_back(n);
  return out;
}

TEST(StreamJoiner, OneConnectionPassesThroughAsOnePartFromZero) {
  Parts out;
  StreamJoiner joiner(out, {});
  Broadcast broadcast;
  play(joiner, broadcast.connection(0, 60), 0);
  ASSERT_EQ(out.parts.size(), 1u);
  EXPECT_TRUE(out.parts[0].header);
  // onMetaData and both sequence headers first, then every frame.
  ASSERT_GE(out.parts[0].tags.size(), 3u);
  EXPECT_EQ(out.parts[0].tags[0].type, flv::TagType::script);
  EXPECT_EQ(out.parts[0].tags[1].type, flv::TagType::video);
  EXPECT_EQ(out.parts[0].tags[2].type, flv::TagType::audio);
  EXPECT_EQ(out.frames(0), range(0, 60));
  EXPECT_EQ(out.times(0, flv::TagType::video).back(), 59 * 40);
}

TEST(StreamJoiner, AConnectionJoiningMidBroadcastStartsItsPartAtZero) {
  Parts out;
  StreamJoiner joiner(out, {});
  play(joiner, Broadcast().connection(250, 300, 0), 0);
  EXPECT_EQ(out.frames(0), range(250, 300));
  EXPECT_EQ(out.times(0, flv::TagType::video).front(), 0);
}

// Each reconnect case: the first connection, the second, and what the one
// file must hold.
TEST(StreamJoiner, ReconnectsGoOnInTheSameFileWithTimeRunningOn) {
  struct Case {
    const char* name;
    int first_end;           // the first connection sends frames [0, first_end)
    int second_first;        // the second starts here (a keyframe)...
    int second_end;          // ...and ends here
    std::int64_t shift;      // its timestamps are shifted by this (another timeline)
    std::vector<int> frames; // what the part holds
    std::int64_t gap_ms;     // the gap recorded, -1 for none
  };
  std::vector<int> all = range(0, 80);
  std::vector<int> holed = range(0, 37);
  for (int n = 50; n < 80; ++n) holed.push_back(n);
  const Case cases[] = {
      // The CDN replays the GOP the cut fell into: nothing doubled.
      {"replayed GOP", 37, 25, 80, 0, all, -1},
      // Joined at a keyframe long after the cut: the hole is a gap.
      {"hole on one timeline", 37, 50, 80, 0, holed, (50 - 37) * 40},
      // The new connection starts its own timeline at 0.
      {"a timeline of its own", 37, 50, 80, -50 * 40, holed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts out;
    StreamJoiner joiner(out, {});
    Broadcast broadcast;
    play(joiner, broadcast.connection(0, c.first_end), 0);
    play(joiner, broadcast.connection(c.second_first, c.second_end, c.shift), 500);
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.frames(0), c.frames);
    // Time runs on: every step is one frame's.
    const auto times = out.times(0, flv::TagType::video);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 40) << i;
    const auto gaps = joiner.take_part_gaps();
    if (c.gap_ms < 0) {
      EXPECT_TRUE(gaps.empty());
    } else {
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_EQ(gaps[0].cause, "reconnect");
      EXPECT_EQ(gaps[0].at_ms, 37 * 40);
      if (c.gap_ms > 0) {
        EXPECT_EQ(gaps[0].length_ms, c.gap_ms);
      }
    }
  }
}

TEST(StreamJoiner, JumpsWithinAConnectionAreRebasedPerTrack) {
  struct Case {
    const char* name;
    std::int64_t jump;  // added to the source timestamps from frame 30 on
    const char* cause;
  };
  const Case cases[] = {{"forward", 5000, "jump"}, {"backward", -800, "backward"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts out;
    StreamJoiner joiner(out, {});
    std::string bytes = Broadcast().connection(0, 30);
    const std::string later = Broadcast().connection(30, 60, c.jump);
    // The later frames continue the same connection: drop their header,
    // metadata and sequence headers (the same bytes as the first's).
    const std::size_t frames_at = Broadcast().connection(0, 0).size();
    bytes += later.substr(frames_at);
    play(joiner, bytes, 0);
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.frames(0), range(0, 60));
    for (flv::TagType type : {flv::TagType::video, flv::TagType::audio}) {
      const auto times = out.times(0, type);
      for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], 40) << static_cast<int>(type) << " at " << i;
    }
    const auto gaps = joiner.take_part_gaps();
    ASSERT_EQ(gaps.size(), 2u);  // one per track
    EXPECT_EQ(gaps[0].cause, c.cause);
  }
}

TEST(StreamJoiner, AChangedSequenceHeaderStartsANewPartAndARepeatIsDropped) {
  Parts out;
  StreamJoiner joiner(out, {});
  play(joiner, Broadcast("720p").connection(0, 30), 0);
  // The same headers again (a reconnect): same part.
  play(joiner, Broadcast("720p").connection(25, 50), 1000);
  // Another resolution: a new part that starts with its own headers.
  play(joiner, Broadcast("1080p").connection(50, 75), 2000);
  ASSERT_EQ(out.parts.size(), 2u);
  EXPECT_EQ(out.parts[1].why, PartReason::headers_changed);
  EXPECT_EQ(out.frames(0), range(0, 50));
  EXPECT_EQ(out.frames(1), range(50, 75));
  EXPECT_TRUE(out.parts[1].header);
  EXPECT_EQ(out.parts[1].tags[0].type, flv::TagType::script);
  EXPECT_NE(out.parts[1].tags[1].data.find("1080p"), std::string::npos);
  EXPECT_EQ(out.times(1, flv::TagType::video).front(), 0);
  EXPECT_GE(joiner.repeated_headers_dropped(), 2u);
}

// A switch changes both headers a few milliseconds apart, in either order:
// one new part, and every audio frame follows the configuration it was
// encoded with, in its own part.
TEST(StreamJoiner, TheHeadersOfOneSwitchMakeOnePart) {
  struct Case {
    const char* name;
    int audio_switch_frame;  // the first audio frame of the new configuration
  };
  const Case cases[] = {
      {"video first, audio just after its keyframe", 25},
      {"audio first, a frame before the video's keyframe", 24},
  };
  const std::string old_audio = "\x12\x10";  // stereo
  const std::string new_audio = "\x11\x88";  // mono
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw::StreamBuilder b;
    b.video(0, fw::legacy_video(1, 7, 0, 0, "720p"));
    b.audio(0, fw::aac_audio(0, old_audio));
    for (int n = 0; n < 50; ++n) {
      const auto ts = static_cast<std::int32_t>(n * 40);
      if (n == 25) b.video(ts, fw::legacy_video(1, 7, 0, 0, "1080p"));
      b.video(ts, fw::legacy_video(n % 25 == 0 ? 1 : 2, 7, 1, 0, "frame " + std::to_string(n)));
      if (n == c.audio_switch_frame) b.audio(ts + 2, fw::aac_audio(0, new_audio));
      b.audio(ts + 2, fw::aac_audio(1, "audio " + std::to_string(n)));
    }
    Parts out;
    StreamJoiner joiner(out, {});
    play(joiner, b.bytes(), 0);
    ASSERT_EQ(out.parts.size(), 2u);
    EXPECT_EQ(out.parts[1].why, PartReason::headers_changed);
    EXPECT_EQ(out.frames(0), range(0, 25));
    EXPECT_EQ(out.frames(1), range(25, 50));
    int audio_frames = 0;
    for (const auto& part : out.parts) {
      std::string config;  // the audio configuration in force in this part
      for (const auto& tag : part.tags) {
        if (tag.type != flv::TagType::audio) continue;
        const auto at = tag.data.find("audio ");
        if (at == std::string::npos) {
          config = tag.data.substr(2);
          continue;
        }
        const int n = std::stoi(tag.data.substr(at + 6));
        EXPECT_EQ(config, n >= c.audio_switch_frame ? new_audio : old_audio) << "audio " << n;
        ++audio_frames;
      }
    }
    EXPECT_EQ(audio_frames, 50);
  }
}

TEST(StreamJoiner, SplitsAtTheFirstKeyframePastALimitWithoutLosingAFrame) {
  struct Case {
    const char* name;
    SplitLimits limits;
    std::vector<int> part_starts;
  };
  const Case cases[] = {
      {"by time: 1.5 s", {1500, 0}, {0, 50, 100, 150}},
      {"by size: about a GOP", {0, 1000}, {0, 25, 50, 75, 100, 125, 150, 175}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts out;
    StreamJoiner joiner(out, c.limits);
    play(joiner, Broadcast().connection(0, 200), 0);
    ASSERT_EQ(out.parts.size(), c.part_starts.size());
    std::vector<int> every;
    for (size_t p = 0; p < out.parts.size(); ++p) {
      const auto frames = out.frames(p);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.front(), c.part_starts[p]);
      EXPECT_EQ(out.times(p, flv::TagType::video).front(), 0);
      EXPECT_TRUE(out.parts[p].header);
      if (p > 0) {
        EXPECT_EQ(out.parts[p].why, PartReason::split);
      }
      every.insert(every.end(), frames.begin(), frames.end());
    }
    EXPECT_EQ(every, range(0, 200));
  }
}

TEST(StreamJoiner, ARefusedPartEndsTheJoin) {
  Parts out;
  out.refuse = true;
  StreamJoiner joiner(out, {});
  joiner.begin_connection(0);
  bool refused = false;
  flv::FlvReader reader([&](const flv::Tag& tag) { refused |= !joiner.take(tag, 0); });
  reader.feed(Broadcast().connection(0, 5));
  EXPECT_TRUE(refused);
}

// A replayed keyframe is told from the one before it by its fingerprint
// alone: data that differs in any one byte, wherever it lies (in any of the
// hash's lanes or in the tail after them), or only in its length, must not
// fingerprint alike, and equal data always does.
TEST(KeyframeFingerprint, TellsDataThatDiffersAnywhereApart) {
  for (const std::size_t size : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 4096u, 20'011u}) {
    SCOPED_TRACE(size);
    const std::string data = fw::payload(size, static_cast<unsigned>(size));
    EXPECT_EQ(keyframe_fingerprint(data), keyframe_fingerprint(std::string(data)));
    std::set<std::uint64_t> seen = {keyframe_fingerprint(data), keyframe_fingerprint(data + '\0')};
    for (std::size_t at = 0; at < size; ++at) {
      std::string changed = data;
      changed[at] = static_cast<char>(changed[at] ^ (1 << (at % 8)));
      EXPECT_TRUE(seen.insert(keyframe_fingerprint(changed)).second) << "byte " << at;
    }
    if (size > 0) {
      EXPECT_TRUE(seen.insert(keyframe_fingerprint(data.substr(1))).second);
    }
  }
}

}  // namespace
}  // namespace livekeep
