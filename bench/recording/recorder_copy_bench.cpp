// What recording costs over copying the same bytes, measured like for like.
//
// BM_RecorderVersusPlainCopy: N streamers of the stand-in platform (50) are
// live with endless synthetic streams of 4 Mbit/s. Two processes of the same
// build (`stream_copy`, one program, so both link the same libraries) start
// together and fetch the same N stream addresses over loopback:
//   - `stream_copy record`: Recorder::run per stream, as the monitor starts
//     it: the FLV reader, the joiner, the part writer (flush every second,
//     disk sync every ten) and the health record in recordings.jsonl, with
//     the watchdog and the reconnect policy; no monitor, no polling;
//   - `stream_copy plain`: download_to_file per stream through the same HTTP
//     layer, nothing else.
// Once the server sends every stream to both, they run for the same time
// (LIVEKEEP_BENCH_SECONDS, 60) and are stopped together with SIGTERM.
// Reported: each side's CPU seconds over its whole life (wait4 rusage,
// user + system), the megabytes each wrote, CPU ms per MB written, and the
// ratios record / plain of CPU (`cpu_ratio`) and of CPU per MB
// (`cpu_per_mb_ratio`; goal <= 1.05), each side's peak resident memory, how
// many files hold the start of what was sent (the recorder's with its final
// onMetaData numbers) and how many recordings the health record shows opened
// and ended.
//
// Both processes are started through a shell (Child::spawn_grandchild) so
// that their peak memory is their own, not this process's; the stand-in's
// servers run in this process and count for neither side. The two sides
// share the machine's cores, so a busy machine slows both alike, but not
// exactly alike: the kernel charges the network's and the disk's interrupt
// work to whichever process happens to run, and one 60 s run of the
// recorder against the copy strays by some 5 % either way. Judge with
// repetitions (--benchmark_repetitions=8 reports mean, median and spread)
// rather than one run, and with 50 streams, not fewer; repetitions take
// turns at which side is started first, and the side started first costs
// some 4 % more, so only an even number of them is balanced.
//
// LIVEKEEP_BENCH_STREAMS (50), LIVEKEEP_BENCH_SECONDS (60) and
// LIVEKEEP_BENCH_BITRATE (4000000) shrink the runs while developing.
// LIVEKEEP_BENCH_CALIBRATE=1 runs the plain copy on both sides: the ratio
// then shows how far the measure itself strays from 1.0 on this machine. A
// run of 50 streams for 60 s writes about 3 GB into a temporary folder,
// removed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_support.h"
#include "common/child_process.h"
#include "common/file_checks.h"
#include "common/final_metadata.h"
#include "recording/health_log.h"
#include "stand_in_platform/flv_generator.h"
#include "stand_in_platform/stand_in_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace livekeep::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using livekeep::stand_in::Scenario;
using livekeep::stand_in::StandInPlatform;
using livekeep::stand_in::StreamMedia;
using livekeep::stand_in::StreamSource;

constexpr const char* kStreamKey = "FULL_HD1";
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 60s;

struct Settings {
  int streams = 50;
  int seconds = 60;
  std::int64_t bitrate_bps = 4'000'000;
  // Both sides copy plainly: the ratio then shows the measure's own bias
  // and noise on this machine.
  bool calibrate = false;
};

Settings settings_from_environment() {
  Settings s;
  s.streams = static_cast<int>(env_number("LIVEKEEP_BENCH_STREAMS", s.streams));
  s.seconds = static_cast<int>(env_number("LIVEKEEP_BENCH_SECONDS", s.seconds));
  s.bitrate_bps = env_number("LIVEKEEP_BENCH_BITRATE", s.bitrate_bps);
  s.calibrate = env_number("LIVEKEEP_BENCH_CALIBRATE", 0) > 0;
  return s;
}

// Where `stream_copy record` puts stream i's recording.
std::string recording_folder(const std::string& home, int i) {
  return home + "/download/" + numbered("stream", i) + "(" + numbered("acct", i) + ")";
}

std::string calibration_file(const std::string& home, int i) {
  return home + "/" + std::to_string(i) + ".flv";
}

// The stand-in with `streams` live streamers and their endless streams.
class Streams {
 public:
  bool start(const Settings& settings, std::string& error) {
    StreamSource source;
    source.media = StreamMedia::kSynthetic;  // files compared byte for byte
    source.bitrate_bps = settings.bitrate_bps;
    source.duration_ms = 0;
    source.hls = false;
    Scenario scenario;
    for (int i = 0; i < settings.streams; ++i) {
      auto streamer = generated_streamer(i, numbered("streamer", i), true);
      streamer.streams[kStreamKey] = source;
      scenario.streamers.push_back(std::move(streamer));
    }
    return platform_.start(std::move(scenario), &error);
  }

  std::string url(int i) const { return platform_.stream_url(uid_of(i), kStreamKey); }
  int active() const { return platform_.active_streams(); }

  // Whether the file holds the start of stream i: the recorder's whole tags
  // with the final onMetaData numbers, the copy's any prefix of the bytes.
  bool holds_start(const std::string& path, int i, bool recorded) const {
    const std::uint64_t size = size_of(path);
    const auto params = platform_.stream_params(uid_of(i), kStreamKey);
    if (size == 0 || !params) return false;
    std::string expected = livekeep::stand_in::flv_stream_prefix(*params, size);
    if (recorded) expected = livekeep::test::as_finished(std::move(expected));
    return same_bytes(path, expected);
  }

 private:
  StandInPlatform platform_;
};

struct Side {
  double cpu_s = 0;
  double mb = 0;
  double peak_rss_mb = 0;
  int files_ok = 0;
  int exit_status = -1;

  double cpu_ms_per_mb() const { return mb > 0 ? cpu_s * 1000.0 / mb : 0; }
};

struct Figures {
  Side record;
  Side plain;
  int health_opened = 0;
  int health_ended = 0;
  double wall_s = 0;
};

void take_usage(const Child& child, Side& side) {
  side.cpu_s = cpu_seconds(child.usage());
  side.peak_rss_mb = static_cast<double>(child.usage().ru_maxrss) / 1024.0;
  side.exit_status = child.exit_status();
}

std::optional<Figures> run_side_by_side(const Settings& settings, bool record_first,
                                        std::string& error) {
  TempFolder folder("livekeep-recorder-copy-bench");
  if (folder.path().empty()) return error = "cannot make a temporary folder", std::nullopt;
  Streams streams;
  if (!streams.start(settings, error)) return std::nullopt;
  const std::string home = folder.path() + "/home";
  const std::string copies = folder.path() + "/copies";
  std::error_code ignored;  // a missing folder shows as failed files
  fs::create_directories(home, ignored);
  fs::create_directories(copies, ignored);

  std::vector<std::string> record_args = {LIVEKEEP_STREAM_COPY_COMMAND, "record", home};
  if (settings.calibrate) record_args = {LIVEKEEP_STREAM_COPY_COMMAND, "plain"};
  std::vector<std::string> plain_args = {LIVEKEEP_STREAM_COPY_COMMAND, "plain"};
  std::vector<std::string> plain_files;
  for (int i = 0; i < settings.streams; ++i) {
    record_args.push_back(streams.url(i));
    if (settings.calibrate) record_args.push_back(calibration_file(home, i));
    plain_files.push_back(copies + "/" + std::to_string(i) + ".flv");
    plain_args.push_back(streams.url(i));
    plain_args.push_back(plain_files.back());
  }
  const auto start = Clock::now();
  Child record;
  Child plain;
  // The side started first tends to cost a little more (its connections are
  // served first): repetitions take turns.
  auto start_record = [&] {
    return record.spawn_grandchild(record_args, folder.path() + "/record.out",
                                   folder.path() + "/record.err");
  };
  auto start_plain = [&] {
    return plain.spawn_grandchild(plain_args, folder.path() + "/plain.out",
                                  folder.path() + "/plain.err");
  };
  const bool started =
      record_first ? start_record() && start_plain() : start_plain() && start_record();
  if (!started) return error = "cannot start stream_copy", std::nullopt;
  // Both sides receive every stream before the measured time runs.
  const auto deadline = start + kStartLimit;
  while (streams.active() < 2 * settings.streams) {
    if (Clock::now() > deadline || record.reap(false) || plain.reap(false)) {
      error = "only " + std::to_string(streams.active()) + " of " +
              std::to_string(2 * settings.streams) +
              " streams started: " + tail_of(folder.path() + "/record.err") +
              tail_of(folder.path() + "/plain.err");
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
  record.signal(SIGTERM);
  plain.signal(SIGTERM);
  if (!record.wait_for(kStopLimit) || !plain.wait_for(kStopLimit))
    return error = "stream_copy did not stop", std::nullopt;

  Figures figures;
  figures.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  take_usage(record, figures.record);
  take_usage(plain, figures.plain);
  if (figures.record.exit_status != 0 || figures.plain.exit_status != 0) {
    error = "stream_copy failed: " + tail_of(folder.path() + "/record.err") +
            tail_of(folder.path() + "/plain.err");
    return std::nullopt;
  }
  for (int i = 0; i < settings.streams; ++i) {
    const std::vector<std::string> recorded = settings.calibrate
                                                  ? std::vector{calibration_file(home, i)}
                                                  : files_in(recording_folder(home, i));
    for (const std::string& file : recorded) figures.record.mb += size_of(file) / 1e6;
    if (recorded.size() == 1 && streams.holds_start(recorded.front(), i, !settings.calibrate))
      ++figures.record.files_ok;
    figures.plain.mb += size_of(plain_files[i]) / 1e6;
    if (streams.holds_start(plain_files[i], i, false)) ++figures.plain.files_ok;
  }
  for (const livekeep::HealthEvent& event : livekeep::HealthLog(home).read_events()) {
    if (event.event == "open") ++figures.health_opened;
    if (event.event == "end" && event.health.reason == "stopped") ++figures.health_ended;
  }
  return figures;
}

void report(benchmark::State& state, const Settings& settings, const Figures& f) {
  state.counters["streams"] = settings.streams;
  state.counters["record_cpu_s"] = f.record.cpu_s;
  state.counters["plain_cpu_s"] = f.plain.cpu_s;
  state.counters["cpu_ratio"] = f.plain.cpu_s > 0 ? f.record.cpu_s / f.plain.cpu_s : 0;
  state.counters["record_mb"] = f.record.mb;
  state.counters["plain_mb"] = f.plain.mb;
  state.counters["record_cpu_ms_per_mb"] = f.record.cpu_ms_per_mb();
  state.counters["plain_cpu_ms_per_mb"] = f.plain.cpu_ms_per_mb();
  state.counters["cpu_per_mb_ratio"] =
      f.plain.cpu_ms_per_mb() > 0 ? f.record.cpu_ms_per_mb() / f.plain.cpu_ms_per_mb() : 0;
  state.counters["record_peak_rss_mb"] = f.record.peak_rss_mb;
  state.counters["plain_peak_rss_mb"] = f.plain.peak_rss_mb;
  state.counters["record_files_ok"] = f.record.files_ok;
  state.counters["plain_files_ok"] = f.plain.files_ok;
  state.counters["health_opened"] = f.health_opened;
  state.counters["health_ended"] = f.health_ended;
  state.counters["wall_s"] = f.wall_s;
}

void BM_RecorderVersusPlainCopy(benchmark::State& state) {
  static int round = 0;
  const bool record_first = round++ % 2 == 0;
  const Settings settings = settings_from_environment();
  run_measurement(
      state, [&](std::string& error) { return run_side_by_side(settings, record_first, error); },
      [&](const Figures& figures) {
        report(state, settings, figures);
        state.counters["record_started_first"] = record_first ? 1 : 0;
      });
}

BENCHMARK(BM_RecorderVersusPlainCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
