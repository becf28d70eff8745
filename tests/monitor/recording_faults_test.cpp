// The monitor and its recorders against every way a live stream goes wrong,
// end to end: the stand-in platform serves one real broadcast (a frame
// counter in every video frame) with one fault per row, and each row checks
// what a user would look at afterwards: the files, the frames they hold
// (none lost outside a recorded gap, none twice), the health record, the
// row's end state, and that ffmpeg decodes every file without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor_fixture.h"
#include "recording/health_log.h"
#include "recording/recorder.h"
#include "support/flv_frames.h"

namespace livekeep::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stand_in::StreamFault;
using stand_in::StreamFaultChange;
using stand_in::StreamFaultSetting;
using stand_in::VideoForm;

constexpr std::int64_t kFrameMs = 40;
// Within one file no track's time may step further than this.
constexpr std::int64_t kLongestStepMs = 1000;
const CastMember& kStreamer = kGamma;

std::string utf8(std::string_view gbk) {
  return gbk_to_utf8(gbk);
}

// What a row expects once its recording has ended.
struct Expect {
  int files = 1;
  bool at_least_files = false;  // `files` is a minimum (splits)
  std::string_view end_state = kRecordFinished;
  std::string reason = "stream_ended";
  // Why each part but the last was closed.
  std::string earlier_part_reason;
  int min_reconnects = 0;
  std::set<std::string> watchdog;  // the causes the health record lists, exactly
  std::set<std::string> gap_causes_required;
  std::set<std::string> gap_causes_allowed;   // the required ones are allowed too
  std::int64_t longest_reconnect_gap_ms = 0;  // 0: any length
  bool restarts = false;                      // the monitor may start further recordings of the row
};

class FaultRun;

struct FaultRow {
  const char* name = "";
  VideoForm codec = VideoForm::kAvc;
  std::int64_t bitrate_bps = 1'000'000;
  StreamFaultChange faults;  // in force from the broadcast's start
  std::function<void(MonitorTiming&)> timing;
  int split_megabytes = 0;
  // What happens while the row records; ends the recording one way or another.
  std::function<void(FaultRun&)> drive;
  Expect expect;
  // The row's own checks of what it left, besides the common ones.
  std::function<void(const struct Outcome&)> check;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

stand_in::Scenario fault_cast(const FaultRow& row) {
  stand_in::ScenarioStreamer s = streamer_of(kStreamer, true);
  stand_in::StreamSource broadcast;
  broadcast.bitrate_bps = row.bitrate_bps;
  broadcast.codec = row.codec;
  s.streams["FULL_HD1"] = broadcast;
  s.faults = row.faults;
  stand_in::Scenario scenario;
  scenario.streamers.push_back(s);
  return scenario;
}

// Short limits, so that every row runs in seconds: a reconnect bound of 5 s,
// and a download stall limit beyond the watchdog's, so the watchdog is what
// notices silence. Rows that need the watchdog sooner shorten its limits.
MonitorTiming fault_timing() {
  MonitorTiming timing = MonitorWorld::fast_timing();
  timing.download.stall_limit = 20s;
  timing.reconnect.bound = 5s;
  return timing;
}

// One row's world while it runs.
class FaultRun {
 public:
  explicit FaultRun(const FaultRow& row) : world(fault_cast(row)) {}

  MonitorWorld world;
  int row = -1;

  void start(const MonitorTiming& timing) {
    row = world.add(kStreamer);
    world.monitor(timing).toggle_monitor();
  }
  std::string stream_path() const {
    return "/live/" + std::string(kStreamer.room) + "/FULL_HD1.flv";
  }
  int stream_requests() const {
    return static_cast<int>(world.platform_.requests_to(stream_path()).size());
  }
  bool wait_for_stream_requests(int count) {
    return eventually([&] { return stream_requests() >= count; }, 30s);
  }
  bool wait_for_bytes(std::uint64_t bytes) {
    return eventually([&] { return world.recording_with_bytes(row, bytes); }, 30s);
  }
  void change(const StreamFaultChange& change) {
    std::string error;
    EXPECT_TRUE(world.platform_.change_stream(kStreamer.uid, change, &error)) << error;
  }
  void set_fault(StreamFaultSetting fault) {
    EXPECT_TRUE(world.platform_.set_stream_fault(kStreamer.uid, fault));
  }
  void go_offline() { EXPECT_TRUE(world.platform_.set_live(kStreamer.uid, false)); }
  // The recording that runs now, if any.
  std::optional<RecordingJob::Summary> running() const {
    for (const auto& r : world.recordings())
      if (r.end_state.empty()) return r;
    return std::nullopt;
  }
  // Bounded against hanging; rows that must end promptly pass a shorter one.
  bool wait_for_end(std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return !world.ended_recordings().empty(); }, limit);
  }
};

StreamFaultChange faults_of(StreamFaultSetting fault) {
  StreamFaultChange change;
  change.fault = fault;
  return change;
}

// What a row left behind.
struct Outcome {
  RecordingJob::Summary summary;      // the first recording's
  std::vector<std::string> files;     // UTF-8 paths of its parts, in order
  std::vector<RecordingHealth> ends;  // their "end" records, in order
  std::vector<RecordingHealth> opens;
  std::vector<FlvFrames> frames;  // per part
};

std::vector<std::string> flv_files_in(const std::string& folder_utf8) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_utf8, error))
    if (entry.path().extension() == ".flv") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::int64_t reconnect_gap_ms(const std::vector<RecordingHealth>& ends) {
  std::int64_t total = 0;
  for (const auto& end : ends)
    for (const auto& gap : end.gaps)
      if (gap.cause == "reconnect") total += gap.length_ms;
  return total;
}

// Within one file: every track's time runs on from 0, never back and never
// by more than a second; the file starts with its sequence headers and a
// keyframe, and holds no other sequence header.
void expect_file_plays_on(const FlvFrames& f, VideoForm codec) {
  ASSERT_FALSE(f.frame_numbers.empty());
  EXPECT_TRUE(f.keyframes.front());
  EXPECT_EQ(f.video_timestamps.front(), 0u);
  ASSERT_EQ(f.video_headers.size(), 1u);
  EXPECT_EQ(f.video_headers.front().frames_before, 0u);
  ASSERT_EQ(f.audio_headers.size(), 1u);
  EXPECT_EQ(f.audio_headers.front().frames_before, 0u);
  for (const auto* times : {&f.video_timestamps, &f.audio_timestamps}) {
    for (std::size_t i = 1; i < times->size(); ++i) {
      const std::int64_t step =
          static_cast<std::int64_t>((*times)[i]) - static_cast<std::int64_t>((*times)[i - 1]);
      ASSERT_GE(step, 0) << "step back at " << (*times)[i - 1];
      ASSERT_LE(step, kLongestStepMs) << "jump at " << (*times)[i - 1];
    }
  }
  const FlvVideoForm form = codec == VideoForm::kAvc    ? FlvVideoForm::kAvc
                            : codec == VideoForm::kHevc ? FlvVideoForm::kHevc
                                                        : FlvVideoForm::kHevcEnhanced;
  EXPECT_TRUE(std::all_of(f.video_forms.begin(), f.video_forms.end(),
                          [&](FlvVideoForm v) { return v == form; }));
}

// ffmpeg reads FLV with H.264; HEVC in FLV only as its elementary stream.
std::string decode_errors(const std::string& path, VideoForm codec, const TempDir& scratch) {
  if (codec == VideoForm::kAvc) return ffmpeg_decode_errors(path).value_or("no ffmpeg");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) return "unreadable: " + path;
  const std::string annex_b = scratch / (fs::path(path).stem().string() + ".hevc");
  std::ofstream(annex_b, std::ios::binary) << video_annex_b(bytes);
  return ffmpeg_decode_errors(annex_b, {"-f", "hevc"}).value_or("no ffmpeg");
}

class RecordingFaults : public ::testing::TestWithParam<FaultRow> {
 protected:
  // What the row saw, in the test report (--gtest_output=xml), for the
  // fault table.
  void record_row(const Outcome& out, const FrameRun& frames, int reconnects,
                  const std::set<std::string>& watchdog) {
    std::string gaps;
    for (const auto& end : out.ends)
      for (const auto& gap : end.gaps)
        gaps += (gaps.empty() ? "" : " ") + gap.cause + ":" + std::to_string(gap.length_ms);
    std::string causes;
    for (const auto& cause : watchdog) causes += (causes.empty() ? "" : " ") + cause;
    RecordProperty("files", static_cast<int>(out.files.size()));
    RecordProperty("frames",
                   frames.first < 0 ? 0 : static_cast<int>(frames.last - frames.first + 1));
    RecordProperty("lost", static_cast<int>(frames.lost.size()));
    RecordProperty("doubled", static_cast<int>(frames.doubled.size()));
    RecordProperty("reconnects", reconnects);
    RecordProperty("gaps", gaps);
    RecordProperty("watchdog", causes);
    RecordProperty("end", utf8(out.summary.end_state) + " " + out.summary.reason);
  }

  Outcome run_row(FaultRun& run, const FaultRow& row) {
    MonitorTiming timing = fault_timing();
    if (row.timing) row.timing(timing);
    run.world.settings_.set_split_megabytes(row.split_megabytes);
    run.start(timing);
    row.drive(run);
    EXPECT_TRUE(run.wait_for_end()) << "the recording never ended";
    if (run.world.monitor().is_monitoring()) run.world.monitor().toggle_monitor();
    run.world.monitor().wait_for_recorders();

    Outcome out;
    const auto ended = run.world.ended_recordings();
    if (ended.empty()) return out;
    out.summary = ended.front();
    if (!row.expect.restarts) {
      EXPECT_EQ(run.world.recordings().size(), 1u);
    }
    std::map<std::string, RecordingHealth> ends;
    for (const HealthEvent& e : run.world.health_log_.read_events()) {
      if (e.event == "end") ends[e.health.path] = e.health;
      if (e.event == "open") out.opens.push_back(e.health);
    }
    for (const RecordingJob::Part& part : out.summary.parts) {
      out.files.push_back(utf8(part.path));
      const auto end = ends.find(part.path);
      EXPECT_NE(end, ends.end()) << "no end record for " << utf8(part.path);
      if (end != ends.end()) out.ends.push_back(end->second);
      const auto frames = read_flv_frames_file(out.files.back());
      EXPECT_TRUE(frames) << out.files.back();
      out.frames.push_back(frames.value_or(FlvFrames{}));
    }
    return out;
  }

  void expect_outcome(FaultRun& run, const FaultRow& row, const Outcome& out) {
    const Expect& expect = row.expect;
    // The end state, in the summary and in the row.
    EXPECT_EQ(utf8(out.summary.end_state), utf8(expect.end_state));
    EXPECT_EQ(out.summary.reason, expect.reason);
    const auto states = run.world.log_.writes(run.row, StreamerField::record_state);
    EXPECT_NE(std::find(states.begin(), states.end(), expect.end_state), states.end());

    // The files: the parts the recording names, and nothing else.
    const std::string folder = utf8(
        streamer_recording_folder(run.world.settings_, out.summary.nickname, out.summary.account));
    std::vector<std::string> named = out.files;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(flv_files_in(folder), named);
    if (expect.at_least_files) {
      EXPECT_GE(static_cast<int>(out.files.size()), expect.files);
    } else {
      EXPECT_EQ(static_cast<int>(out.files.size()), expect.files);
    }

    // The health record: one open and one end line per part, numbered in order.
    EXPECT_EQ(out.opens.size(), out.files.size());
    ASSERT_EQ(out.ends.size(), out.files.size());
    int reconnects = 0;
    std::set<std::string> watchdog;
    std::set<std::string> gap_causes;
    for (std::size_t i = 0; i < out.ends.size(); ++i) {
      const RecordingHealth& end = out.ends[i];
      SCOPED_TRACE("part " + std::to_string(i + 1));
      EXPECT_EQ(end.part, static_cast<int>(i) + 1);
      EXPECT_EQ(end.reason, i + 1 == out.ends.size() ? expect.reason : expect.earlier_part_reason);
      EXPECT_TRUE(end.tail_whole);
      EXPECT_EQ(end.bytes, fs::file_size(out.files[i]));
      reconnects += end.reconnects;
      for (const auto& w : end.watchdog) watchdog.insert(w.cause);
      for (const auto& gap : end.gaps) {
        gap_causes.insert(gap.cause);
        if (gap.cause == "reconnect" && expect.longest_reconnect_gap_ms > 0) {
          EXPECT_LT(gap.length_ms, expect.longest_reconnect_gap_ms) << "at " << gap.at_ms;
        }
      }
    }
    EXPECT_GE(reconnects, expect.min_reconnects);
    EXPECT_EQ(watchdog, expect.watchdog);
    for (const std::string& cause : expect.gap_causes_required)
      EXPECT_TRUE(gap_causes.count(cause)) << "no gap of cause " << cause;
    for (const std::string& cause : gap_causes)
      EXPECT_TRUE(expect.gap_causes_allowed.count(cause) || expect.gap_causes_required.count(cause))
          << "unexpected gap of cause " << cause;

    // The frames: every file whole and playing on by itself; over all parts
    // each broadcast frame at most once, in order, and the frames missing
    // exactly the reconnect gaps the health record lists.
    std::vector<std::int64_t> numbers;
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
      SCOPED_TRACE(out.files[i]);
      const FlvFrames& f = out.frames[i];
      EXPECT_EQ(f.error, "");
      EXPECT_EQ(f.whole_bytes, fs::file_size(out.files[i]));
      expect_file_plays_on(f, row.codec);
      numbers.insert(numbers.end(), f.frame_numbers.begin(), f.frame_numbers.end());
    }
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0) << "frames without a counter";
    const FrameRun frames = frame_run(numbers);
    EXPECT_TRUE(frames.doubled.empty()) << frames.doubled.size() << " doubled, the first "
                                        << (frames.doubled.empty() ? -1 : frames.doubled[0]);
    EXPECT_TRUE(frames.ascending);
    EXPECT_EQ(static_cast<std::int64_t>(frames.lost.size()) * kFrameMs, reconnect_gap_ms(out.ends))
        << frames.lost.size() << " frames lost between " << frames.first << " and " << frames.last;
    record_row(out, frames, reconnects, watchdog);

    // Every file decodes without a word.
    LIVEKEEP_SKIP_WITHOUT_FFMPEG();
    TempDir scratch;
    for (const std::string& file : out.files)
      EXPECT_EQ(decode_errors(file, row.codec, scratch), "") << file;
  }
};

TEST_P(RecordingFaults, EndsWellFormed) {
  const FaultRow& row = GetParam();
  FaultRun run(row);
  ASSERT_TRUE(run.world.started());
  const Outcome out = run_row(run, row);
  if (HasFatalFailure()) return;
  expect_outcome(run, row, out);
  if (row.check) row.check(out);
}

// Parts are named as recordings are: the minute each started, with " (n)"
// when earlier parts took that minute's name.
void expect_recording_names(const Outcome& out) {
  static const std::regex pattern(R"((\d{4}-\d{2}-\d{2} \d{4})(?: \((\d+)\))?\.flv)");
  std::map<std::string, int> taken;  // stem: parts so far
  for (const std::string& file : out.files) {
    const std::string name = fs::path(file).filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
    const int n = m[2].matched ? std::stoi(m[2].str()) : 1;
    EXPECT_EQ(n, ++taken[m[1].str()]) << name;
  }
}

// The drives.

void run_then_go_offline(FaultRun& run, std::chrono::milliseconds run_for) {
  ASSERT_TRUE(run.wait_for_bytes(100'000));
  std::this_thread::sleep_for(run_for);
  run.go_offline();
}

// Cut connections until `cuts` reconnects have been asked for, then end.
std::function<void(FaultRun&)> reconnects_then_offline(int cuts) {
  return [cuts](FaultRun& run) {
    ASSERT_TRUE(run.wait_for_bytes(1));
    ASSERT_TRUE(run.wait_for_stream_requests(cuts + 1));
    ASSERT_TRUE(run.wait_for_bytes(1));
    std::this_thread::sleep_for(500ms);
    run.go_offline();
  };
}

// Once the fault has made the recorder reconnect, the fault is cleared and
// the broadcast runs on a while before it ends.
void clear_after_reconnect(FaultRun& run) {
  ASSERT_TRUE(run.wait_for_stream_requests(2));
  run.set_fault({StreamFault::kNone, 0});
  ASSERT_TRUE(eventually([&] { return run.running() && run.running()->bytes > 0; }, 20s));
  std::this_thread::sleep_for(1500ms);
  run.go_offline();
}

// The recording is between connections: the stream answers with nothing,
// and the next try is far off.
void make_it_reconnect(FaultRun& run) {
  ASSERT_TRUE(run.wait_for_bytes(100'000));
  const int before = run.stream_requests();
  run.set_fault({StreamFault::kCut, 0});
  // The running connection is cut, the same address is asked again at once
  // and answers nothing; then the long wait before a fresh address starts.
  ASSERT_TRUE(run.wait_for_stream_requests(before + 1));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run.running());
}

void long_waits_between_tries(MonitorTiming& timing) {
  timing.reconnect.bound = 60s;
  timing.reconnect.first_wait = 60s;
  timing.reconnect.longest_wait = 60s;
}

StreamFaultChange cut_every(std::int64_t ms) {
  StreamFaultSetting fault{StreamFault::kCut, 0};
  fault.after_ms = ms;
  return faults_of(fault);
}

std::vector<FaultRow> fault_rows() {
  const std::set<std::string> reconnect_gaps = {"reconnect"};
  std::vector<FaultRow> rows;

  {
    FaultRow row;
    row.name = "CutMidTagOnce";
    row.faults = faults_of({StreamFault::kCut, 400'001});
    row.drive = clear_after_reconnect;
    row.expect.min_reconnects = 1;
    row.expect.gap_causes_allowed = reconnect_gaps;
    row.expect.longest_reconnect_gap_ms = 1000;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "CutEveryTwoSeconds";
    row.faults = cut_every(2000);
    row.drive = reconnects_then_offline(4);
    row.expect.min_reconnects = 4;
    row.expect.gap_causes_allowed = reconnect_gaps;
    row.expect.longest_reconnect_gap_ms = 1000;
    rows.push_back(row);
  }
  {
    // Nothing for 4 s, longer than the watchdog's no-data limit of 2 s, the
    // socket open.
    FaultRow row;
    row.name = "StallWithTheSocketOpen";
    StreamFaultSetting stall{StreamFault::kStall, 300'000};
    stall.stall_ms = 4000;
    row.faults = faults_of(stall);
    row.timing = [](MonitorTiming& t) { t.reconnect.watchdog.no_data = 2s; };
    row.drive = clear_after_reconnect;
    row.expect.min_reconnects = 1;
    row.expect.watchdog = {"no_data"};
    row.expect.gap_causes_allowed = reconnect_gaps;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "HalfSpeed";
    row.faults.speed = 0.5;
    row.timing = [](MonitorTiming& t) { t.reconnect.watchdog.window = 4s; };
    row.drive = [](FaultRun& run) {
      ASSERT_TRUE(run.wait_for_bytes(1));
      // The front ends see it fall behind while it still records.
      EXPECT_TRUE(eventually([&] { return run.running() && run.running()->behind; }, 20s));
      ASSERT_TRUE(run.wait_for_stream_requests(2));
      StreamFaultChange normal;
      normal.speed = 1.0;
      run.change(normal);
      std::this_thread::sleep_for(1500ms);
      run.go_offline();
    };
    row.expect.min_reconnects = 1;
    row.expect.watchdog = {"behind"};
    row.expect.gap_causes_allowed = reconnect_gaps;
    rows.push_back(row);
  }
  {
    // Each new connection starts a GOP before the latest keyframe: all of
    // it was written already, so nothing is lost and nothing doubled.
    FaultRow row;
    row.name = "ReplayedGopAfterReconnect";
    row.faults = cut_every(2500);
    row.faults.replay_gop = true;
    row.drive = reconnects_then_offline(3);
    row.expect.min_reconnects = 3;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "TimestampJumpsForwardAndBack";
    row.drive = [](FaultRun& run) {
      ASSERT_TRUE(run.wait_for_bytes(100'000));
      StreamFaultChange jump;
      jump.jump_ms = 5000;
      run.change(jump);
      std::this_thread::sleep_for(2s);
      jump.jump_ms = -3000;
      run.change(jump);
      std::this_thread::sleep_for(2s);
      run.go_offline();
    };
    row.expect.gap_causes_required = {"jump", "backward"};
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "ResolutionChange";
    row.drive = [](FaultRun& run) {
      ASSERT_TRUE(run.wait_for_bytes(100'000));
      StreamFaultChange change;
      change.switch_resolution = true;
      run.change(change);
      std::this_thread::sleep_for(3s);
      run.go_offline();
    };
    row.expect.files = 2;
    row.expect.earlier_part_reason = "headers_changed";
    row.check = [](const Outcome& out) {
      ASSERT_EQ(out.frames.size(), 2u);
      // The second part carries the new size's decoder configuration.
      EXPECT_NE(out.frames[0].video_headers.at(0).payload,
                out.frames[1].video_headers.at(0).payload);
      EXPECT_NE(out.frames[0].audio_headers.at(0).payload,
                out.frames[1].audio_headers.at(0).payload);
    };
    rows.push_back(row);
  }
  for (const auto& [name, codec] : {std::pair{"HevcCodecId12", VideoForm::kHevc},
                                    std::pair{"HevcEnhancedHvc1", VideoForm::kHevcEnhanced}}) {
    FaultRow row;
    row.name = name;
    row.codec = codec;
    row.faults = cut_every(2000);
    row.drive = reconnects_then_offline(2);
    row.expect.min_reconnects = 2;
    row.expect.gap_causes_allowed = reconnect_gaps;
    row.expect.longest_reconnect_gap_ms = 1000;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "GarbageBytesMidStream";
    row.faults.garbage_bytes = 64;
    row.faults.garbage_after_bytes = 300'000;
    row.drive = reconnects_then_offline(3);
    row.expect.min_reconnects = 3;
    row.expect.gap_causes_allowed = reconnect_gaps;
    row.expect.longest_reconnect_gap_ms = 1000;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "NotFlvAtAll";
    row.faults.not_flv = true;
    row.timing = [](MonitorTiming& t) { t.reconnect.bound = 3s; };
    row.drive = [](FaultRun& run) { EXPECT_TRUE(run.wait_for_end(20s)); };
    row.expect.files = 0;
    row.expect.end_state = kInvalidResource;
    row.expect.reason = "not_flv";
    row.expect.restarts = true;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "SplitBySize";
    row.bitrate_bps = 8'000'000;
    row.split_megabytes = 1;
    row.drive = [](FaultRun& run) { run_then_go_offline(run, 7s); };
    row.expect.files = 3;
    row.expect.at_least_files = true;
    row.expect.earlier_part_reason = "split";
    row.check = expect_recording_names;
    rows.push_back(row);
  }
  {
    // With a bound of a minute, only seeing the streamer offline can end it
    // within the wait.
    FaultRow row;
    row.name = "StreamerGoesOffline";
    row.timing = [](MonitorTiming& t) { t.reconnect.bound = 60s; };
    row.drive = [](FaultRun& run) {
      run_then_go_offline(run, 1s);
      EXPECT_TRUE(run.wait_for_end(10s));
    };
    rows.push_back(row);
  }
  {
    // A minute between tries: a stop that waited for the next one would
    // never be seen within the wait.
    FaultRow row;
    row.name = "UserStopWhileReconnecting";
    row.timing = long_waits_between_tries;
    row.drive = [](FaultRun& run) {
      make_it_reconnect(run);
      run.world.monitor().toggle_row_recording(run.row);
      EXPECT_TRUE(run.wait_for_end(10s));
    };
    row.expect.end_state = kManuallyStopped;
    row.expect.reason = "stopped";
    row.expect.min_reconnects = 1;
    rows.push_back(row);
  }
  {
    FaultRow row;
    row.name = "SwitchOffWhileReconnecting";
    row.timing = long_waits_between_tries;
    row.drive = [](FaultRun& run) {
      make_it_reconnect(run);
      run.world.monitor().toggle_monitor();
      EXPECT_TRUE(run.wait_for_end(10s));
    };
    row.expect.end_state = kRecordStopped;
    row.expect.reason = "stopped";
    row.expect.min_reconnects = 1;
    rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, RecordingFaults, ::testing::ValuesIn(fault_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace livekeep::test
