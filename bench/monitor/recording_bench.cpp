// `livekeep-cli run` as a service runs it, against the stand-in platform on
// loopback.
//
// BM_RecordingVersusCurl: 100 streamers, 50 of them live with endless
// streams of 4 Mbit/s. The real livekeep-cli process records them while 50
// curl processes fetch the same 50 streams; once every live streamer is
// being recorded both run for 60 s more and are stopped together. Reported:
// the CPU seconds of livekeep-cli (its whole life: start, monitoring,
// recording with the FLV reader, the watchdog and the health record, stop)
// against the summed CPU of the curl processes (goal: ratio <= 1.0),
// livekeep-cli's peak resident memory (goal: < 40 MB), the megabytes each
// side wrote, and whether every file holds the start of what the server
// sent (the recorder's with its final onMetaData numbers).
//
// BM_RecordingVersusPlainCopy: the same, beside one process of this build's
// plain byte copy (`stream_copy plain`: download_to_file per stream, no
// reading). The whole program against a bare copy, not like for like:
// bench/recording/recorder_copy_bench.cpp measures the recorder alone.
//
// BM_StopLatencyWithStalledStream: 50 live streamers with endless streams,
// one of which stalls. Once all 50 are being recorded, SIGTERM; reported is
// the wall time until the process has exited (goal: < 2 s) and its status.
//
// CPU and memory come from wait4's rusage of the children, so the stand-in
// servers in this process count for neither side; peak_rss_mb is ru_maxrss
// in MiB. livekeep-cli is started through a shell (Child::spawn_grandchild)
// so that its peak memory is its own.
//
// LIVEKEEP_BENCH_STREAMERS (100), LIVEKEEP_BENCH_LIVE (half of them),
// LIVEKEEP_BENCH_SECONDS (60) and LIVEKEEP_BENCH_BITRATE (4000000) shrink
// the runs while developing. The temporary home folders are removed at the
// end; the first run writes about 3 GB there.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_support.h"
#include "common/child_process.h"
#include "common/file_checks.h"
#include "common/final_metadata.h"
#include "config/config_file.h"
#include "config/recording_settings.h"
#include "config/streamer_profile.h"
#include "stand_in_platform/flv_generator.h"
#include "stand_in_platform/stand_in_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace livekeep::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using livekeep::stand_in::Role;
using livekeep::stand_in::Scenario;
using livekeep::stand_in::ScenarioStreamer;
using livekeep::stand_in::StandInPlatform;
using livekeep::stand_in::StreamFault;
using livekeep::stand_in::StreamSource;

// The stream the definition "蓝光" picks.
constexpr const char* kStreamKey = "FULL_HD1";
constexpr std::uint64_t kStallAfterBytes = 200'000;
constexpr auto kPollInterval = 100ms;

struct Settings {
  int streamers = 100;
  int live = 50;
  int seconds = 60;
  std::int64_t bitrate_bps = 4'000'000;
};

Settings settings_from_environment() {
  Settings s;
  s.streamers = static_cast<int>(env_number("LIVEKEEP_BENCH_STREAMERS", s.streamers));
  s.live = static_cast<int>(env_number("LIVEKEEP_BENCH_LIVE", std::max(1, s.streamers / 2)));
  s.live = std::min(s.live, s.streamers);
  s.seconds = static_cast<int>(env_number("LIVEKEEP_BENCH_SECONDS", s.seconds));
  s.bitrate_bps = env_number("LIVEKEEP_BENCH_BITRATE", s.bitrate_bps);
  return s;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nickname_of(int i) {
  return numbered("streamer", i);
}
std::string account_of(int i) {
  return numbered("acct", i);
}
// Where the program puts streamer i's recordings (ASCII names are the same
// in GBK and UTF-8).
std::string recording_folder(const std::string& home, int i) {
  return home + "/download/" + nickname_of(i) + "(" + account_of(i) + ")";
}

// The stand-in world of one run: `rows` streamers, the first `live` of them
// live (the monitor then reaches them in its first ~20 s).
class StandInWorld {
 public:
  // `duration_ms` 0: endless streams.
  bool start(const Settings& settings, int rows, int live, std::int64_t duration_ms,
             std::string& error) {
    rows_ = rows;
    StreamSource generated;
    generated.media = livekeep::stand_in::StreamMedia::kSynthetic;  // files compared byte for byte
    generated.bitrate_bps = settings.bitrate_bps;
    generated.duration_ms = duration_ms;
    generated.hls = false;
    Scenario scenario;
    for (int i = 0; i < rows; ++i) {
      ScenarioStreamer s = generated_streamer(i, nickname_of(i), i < live);
      if (i < live) s.streams[kStreamKey] = generated;
      scenario.streamers.push_back(std::move(s));
    }
    return platform_.start(std::move(scenario), &error);
  }

  // endpoints.json and a config.json listing every streamer, live ones first.
  bool write_home(const std::string& home, std::string& error) const {
    const std::string save_folder = home + "/download";
    std::error_code ignored;
    fs::create_directories(save_folder, ignored);
    if (!platform_.write_endpoints_json(home + "/endpoints.json")) {
      error = "cannot write endpoints.json";
      return false;
    }
    std::vector<livekeep::StreamerProfile> rows;
    for (int i = 0; i < rows_; ++i) {
      rows.push_back({nickname_of(i), account_of(i), uid_of(i),
                      platform_.base_url(Role::kCdn) + "/avatar/" + uid_of(i) + ".png",
                      "sec-bench-" + std::to_string(i)});
    }
    std::ofstream out(home + "/config.json", std::ios::binary | std::ios::trunc);
    out << livekeep::ConfigFile::config_text(save_folder, livekeep::kDefinitionBluRay, rows);
    out.close();
    if (!out) error = "cannot write config.json";
    return static_cast<bool>(out);
  }

  std::string stream_url(int i) const { return platform_.stream_url(uid_of(i), kStreamKey); }
  // The first `size` bytes the server sends streamer i, cut anywhere.
  std::string expected_prefix(int i, std::uint64_t size) const {
    const auto params = platform_.stream_params(uid_of(i), kStreamKey);
    return params ? livekeep::stand_in::flv_stream_prefix(*params, size) : std::string();
  }
  // The broadcast is over: running streams end cleanly and the monitor sees
  // the streamer offline, so no second recording starts.
  void go_offline(int i) { platform_.set_live(uid_of(i), false); }
  void stall(int i, std::uint64_t after_bytes) {
    platform_.set_stream_fault(uid_of(i), {StreamFault::kStall, after_bytes});
  }
  int active_streams() const { return platform_.active_streams(); }

 private:
  StandInPlatform platform_;
  int rows_ = 0;
};

bool spawn_cli(Child& cli, const std::string& home) {
  return cli.spawn_grandchild({LIVEKEEP_CLI_COMMAND, "--home", home, "run"}, home + "/run.log",
                              home + "/run.err");
}

struct RecordingFigures {
  double cli_cpu_s = 0;
  double other_cpu_s = 0;  // curl's processes summed, or the plain copy's process
  double peak_rss_mb = 0;
  int cli_files_ok = 0;
  int other_files_ok = 0;
  int other_failures = 0;    // processes that did not end well
  int extra_recordings = 0;  // files beyond the first in a streamer's folder
  double cli_mb = 0;
  double other_mb = 0;
  double wall_s = 0;
};

// The yardstick the recorder is measured against.
enum class Yardstick { curl, plain_copy };

// A file holds the stream's start: the recorder's is whole tags with the
// final onMetaData numbers, the others' any prefix of the bytes sent.
bool holds_stream_start(const std::string& path, const StandInWorld& world, int i, bool recorder) {
  const std::uint64_t size = size_of(path);
  if (path.empty() || size == 0) return false;
  std::string expected = world.expected_prefix(i, size);
  if (recorder) expected = livekeep::test::as_finished(std::move(expected));
  return same_bytes(path, expected);
}

// Both sides record the same endless streams for the same wall time, then
// are stopped together.
std::optional<RecordingFigures> run_recording(const Settings& settings, Yardstick yardstick,
                                              std::string& error) {
  TempFolder home("livekeep-monitor-bench");
  if (home.path().empty()) return error = "cannot make a temporary folder", std::nullopt;
  StandInWorld world;
  if (!world.start(settings, settings.streamers, settings.live, 0, error) ||
      !world.write_home(home.path(), error)) {
    return std::nullopt;
  }
  const std::string other_folder = home.path() + "/other";
  std::error_code ignored;  // a missing folder shows as the other side's failures
  fs::create_directories(other_folder, ignored);

  const auto start = Clock::now();
  Child cli;
  if (!spawn_cli(cli, home.path())) return error = "cannot start livekeep-cli", std::nullopt;
  std::vector<std::unique_ptr<Child>> others;
  std::vector<std::string> other_files;
  std::vector<std::string> copy_args = {LIVEKEEP_STREAM_COPY_COMMAND, "plain"};
  for (int i = 0; i < settings.live; ++i) {
    other_files.push_back(other_folder + "/" + std::to_string(i) + ".flv");
    if (yardstick == Yardstick::curl) {
      others.push_back(std::make_unique<Child>());
      if (!others.back()->spawn({"curl", "-s", "-o", other_files.back(), world.stream_url(i)},
                                "/dev/null", "/dev/null")) {
        return error = "cannot start curl", std::nullopt;
      }
    } else {
      copy_args.push_back(world.stream_url(i));
      copy_args.push_back(other_files.back());
    }
  }
  if (yardstick == Yardstick::plain_copy) {
    others.push_back(std::make_unique<Child>());
    if (!others.back()->spawn(copy_args, "/dev/null", home.path() + "/copy.err"))
      return error = "cannot start stream_copy", std::nullopt;
  }

  // Once every live streamer is being recorded, both sides run for the same
  // time.
  std::vector<std::string> cli_files(settings.live);
  const auto deadline = start + std::chrono::seconds(settings.streamers + 60);
  for (int found = 0; found < settings.live && Clock::now() < deadline;) {
    std::this_thread::sleep_for(kPollInterval);
    if (cli.reap(false)) {
      error = "livekeep-cli ended by itself, status " + std::to_string(cli.exit_status()) + ": " +
              tail_of(home.path() + "/run.err");
      return std::nullopt;
    }
    found = 0;
    for (int i = 0; i < settings.live; ++i) {
      if (cli_files[i].empty()) {
        const std::vector<std::string> files = files_in(recording_folder(home.path(), i));
        if (!files.empty()) cli_files[i] = files.front();
      }
      if (!cli_files[i].empty()) ++found;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
  cli.signal(SIGTERM);
  for (auto& other : others) other->signal(SIGTERM);
  if (!cli.wait_for(60s)) return error = "livekeep-cli did not stop within 60 s", std::nullopt;

  RecordingFigures figures;
  figures.wall_s = seconds_since(start);
  figures.cli_cpu_s = cpu_seconds(cli.usage());
  figures.peak_rss_mb = static_cast<double>(cli.usage().ru_maxrss) / 1024.0;
  for (auto& other : others) {
    if (!other->wait_for(30s)) return error = "a yardstick process did not end", std::nullopt;
    figures.other_cpu_s += cpu_seconds(other->usage());
    // curl reports a transfer ended by a signal with its own status.
    if (other->exit_status() != 0 && other->exit_status() != 128 + SIGTERM &&
        yardstick == Yardstick::plain_copy)
      ++figures.other_failures;
  }
  for (int i = 0; i < settings.live; ++i) {
    if (holds_stream_start(cli_files[i], world, i, true)) ++figures.cli_files_ok;
    if (holds_stream_start(other_files[i], world, i, false)) ++figures.other_files_ok;
    figures.cli_mb += static_cast<double>(size_of(cli_files[i])) / 1e6;
    figures.other_mb += static_cast<double>(size_of(other_files[i])) / 1e6;
    const int files = static_cast<int>(files_in(recording_folder(home.path(), i)).size());
    figures.extra_recordings += std::max(0, files - 1);
  }
  return figures;
}

struct StopFigures {
  double stop_s = 0;
  int exit_status = -1;
  double peak_rss_mb = 0;
};

std::optional<StopFigures> run_stop(const Settings& settings, std::string& error) {
  TempFolder home("livekeep-monitor-bench");
  if (home.path().empty()) return error = "cannot make a temporary folder", std::nullopt;
  StandInWorld world;
  if (!world.start(settings, settings.live, settings.live, 0, error) ||
      !world.write_home(home.path(), error)) {
    return std::nullopt;
  }
  // The last row: its recording starts last, so the stall is still fresh at
  // the stop, well inside the download's 30 s stall limit.
  world.stall(settings.live - 1, kStallAfterBytes);

  Child cli;
  if (!spawn_cli(cli, home.path())) return error = "cannot start livekeep-cli", std::nullopt;
  const auto deadline = Clock::now() + std::chrono::seconds(2 * settings.live + 60);
  while (world.active_streams() < settings.live) {
    if (Clock::now() > deadline) {
      error = "only " + std::to_string(world.active_streams()) + " of " +
              std::to_string(settings.live) + " recordings started";
      return std::nullopt;
    }
    if (cli.reap(false)) {
      error = "livekeep-cli ended by itself, status " + std::to_string(cli.exit_status()) + ": " +
              tail_of(home.path() + "/run.err");
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Long enough for the stalled stream to reach its stall (0.4 s at 4 Mbit/s).
  std::this_thread::sleep_for(1s);

  const auto signalled = Clock::now();
  if (!cli.signal(SIGTERM)) return error = "cannot signal livekeep-cli", std::nullopt;
  if (!cli.wait_for(60s)) return error = "livekeep-cli did not stop within 60 s", std::nullopt;
  StopFigures figures;
  figures.stop_s = seconds_since(signalled);
  figures.exit_status = cli.exit_status();
  figures.peak_rss_mb = static_cast<double>(cli.usage().ru_maxrss) / 1024.0;
  return figures;
}

void report_recording(benchmark::State& state, const Settings& settings,
                      const RecordingFigures& figures) {
  state.counters["streams"] = settings.live;
  state.counters["cli_cpu_s"] = figures.cli_cpu_s;
  state.counters["other_cpu_s"] = figures.other_cpu_s;
  state.counters["ratio"] = figures.other_cpu_s > 0 ? figures.cli_cpu_s / figures.other_cpu_s : 0;
  state.counters["peak_rss_mb"] = figures.peak_rss_mb;
  state.counters["cli_files_ok"] = figures.cli_files_ok;
  state.counters["other_files_ok"] = figures.other_files_ok;
  state.counters["other_failures"] = figures.other_failures;
  state.counters["cli_mb"] = figures.cli_mb;
  state.counters["other_mb"] = figures.other_mb;
  state.counters["extra_recordings"] = figures.extra_recordings;
  state.counters["wall_s"] = figures.wall_s;
}

void BM_RecordingVersusCurl(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state, [&](std::string& error) { return run_recording(settings, Yardstick::curl, error); },
      [&](const auto& figures) { report_recording(state, settings, figures); });
}

void BM_RecordingVersusPlainCopy(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state,
      [&](std::string& error) { return run_recording(settings, Yardstick::plain_copy, error); },
      [&](const auto& figures) { report_recording(state, settings, figures); });
}

void BM_StopLatencyWithStalledStream(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state, [&](std::string& error) { return run_stop(settings, error); },
      [&](const auto& figures) {
        state.counters["streams"] = settings.live;
        state.counters["stop_s"] = figures.stop_s;
        state.counters["exit_status"] = figures.exit_status;
        state.counters["peak_rss_mb"] = figures.peak_rss_mb;
      });
}

BENCHMARK(BM_RecordingVersusCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordingVersusPlainCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StopLatencyWithStalledStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
