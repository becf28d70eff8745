// Media lost where a recording meets the world, measured on the stand-in's
// broadcast through the real monitor and recorder (in this process), with
// the frame counter every video frame carries:
//
// BM_MediaLostPerCut: the stand-in cuts the connection inside a tag every
// LIVEKEEP_BENCH_CUT_MS (3000) until 20 cuts have happened; the recorder
// reconnects and joins. Reported: cuts, the median and the largest media
// lost at a cut (ms; goal: median under 1000, none over 2000), the
// reconnects the health record counted, frames doubled (goal 0) and the
// files made (goal 1).
//
// BM_MediaLostPerSplit: split_megabytes 1 at 4 Mbit/s (a part about every
// two seconds) for LIVEKEEP_BENCH_SPLIT_S (20) seconds. Reported: parts,
// frames lost and doubled across all parts (goal: 0 and 0), seconds lost per
// split (goal 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_support.h"
#include "common/stand_in_endpoints.h"
#include "config/recording_settings.h"
#include "monitor/monitor.h"
#include "platform_api/endpoints.h"
#include "recording/health_log.h"
#include "stand_in_platform/stand_in_platform.h"
#include "support/flv_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace livekeep;
using livekeep::bench::env_number;

constexpr const char* kUid = "7300000000000000001";
constexpr int kFrameMs = 40;

class Silent : public Toasts {
 public:
  void show_toast(std::string_view, std::string_view) override {}
};

// A stand-in with one live broadcast at 4 Mbit/s and a monitor recording it
// into a temporary home folder.
class World {
 public:
  World() : home_("livekeep-joins-bench") {
    stand_in::Scenario scenario;
    scenario.streamers.push_back(stand_in::make_streamer(
        // uid, sec_uid, nickname, account, short_id, live, room_id
        {kUid, "sec-joins", "joins", "joins", "1", true, "7400000000000000001"},
        stand_in::built_in_stream(stand_in::StreamMedia::kBroadcast, 4'000'000), {"FULL_HD1"}));
    std::string error;
    started_ = platform_.start(std::move(scenario), &error);
    settings_.apply_setting_defaults(home_.path());
    settings_.set_definition(kDefinitionBluRay);
    settings_.set_min_free_megabytes(0);
    table_.add({"joins", "joins", kUid, "", "sec-joins"});
  }
  bool started() const { return started_; }
  stand_in::StandInPlatform& platform() { return platform_; }
  RecordingSettings& settings() { return settings_; }

  // Records until `done`; the reconnects the health record counted.
  int record_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    MonitorTiming timing;
    timing.row_delay = 10ms;
    timing.pass_delay = 100ms;
    HealthLog health(home_.path());
    Monitor monitor(table_, settings_, test::endpoints_of(platform_), {toasts_, nullptr, "bench"},
                    timing, &health);
    monitor.toggle_monitor();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    monitor.toggle_monitor();
    monitor.wait_for_recorders();
    int reconnects = 0;
    for (const HealthEvent& e : health.read_events())
      if (e.event == "end") reconnects += e.health.reconnects;
    return reconnects;
  }

  // The video frame numbers of every file, in the order the files were made.
  std::vector<std::int64_t> frames(int& files) const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() + "/download"))
      if (entry.is_regular_file()) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());  // named by minute, " (2)" after the first
    files = static_cast<int>(paths.size());
    std::vector<std::int64_t> all;
    for (const std::string& path : paths) {
      const auto read = test::read_flv_frames_file(path);
      if (read) all.insert(all.end(), read->frame_numbers.begin(), read->frame_numbers.end());
    }
    return all;
  }

 private:
  bench::TempFolder home_;
  stand_in::StandInPlatform platform_;
  RecordingSettings settings_;
  StreamerTable table_;
  Silent toasts_;
  bool started_ = false;
};

void BM_MediaLostPerCut(benchmark::State& state) {
  const std::int64_t cut_ms = env_number("LIVEKEEP_BENCH_CUT_MS", 3000);
  constexpr int kCuts = 20;
  for (auto _ : state) {
    World world;
    if (!world.started()) return state.SkipWithError("the stand-in did not start");
    stand_in::StreamFaultChange cut;
    cut.fault = stand_in::StreamFaultSetting{stand_in::StreamFault::kCut, 0, cut_ms, 0};
    std::string error;
    if (!world.platform().change_stream(kUid, cut, &error)) return state.SkipWithError(error.c_str());
    const auto started = std::chrono::steady_clock::now();
    const int reconnects = world.record_for(
        [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(cut_ms * (kCuts + 1)); },
        std::chrono::seconds(cut_ms * (kCuts + 3) / 1000 + 30));
    int files = 0;
    const std::vector<std::int64_t> frames = world.frames(files);
    const test::FrameRun run = test::frame_run(frames);
    // Lost frames come in runs, one run a cut at most; the cuts that lost
    // nothing count as 0.
    std::vector<std::int64_t> lost_ms;
    for (std::size_t i = 0; i < run.lost.size();) {
      std::size_t j = i + 1;
      while (j < run.lost.size() && run.lost[j] == run.lost[j - 1] + 1) ++j;
      lost_ms.push_back(static_cast<std::int64_t>(j - i) * kFrameMs);
      i = j;
    }
    while (lost_ms.size() < kCuts) lost_ms.push_back(0);
    std::sort(lost_ms.begin(), lost_ms.end());
    state.counters["reconnects"] = reconnects;
    state.counters["median_lost_ms"] = static_cast<double>(lost_ms[lost_ms.size() / 2]);
    state.counters["max_lost_ms"] = static_cast<double>(lost_ms.back());
    state.counters["doubled_frames"] = static_cast<double>(run.doubled.size());
    state.counters["files"] = files;
    state.counters["media_s"] = static_cast<double>(frames.size()) * kFrameMs / 1000.0;
  }
}
BENCHMARK(BM_MediaLostPerCut)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MediaLostPerSplit(benchmark::State& state) {
  const std::int64_t seconds = env_number("LIVEKEEP_BENCH_SPLIT_S", 20);
  for (auto _ : state) {
    World world;
    if (!world.started()) return state.SkipWithError("the stand-in did not start");
    world.settings().set_split_megabytes(1);
    const auto started = std::chrono::steady_clock::now();
    world.record_for([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds); },
                     std::chrono::seconds(seconds + 30));
    int files = 0;
    const std::vector<std::int64_t> frames = world.frames(files);
    const test::FrameRun run = test::frame_run(frames);
    const int splits = std::max(1, files - 1);
    state.counters["parts"] = files;
    state.counters["lost_frames"] = static_cast<double>(run.lost.size());
    state.counters["doubled_frames"] = static_cast<double>(run.doubled.size());
    state.counters["seconds_lost_per_split"] =
        static_cast<double>(run.lost.size()) * kFrameMs / 1000.0 / splits;
  }
}
BENCHMARK(BM_MediaLostPerSplit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
