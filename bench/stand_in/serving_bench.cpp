// The stand-in platform's own CPU while it serves many live streams.
//
// BM_BroadcastVersusSynthetic: 50 live streamers with endless streams of
// 4 Mbit/s, each fetched by a curl process for 20 s; once with the
// synthetic generator ("media": "synthetic") and once with decodable
// broadcasts (the default). Reported: the CPU seconds of this process (the
// stand-in's servers; the curl processes are children and count apart) for
// each, their ratio broadcast / synthetic (goal: <= 1.5, so a recorder
// benchmark may switch to broadcasts without the server crowding it out),
// and the rate the curl processes received, against the rate asked for.
//
// LIVEKEEP_BENCH_STREAMS (50), LIVEKEEP_BENCH_SECONDS (20) and
// LIVEKEEP_BENCH_BITRATE (4000000) shrink the runs while developing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "stand_in_platform/stand_in_platform.h"

extern char** environ;

namespace {

using namespace livekeep::bench;
using livekeep::stand_in::Scenario;
using livekeep::stand_in::StandInPlatform;
using livekeep::stand_in::StreamMedia;
using livekeep::stand_in::StreamSource;

constexpr const char* kStreamKey = "FULL_HD1";

struct Settings {
  int streams = 50;
  int seconds = 20;
  std::int64_t bitrate_bps = 4'000'000;
};

Settings settings_from_environment() {
  Settings s;
  s.streams = static_cast<int>(env_number("LIVEKEEP_BENCH_STREAMS", s.streams));
  s.seconds = static_cast<int>(env_number("LIVEKEEP_BENCH_SECONDS", s.seconds));
  s.bitrate_bps = env_number("LIVEKEEP_BENCH_BITRATE", s.bitrate_bps);
  return s;
}

// A curl process fetching one stream for a bounded time; it writes the
// byte count it received to `report`. Killed and reaped if still running
// when this goes away.
class Fetcher {
 public:
  Fetcher(const std::string& url, int seconds, const std::string& report) {
    const std::vector<std::string> args = {"curl",       "-s",
                                           "-o",         "/dev/null",
                                           "-w",         "%{size_download}",
                                           "--max-time", std::to_string(seconds),
                                           url};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Fetcher() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  bool started() const { return pid_ > 0; }
  void wait() {
    while (pid_ > 0 && !reaped_) {
      if (::waitpid(pid_, nullptr, 0) == pid_ || errno != EINTR) reaped_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Serving {
  double cpu_s = 0;
  double received_mbps = 0;  // all streams together
};

std::optional<Serving> serve(const Settings& settings, StreamMedia media, std::string& error) {
  TempFolder reports("livekeep-serving-bench");
  if (reports.path().empty()) return error = "cannot make a temporary folder", std::nullopt;
  StreamSource source;
  source.media = media;
  source.bitrate_bps = settings.bitrate_bps;
  source.hls = false;
  Scenario scenario;
  for (int i = 0; i < settings.streams; ++i) {
    auto s = generated_streamer(i, numbered("streamer", i), true);
    s.streams[kStreamKey] = source;
    scenario.streamers.push_back(std::move(s));
  }
  StandInPlatform platform;
  if (!platform.start(std::move(scenario), &error)) return std::nullopt;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<Fetcher>> fetchers;
    for (int i = 0; i < settings.streams; ++i) {
      fetchers.push_back(std::make_unique<Fetcher>(platform.stream_url(uid_of(i), kStreamKey),
                                                   settings.seconds,
                                                   reports.path() + "/" + std::to_string(i)));
      if (!fetchers.back()->started()) return error = "cannot start curl", std::nullopt;
    }
    for (auto& f : fetchers) f->wait();
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  platform.stop();

  double bytes = 0;
  for (int i = 0; i < settings.streams; ++i) {
    std::ifstream in(reports.path() + "/" + std::to_string(i));
    double count = 0;
    if (!(in >> count))
      return error = "curl reported nothing for stream " + std::to_string(i), std::nullopt;
    bytes += count;
  }
  return Serving{cpu_seconds(after) - cpu_seconds(before), bytes * 8 / wall / 1e6};
}

struct Figures {
  Serving synthetic;
  Serving broadcast;
};

void BM_BroadcastVersusSynthetic(benchmark::State& state) {
  const Settings settings = settings_from_environment();
  run_measurement(
      state,
      [&](std::string& error) -> std::optional<Figures> {
        auto synthetic = serve(settings, StreamMedia::kSynthetic, error);
        if (!synthetic) return std::nullopt;
        auto broadcast = serve(settings, StreamMedia::kBroadcast, error);
        if (!broadcast) return std::nullopt;
        return Figures{*synthetic, *broadcast};
      },
      [&](const Figures& f) {
        state.counters["streams"] = settings.streams;
        state.counters["asked_mbps"] =
            static_cast<double>(settings.bitrate_bps) * settings.streams / 1e6;
        state.counters["synthetic_cpu_s"] = f.synthetic.cpu_s;
        state.counters["broadcast_cpu_s"] = f.broadcast.cpu_s;
        state.counters["cpu_ratio"] =
            f.synthetic.cpu_s > 0 ? f.broadcast.cpu_s / f.synthetic.cpu_s : 0.0;
        state.counters["synthetic_mbps"] = f.synthetic.received_mbps;
        state.counters["broadcast_mbps"] = f.broadcast.received_mbps;
      });
}
BENCHMARK(BM_BroadcastVersusSynthetic)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
