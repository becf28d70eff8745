// The list's last-recording tooltips against a full recordings.jsonl (10 MB,
// the size at which it is rotated): the reader thread's first read and its
// once-a-second look, beside what reading the log for one streamer costs
// (why the window's thread never does that), and the tooltip text the
// window's thread makes on a hover.
//
//   shell_health_records_bench [--benchmark_filter=...]
//   LIVEKEEP_BENCH_STREAMERS  streamers in the log (default 200)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/bench_support.h"
#include "os/os.h"
#include "recording/health_log.h"
#include "shell/health_records.h"
#include "shell/recording_texts.h"

namespace {

using livekeep::HealthLog;
using livekeep::RecordingHealth;
using livekeep::bench::TempFolder;
using livekeep::shell::HealthLogFollower;

// A recording as the recorder ends one: both tracks, a gap, a reason.
RecordingHealth ended_recording(int serial, int streamers) {
  RecordingHealth h;
  h.id = "1709643600000-4242-" + std::to_string(serial);
  h.userid = livekeep::bench::uid_of(serial % streamers);
  h.nickname = "nick" + std::to_string(serial % streamers);
  h.account = livekeep::bench::account_of(serial % streamers);
  h.path = "/home/user/Videos/LiveKeep/" + h.nickname + "(" + h.account + ")/2024-03-05 2107.flv";
  h.started_unix_ms = 1'709'643'600'000 + serial * 60'000LL;
  h.ended_unix_ms = h.started_unix_ms + 3'600'000;
  h.bytes = 1'800'000'000;
  h.tags = 180'000;
  h.video = {"avc", 90'000, 1'800, 0, 3'600'000, 40, {}, 0};
  h.audio = {"aac", 90'000, 0, 20, 3'599'980, 23, {}, 0};
  h.gaps = {{1'200'000, 2'500, "reconnect"}};
  h.end_state = "\xCD\xA3\xD6\xB9\xC2\xBC\xD6\xC6";  // 停止录制
  h.reason = "stopped";
  return h;
}

// A home whose recordings.jsonl is just under the rotation size, written in
// one go (appending line by line would sync the disk thousands of times).
class FullLog {
 public:
  FullLog() : folder_("health-bench"), log_(folder_.path()) {
    streamers_ = static_cast<int>(livekeep::bench::env_number("LIVEKEEP_BENCH_STREAMERS", 200));
    std::string text;
    while (text.size() < livekeep::kHealthLogRotateBytes - 8192) {
      const RecordingHealth h = ended_recording(recordings_++, streamers_);
      text += livekeep::health_line("open", h) + "\n" + livekeep::health_line("end", h) + "\n";
    }
    bytes_ = text.size();
    ok_ = !folder_.path().empty() && livekeep::os::write_file_atomically(log_.path(), text);
  }
  HealthLog& log() { return log_; }
  bool ok() const { return ok_; }
  int recordings() const { return recordings_; }
  int streamers() const { return streamers_; }
  std::int64_t bytes() const { return static_cast<std::int64_t>(bytes_); }

 private:
  TempFolder folder_;
  HealthLog log_;
  bool ok_ = false;
  int recordings_ = 0;
  int streamers_ = 0;
  std::size_t bytes_ = 0;
};

FullLog& full_log() {
  static FullLog log;
  return log;
}

// The reader thread's start: the whole file, once.
void BM_FollowerFirstRead(benchmark::State& state) {
  FullLog& full = full_log();
  if (!full.ok()) return state.SkipWithError("cannot write the log");
  for (auto _ : state) {
    HealthLogFollower follower(full.log());
    int ends = 0;
    follower.read_new([&ends](RecordingHealth&&) { ++ends; });
    if (ends != full.recordings()) state.SkipWithError("records were lost");
  }
  state.SetBytesProcessed(state.iterations() * full.bytes());
}
BENCHMARK(BM_FollowerFirstRead)->Unit(benchmark::kMillisecond);

// What the reader thread does every second while nothing is appended.
void BM_FollowerIdleLook(benchmark::State& state) {
  FullLog& full = full_log();
  if (!full.ok()) return state.SkipWithError("cannot write the log");
  HealthLogFollower follower(full.log());
  follower.read_new([](RecordingHealth&&) {});
  for (auto _ : state) {
    int ends = 0;
    follower.read_new([&ends](RecordingHealth&&) { ++ends; });
    if (ends != 0) state.SkipWithError("a record out of nowhere");
  }
}
BENCHMARK(BM_FollowerIdleLook)->Unit(benchmark::kMicrosecond);

// What a per-paint read would cost: the log's own reader for one streamer.
void BM_LastEndedFromTheFile(benchmark::State& state) {
  FullLog& full = full_log();
  if (!full.ok()) return state.SkipWithError("cannot write the log");
  const std::string userid = livekeep::bench::uid_of(full.streamers() / 2);
  for (auto _ : state) {
    const auto last = full.log().last_ended(userid);
    if (!last) state.SkipWithError("no record");
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(state.iterations() * full.bytes());
}
BENCHMARK(BM_LastEndedFromTheFile)->Unit(benchmark::kMillisecond);

// The window thread's part on a hover: the text of a cached record.
void BM_TooltipOfACachedRecord(benchmark::State& state) {
  const RecordingHealth h = ended_recording(7, 200);
  for (auto _ : state) {
    const QString tip = livekeep::shell::last_recording_tooltip(&h, true);
    benchmark::DoNotOptimize(tip.size());
  }
}
BENCHMARK(BM_TooltipOfACachedRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
