// The stand-in's decodable broadcasts, seen through a plain HTTP client: one
// timeline per broadcast, frame counters, decodability, and every stream
// fault as a client receives it.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/temp_dir.h"
#include "stand_in_platform/stand_in_platform.h"
#include "support/flv_frames.h"

namespace livekeep::stand_in {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FlvFrames;
using test::FlvVideoForm;
using test::frame_run;
using test::read_flv_frames;

constexpr const char* kScenario = R"({"streamers": [
  {"sec_uid": "sec-cast", "uid": "1100000000000000001", "room_id": "2100000000000000001",
   "live": true,
   "streams": {"FULL_HD1": {"bitrate": 2000000},
               "HD1": {"bitrate": 2000000, "codec": "hevc"},
               "SD2": {"bitrate": 2000000, "codec": "hevc_enhanced"},
               "SD1": {"bitrate": 2000000, "duration_s": 1}}},
  {"sec_uid": "sec-jump", "uid": "1100000000000000002", "room_id": "2100000000000000002",
   "live": true, "faults": {"jump_ms": 5000, "jump_at_s": 1},
   "streams": {"FULL_HD1": {"bitrate": 2000000}}},
  {"sec_uid": "sec-off", "uid": "1100000000000000003", "room_id": "2100000000000000003",
   "live": false, "streams": {"FULL_HD1": {"bitrate": 2000000}}}
]})";

constexpr std::int64_t kFrameMs = 40;
constexpr std::int64_t kGop = 50;

// What one connection received, and when.
struct Capture {
  std::string bytes;
  std::vector<std::pair<Clock::duration, std::size_t>> arrivals;  // since the request: bytes so far
  httplib::Error error = httplib::Error::Unknown;
  int status = 0;
  std::string content_type;
  Clock::time_point requested;

  // The server closed the connection without finishing the body.
  bool cut() const { return error != httplib::Error::Success && error != httplib::Error::Canceled; }
  bool ended_cleanly() const { return error == httplib::Error::Success; }
  FlvFrames frames() const { return read_flv_frames(bytes); }
  Clock::duration longest_silence() const {
    Clock::duration longest{};
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      longest = std::max(longest, arrivals[i].first - arrivals[i - 1].first);
    return longest;
  }
};

// Reads `url` until the server ends it or `limit` has passed.
Capture capture(const std::string& url, Clock::duration limit) {
  Capture c;
  c.requested = Clock::now();
  const auto slash = url.find('/', 7);
  httplib::Client client(url.substr(0, slash));
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  auto res = client.Get(
      url.substr(slash),
      [&](const httplib::Response& r) {
        c.status = r.status;
        c.content_type = r.get_header_value("Content-Type");
        return true;
      },
      [&](const char* data, std::size_t size) {
        c.bytes.append(data, size);
        c.arrivals.emplace_back(Clock::now() - c.requested, c.bytes.size());
        return Clock::now() - c.requested < limit;
      });
  c.error = res.error();
  if (res) c.status = res->status;
  return c;
}

// Every frame is due n * 40 ms after the broadcast's start, plus `offset`.
void expect_broadcast_timestamps(const FlvFrames& f, std::int64_t offset = 0) {
  ASSERT_EQ(f.frame_numbers.size(), f.video_timestamps.size());
  for (std::size_t i = 0; i < f.frame_numbers.size(); ++i) {
    ASSERT_EQ(f.video_timestamps[i], f.frame_numbers[i] * kFrameMs + offset) << "frame " << i;
  }
}

void expect_continuous(const FlvFrames& f) {
  ASSERT_FALSE(f.frame_numbers.empty());
  const auto run = frame_run(f.frame_numbers);
  EXPECT_TRUE(run.continuous()) << run.lost.size() << " lost, " << run.doubled.size()
                                << " doubled, from " << run.first << " to " << run.last;
}

class StandInBroadcastTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string error;
    auto scenario = parse_scenario(kScenario, error);
    ASSERT_TRUE(scenario) << error;
    ASSERT_TRUE(platform_.start(std::move(*scenario), &error)) << error;
  }

  std::string url(const char* streamer, const char* key = "FULL_HD1") const {
    return platform_.stream_url(streamer, key);
  }
  int control(const std::string& path, const std::string& body) {
    return platform_.control("127.0.0.1", "POST", path, body).status;
  }
  int change_stream(const std::string& members, const char* streamer = "sec-cast") {
    return control("/control/stream",
                   "{\"streamer\":\"" + std::string(streamer) + "\"," + members + "}");
  }
  // The broadcast frame due at `t`.
  std::int64_t frame_at_time(Clock::time_point t, const char* streamer = "sec-cast") const {
    const auto start = platform_.broadcast_start(streamer);
    EXPECT_TRUE(start);
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start.value_or(t)).count() /
           kFrameMs;
  }
  // The keyframe a connection requested at `joined` starts at, `back` GOPs
  // before the latest: the latest as the request left or as its first
  // bytes came (a keyframe may fall due in between).
  void expect_joined_at(std::int64_t first_frame, const Capture& c, std::int64_t back = 0) const {
    ASSERT_FALSE(c.arrivals.empty());
    const std::int64_t before = frame_at_time(c.requested) / kGop * kGop;
    const std::int64_t after = frame_at_time(c.requested + c.arrivals.front().first) / kGop * kGop;
    const std::int64_t latest = first_frame + back * kGop;
    EXPECT_TRUE(latest == before || latest == after)
        << "started at " << first_frame << ", the latest keyframe was " << before << " or "
        << after;
    EXPECT_GE(first_frame, 0);
  }
  // The whole tags of a capture as a file, for ffmpeg.
  std::string save(const std::string& bytes, const char* name) const {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string save_whole_tags(const Capture& c, const char* name) const {
    return save(c.bytes.substr(0, c.frames().whole_bytes), name);
  }

  test::TempDir dir_;
  StandInPlatform platform_;
};

TEST_F(StandInBroadcastTest, ABroadcastIsDecodableNumberedAndAtItsBitrate) {
  LIVEKEEP_SKIP_WITHOUT_FFMPEG();
  const Capture c = capture(url("sec-cast"), 3s);
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.content_type, "video/x-flv");
  const FlvFrames f = c.frames();
  // The stream opens with onMetaData and both sequence headers, then frames
  // from the broadcast's first keyframe on.
  ASSERT_GE(f.video_headers.size(), 1u);
  ASSERT_GE(f.audio_headers.size(), 1u);
  EXPECT_EQ(f.video_headers[0].frames_before, 0u);
  EXPECT_EQ(f.audio_headers[0].frames_before, 0u);
  EXPECT_EQ(f.video_headers[0].form, FlvVideoForm::kAvc);
  EXPECT_EQ(f.audio_headers[0].payload, std::string("\x12\x10", 2));  // AAC-LC, 44.1 kHz, stereo
  EXPECT_EQ(f.frame_numbers.front(), 0);
  EXPECT_TRUE(f.keyframes.front());
  expect_continuous(f);
  expect_broadcast_timestamps(f);
  for (std::size_t i = 0; i < f.keyframes.size(); ++i) {
    EXPECT_EQ(f.keyframes[i], f.frame_numbers[i] % kGop == 0) << "frame " << f.frame_numbers[i];
  }
  // Audio: AAC frames of 1024 samples, counted from the same start.
  ASSERT_GT(f.audio_timestamps.size(), 50u);
  for (std::size_t i = 0; i < f.audio_timestamps.size(); ++i) {
    ASSERT_EQ(f.audio_timestamps[i], i * 1024 * 1000 / 44100) << "audio frame " << i;
  }
  // What was sent over the media's duration matches the bitrate.
  const double seconds = (f.video_timestamps.back() + kFrameMs) / 1000.0;
  EXPECT_NEAR(f.whole_bytes * 8 / seconds, 2'000'000, 200'000);

  const auto errors = test::ffmpeg_decode_errors(save_whole_tags(c, "broadcast.flv"));
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, "");
}

TEST_F(StandInBroadcastTest, ASecondConnectionJoinsTheTimelineAtTheLatestKeyframe) {
  auto first = std::async(std::launch::async, [&] { return capture(url("sec-cast"), 3200ms); });
  std::this_thread::sleep_for(2300ms);
  const Capture second = capture(url("sec-cast"), 900ms);
  const FlvFrames a = first.get().frames();
  const FlvFrames b = second.frames();

  // The second begins at the keyframe before it joined, with headers first
  // and timestamps counted from the broadcast's start.
  ASSERT_FALSE(b.frame_numbers.empty());
  const std::int64_t latest_keyframe = b.frame_numbers.front();
  EXPECT_GE(latest_keyframe, kGop);
  expect_joined_at(latest_keyframe, second);
  EXPECT_TRUE(b.keyframes.front());
  EXPECT_EQ(b.video_timestamps.front(), latest_keyframe * kFrameMs);
  ASSERT_FALSE(b.video_headers.empty());
  EXPECT_EQ(b.video_headers[0].frames_before, 0u);
  EXPECT_EQ(b.video_headers[0].timestamp, latest_keyframe * kFrameMs);
  ASSERT_FALSE(b.audio_headers.empty());
  EXPECT_EQ(b.audio_headers[0].frames_before, 0u);
  expect_continuous(b);
  expect_broadcast_timestamps(b);
  // The frames both hold are the same moments.
  std::size_t shared = 0;
  for (std::size_t i = 0; i < b.frame_numbers.size(); ++i) {
    const std::int64_t n = b.frame_numbers[i];
    if (n > a.frame_numbers.back()) break;
    EXPECT_EQ(a.video_timestamps[n], b.video_timestamps[i]);
    ++shared;
  }
  EXPECT_GT(shared, 10u);
  // The GOP up to the moment it joined came at once, then real time.
  ASSERT_FALSE(second.arrivals.empty());
  EXPECT_LT(second.arrivals.front().first, 500ms);
}

// One connection, one fault: what the client receives.
struct FaultCase {
  const char* name;
  const char* key;     // of sec-cast
  const char* before;  // /control/stream members set before the request, or ""
  const char* during;  // set `during_after` into the capture, or ""
  Clock::duration during_after;
  Clock::duration length;  // how long the client reads at most
  std::function<void(const Capture&, const FlvFrames&, StandInBroadcastTest&)> check;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class StandInBroadcastFaults : public StandInBroadcastTest,
                               public ::testing::WithParamInterface<FaultCase> {};

void expect_hevc_decodes(const std::string& bytes, StandInBroadcastTest& t, const char* name);

const FaultCase kFaultCases[] = {
    {"cut_after_bytes",
     "FULL_HD1",
     R"("fault":"cut","after_bytes":150000)",
     "",
     {},
     5s,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       EXPECT_TRUE(c.cut());
       EXPECT_EQ(c.bytes.size(), 150'000u);
       expect_continuous(f);
     }},
    {"cut_after_seconds_inside_a_tag",
     "FULL_HD1",
     R"("fault":"cut","after_s":1)",
     "",
     {},
     5s,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       EXPECT_TRUE(c.cut());
       EXPECT_LT(f.whole_bytes, c.bytes.size());
       EXPECT_EQ(f.error, "ends inside a tag");
       ASSERT_FALSE(c.arrivals.empty());
       EXPECT_GE(c.arrivals.back().first, 900ms);
       EXPECT_LT(c.arrivals.back().first, 3s);
       expect_continuous(f);
     }},
    {"end_after_bytes",
     "FULL_HD1",
     R"("fault":"end","after_bytes":100000)",
     "",
     {},
     5s,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       EXPECT_TRUE(c.ended_cleanly());
       EXPECT_GE(c.bytes.size(), 100'000u);
       EXPECT_EQ(f.whole_bytes, c.bytes.size());
       EXPECT_EQ(f.error, "");
     }},
    {"stall_for_a_second",
     "FULL_HD1",
     R"("fault":"stall","after_bytes":100000,"for_s":1)",
     "",
     {},
     2500ms,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       // Silent for the second, then on with nothing lost.
       EXPECT_GE(c.longest_silence(), 900ms);
       EXPECT_GT(c.bytes.size(), 150'000u);
       expect_continuous(f);
       expect_broadcast_timestamps(f);
     }},
    {"half_speed",
     "FULL_HD1",
     R"("speed":0.5)",
     "",
     {},
     3s,
     [](const Capture&, const FlvFrames& f, StandInBroadcastTest&) {
       expect_continuous(f);
       expect_broadcast_timestamps(f);
       // Three seconds bring about one and a half of media.
       const std::int64_t span = f.video_timestamps.back() - f.video_timestamps.front();
       EXPECT_GT(span, 1000);
       EXPECT_LT(span, 2000);
     }},
    {"timestamps_jump_back", "FULL_HD1", "", R"("jump_ms":-1000)", 1500ms, 3s,
     [](const Capture&, const FlvFrames& f, StandInBroadcastTest&) {
       expect_continuous(f);
       std::size_t jump = 0;
       while (jump < f.frame_numbers.size() &&
              f.video_timestamps[jump] == f.frame_numbers[jump] * kFrameMs)
         ++jump;
       ASSERT_LT(jump, f.frame_numbers.size()) << "no jump";
       EXPECT_GE(f.frame_numbers[jump], 1500 / kFrameMs);
       EXPECT_LE(f.frame_numbers[jump], 2500 / kFrameMs);
       for (std::size_t i = jump; i < f.frame_numbers.size(); ++i)
         ASSERT_EQ(f.video_timestamps[i], f.frame_numbers[i] * kFrameMs - 1000) << i;
       // Audio goes back once as well.
       int back = 0;
       for (std::size_t i = 1; i < f.audio_timestamps.size(); ++i)
         back += f.audio_timestamps[i] < f.audio_timestamps[i - 1] ? 1 : 0;
       EXPECT_EQ(back, 1);
     }},
    {"resolution_change", "FULL_HD1", "", R"("switch_resolution":true)", 500ms, 2600ms,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest& t) {
       expect_continuous(f);
       ASSERT_EQ(f.video_headers.size(), 2u);
       ASSERT_EQ(f.audio_headers.size(), 2u);
       // The new headers come at the next keyframe, the video's right before it.
       const std::size_t at = f.video_headers[1].frames_before;
       ASSERT_LT(at, f.frame_numbers.size());
       EXPECT_EQ(f.frame_numbers[at], kGop);
       EXPECT_TRUE(f.keyframes[at]);
       EXPECT_EQ(f.video_headers[1].timestamp, kGop * kFrameMs);
       EXPECT_NE(f.video_headers[1].payload, f.video_headers[0].payload);
       EXPECT_EQ(f.audio_headers[0].payload, std::string("\x12\x10", 2));  // stereo
       EXPECT_EQ(f.audio_headers[1].payload, std::string("\x12\x08", 2));  // mono
       EXPECT_GE(f.audio_headers[1].timestamp, kGop * kFrameMs);
       EXPECT_LT(f.audio_headers[1].timestamp, kGop * kFrameMs + 24);
       if (!test::ffmpeg_installed()) return;
       EXPECT_EQ(test::ffmpeg_decode_errors(t.save_whole_tags(c, "change.flv")), "");
     }},
    {"hevc_codec_id_12",
     "HD1",
     "",
     "",
     {},
     1500ms,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest& t) {
       expect_continuous(f);
       expect_broadcast_timestamps(f);
       ASSERT_EQ(f.video_headers.size(), 1u);
       EXPECT_EQ(f.video_headers[0].form, FlvVideoForm::kHevc);
       EXPECT_EQ(f.video_headers[0].first_byte, 0x1C);  // keyframe, codec 12
       EXPECT_EQ(f.video_headers[0].payload[0], 1);     // HEVCDecoderConfigurationRecord
       for (std::size_t i = 0; i < f.first_bytes.size(); ++i)
         EXPECT_EQ(f.first_bytes[i], f.keyframes[i] ? 0x1C : 0x2C) << i;
       expect_hevc_decodes(c.bytes.substr(0, f.whole_bytes), t, "legacy.hevc");
     }},
    {"hevc_enhanced",
     "SD2",
     "",
     "",
     {},
     1500ms,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest& t) {
       expect_continuous(f);
       expect_broadcast_timestamps(f);
       ASSERT_EQ(f.video_headers.size(), 1u);
       EXPECT_EQ(f.video_headers[0].form, FlvVideoForm::kHevcEnhanced);
       EXPECT_EQ(f.video_headers[0].first_byte, 0x90);  // keyframe, SequenceStart
       EXPECT_EQ(f.video_headers[0].payload[0], 1);
       for (std::size_t i = 0; i < f.first_bytes.size(); ++i) {
         // Keyframes as CodedFrames (with a composition time), the rest CodedFramesX.
         EXPECT_EQ(f.first_bytes[i], f.keyframes[i] ? 0x91 : 0xA3) << i;
       }
       expect_hevc_decodes(c.bytes.substr(0, f.whole_bytes), t, "enhanced.hevc");
     }},
    {"codec_switch", "FULL_HD1", "", R"("codec":"hevc_enhanced")", 500ms, 2600ms,
     [](const Capture&, const FlvFrames& f, StandInBroadcastTest&) {
       expect_continuous(f);
       ASSERT_EQ(f.video_headers.size(), 2u);
       EXPECT_EQ(f.video_headers[1].form, FlvVideoForm::kHevcEnhanced);
       const std::size_t at = f.video_headers[1].frames_before;
       ASSERT_LT(at, f.frame_numbers.size());
       EXPECT_EQ(f.frame_numbers[at], kGop);
       for (std::size_t i = 0; i < f.video_forms.size(); ++i)
         EXPECT_EQ(f.video_forms[i], i < at ? FlvVideoForm::kAvc : FlvVideoForm::kHevcEnhanced);
       EXPECT_EQ(f.audio_headers.size(), 1u);  // the audio stays as it was
     }},
    {"garbage_between_tags",
     "FULL_HD1",
     R"("garbage_bytes":100,"garbage_after_bytes":50000)",
     "",
     {},
     1500ms,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       // Whole tags up to the first boundary past 50000 bytes, then no tag.
       EXPECT_GE(f.whole_bytes, 50'000u);
       EXPECT_LT(f.whole_bytes, 50'000u + 20'000u);
       EXPECT_EQ(f.error, "no tag at byte " + std::to_string(f.whole_bytes));
       // After the 100 bytes the tags go on where they stopped.
       const FlvFrames rest =
           read_flv_frames(c.bytes.substr(0, 13) + c.bytes.substr(f.whole_bytes + 100));
       ASSERT_FALSE(rest.frame_numbers.empty()) << rest.error;
       EXPECT_EQ(rest.frame_numbers.front(), f.frame_numbers.back() + 1);
     }},
    {"not_flv",
     "FULL_HD1",
     R"("not_flv":true)",
     "",
     {},
     2s,
     [](const Capture& c, const FlvFrames& f, StandInBroadcastTest&) {
       EXPECT_EQ(c.status, 200);
       EXPECT_EQ(c.content_type.rfind("text/html", 0), 0u) << c.content_type;
       EXPECT_EQ(c.bytes.rfind("<!DOCTYPE html>", 0), 0u);
       EXPECT_EQ(f.error, "no FLV header");
     }},
};

void expect_hevc_decodes(const std::string& bytes, StandInBroadcastTest&, const char* name) {
  if (!test::ffmpeg_installed()) return;
  // The FLV forms of HEVC are beyond the installed ffmpeg, so the frames go
  // to it as an elementary stream: parameter sets, frame counters, slices
  // and filler must all be well formed.
  test::TempDir dir;
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << test::video_annex_b(bytes);
  EXPECT_EQ(test::ffmpeg_decode_errors(path, {"-f", "hevc"}), "");
}

TEST_P(StandInBroadcastFaults, AClientReceivesWhatTheFaultSays) {
  const FaultCase& c = GetParam();
  if (*c.before) {
    ASSERT_EQ(change_stream(c.before), 200);
  }
  auto during = std::async(std::launch::async, [&] {
    if (!*c.during) return 200;
    std::this_thread::sleep_for(c.during_after);
    return change_stream(c.during);
  });
  const Capture got = capture(url("sec-cast", c.key), c.length);
  EXPECT_EQ(during.get(), 200);
  c.check(got, got.frames(), *this);
}

INSTANTIATE_TEST_SUITE_P(Faults, StandInBroadcastFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInBroadcastTest, CutEveryFewSecondsCutsEachConnectionInsideATag) {
  ASSERT_EQ(change_stream(R"("fault":"cut","after_s":0.8)"), 200);
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    const Capture c = capture(url("sec-cast"), 5s);
    const FlvFrames f = c.frames();
    EXPECT_TRUE(c.cut());
    EXPECT_EQ(f.error, "ends inside a tag");
    ASSERT_FALSE(c.arrivals.empty());
    EXPECT_GE(c.arrivals.back().first, 700ms);
    EXPECT_LT(c.arrivals.back().first, 2500ms);
    // Each reconnect joins the broadcast, not a new timeline.
    expect_continuous(f);
    expect_broadcast_timestamps(f);
    EXPECT_EQ(f.frame_numbers.front() % kGop, 0);
  }
}

TEST_F(StandInBroadcastTest, AReconnectReplaysTheLastGopOnlyWhenAsked) {
  ASSERT_EQ(change_stream(R"("replay_gop":true)"), 200);
  const Capture first = capture(url("sec-cast"), 2300ms);
  struct Case {
    bool replay;
    std::int64_t back;  // GOPs before the latest keyframe
  };
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.replay);
    ASSERT_EQ(change_stream(c.replay ? R"("replay_gop":true)" : R"("replay_gop":false)"), 200);
    const Capture again = capture(url("sec-cast"), 300ms);
    const FlvFrames f = again.frames();
    ASSERT_FALSE(f.frame_numbers.empty());
    const std::int64_t latest = f.frame_numbers.front() + c.back * kGop;
    expect_joined_at(f.frame_numbers.front(), again, c.back);
    expect_broadcast_timestamps(f);
    // Together with the first connection: every frame, and with the replay
    // also the GOP before the latest keyframe twice.
    std::vector<std::int64_t> both = first.frames().frame_numbers;
    both.insert(both.end(), f.frame_numbers.begin(), f.frame_numbers.end());
    const auto run = frame_run(both);
    EXPECT_TRUE(run.lost.empty());
    ASSERT_FALSE(run.doubled.empty());
    EXPECT_EQ(run.doubled.front() < latest, c.replay) << run.doubled.front();
  }
}

TEST_F(StandInBroadcastTest, AScenarioJumpMovesTimestampsFromItsMomentOn) {
  const FlvFrames f = capture(url("sec-jump"), 1600ms).frames();
  expect_continuous(f);
  ASSERT_GT(f.frame_numbers.back(), 30);
  for (std::size_t i = 0; i < f.frame_numbers.size(); ++i) {
    const std::int64_t n = f.frame_numbers[i];
    ASSERT_EQ(f.video_timestamps[i], n * kFrameMs + (n >= 25 ? 5000 : 0)) << "frame " << n;
  }
}

TEST_F(StandInBroadcastTest, ABroadcastWithADurationEndsAndIsGoneAfterwards) {
  const Capture c = capture(url("sec-cast", "SD1"), 5s);
  EXPECT_TRUE(c.ended_cleanly());
  const FlvFrames f = c.frames();
  EXPECT_EQ(f.error, "");
  expect_continuous(f);
  EXPECT_EQ(f.frame_numbers.back(), 1000 / kFrameMs - 1);
  // The last frames fall due a little before the end; once it has passed, the stream is gone.
  std::this_thread::sleep_until(platform_.broadcast_start("sec-cast").value() + 1100ms);
  const Capture later = capture(url("sec-cast", "SD1"), 1s);
  EXPECT_EQ(later.status, 404);
}

TEST_F(StandInBroadcastTest, GoingLiveAgainStartsANewBroadcast) {
  std::this_thread::sleep_for(2100ms);  // the first broadcast is past its first GOP
  const auto first_start = platform_.broadcast_start("sec-cast");
  auto running = std::async(std::launch::async, [&] { return capture(url("sec-cast"), 5s); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(platform_.set_live("sec-cast", false));
  ASSERT_TRUE(platform_.set_live("sec-cast", true));
  // A connection to the old broadcast ends cleanly; the new one starts at 0.
  const Capture old = running.get();
  EXPECT_TRUE(old.ended_cleanly());
  EXPECT_EQ(old.frames().frame_numbers.front(), kGop);
  EXPECT_NE(platform_.broadcast_start("sec-cast"), first_start);
  const FlvFrames fresh = capture(url("sec-cast"), 500ms).frames();
  ASSERT_FALSE(fresh.frame_numbers.empty());
  EXPECT_EQ(fresh.frame_numbers.front(), 0);
  EXPECT_EQ(fresh.video_timestamps.front(), 0u);
}

TEST_F(StandInBroadcastTest, ApiRequestsAreRefusedForTheCountAsked) {
  httplib::Client api(platform_.base_url(Role::kWebApi));
  api.enable_server_certificate_verification(false);
  const httplib::Headers agent = {{"User-Agent", "Mozilla/5.0 test"}};
  const std::string profile = "/web/api/v2/user/info/?sec_uid=sec-cast";
  struct Case {
    const char* body;
    std::vector<int> statuses;
  };
  for (const Case& c : {Case{R"({"status":429,"count":2})", {429, 429, 200}},
                        Case{R"({"status":412,"count":1})", {412, 200}},
                        Case{R"({"status":429,"count":0})", {200}}}) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(control("/control/refuse", c.body), 200);
    for (int expected : c.statuses) {
      auto res = api.Get(profile, agent);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, expected);
      if (expected == 429) {
        EXPECT_EQ(res->get_header_value("Retry-After"), "1");
      }
    }
  }
  // Streams are not platform API calls.
  ASSERT_EQ(control("/control/refuse", R"({"status":429,"count":5})"), 200);
  EXPECT_EQ(capture(url("sec-cast"), 200ms).status, 200);
  ASSERT_EQ(control("/control/reset", ""), 200);
  EXPECT_EQ(api.Get(profile, agent)->status, 200);
}

TEST_F(StandInBroadcastTest, ControlRefusesChangesItCannotMake) {
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/control/stream", R"({"streamer":"sec-cast"})", 400},  // nothing to change
      {"/control/stream", R"({"streamer":"sec-cast","speed":"fast"})", 400},
      {"/control/stream", R"({"streamer":"sec-cast","codec":"vp9"})", 400},
      {"/control/stream", R"({"streamer":"sec-cast","after_s":3})", 400},
      {"/control/stream", R"({"streamer":"sec-cast","sped":0.5})", 400},
      {"/control/stream", R"({"streamer":"nobody","speed":0.5})", 404},
      {"/control/stream", R"({"streamer":"sec-off","jump_ms":100})", 409},  // no broadcast
      {"/control/stream", R"({"streamer":"sec-off","speed":0.5})", 200},
      {"/control/refuse", R"({"status":500,"count":1})", 400},
      {"/control/refuse", R"({"status":429,"count":-1})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(control(c.path, c.body), c.status);
  }
  // The state shows the conditions and the broadcast's changes.
  ASSERT_EQ(change_stream(R"("switch_resolution":true,"jump_ms":-500,"replay_gop":true)"), 200);
  const auto state = platform_.control("127.0.0.1", "GET", "/control/state", "");
  EXPECT_NE(state.body.find(R"("replay_gop":true)"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find(R"("jumps":[{"from_frame":)"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find(R"("switches":[{"from_frame":50,"toggle_size":true)"),
            std::string::npos)
      << state.body;
}

}  // namespace
}  // namespace livekeep::stand_in
