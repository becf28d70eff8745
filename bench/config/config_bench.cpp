// config.json with thousands of streamers, loaded into the streamer table as
// the programs do at start. Per row the time should stay flat as the list
// grows (a duplicate check that scanned every row made it quadratic).
//
//   config_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "streamers/streamer_table.h"
#include "os/os.h"

namespace {

// A home folder holding a config.json of `rows` streamers; removed at exit.
class HomeWithRows {
 public:
  explicit HomeWithRows(int rows) {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::vector<livekeep::StreamerProfile> profiles;
    profiles.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      const std::string id = std::to_string(7100000000000000000LL + i);
      profiles.push_back({"nick" + std::to_string(i), "acc" + std::to_string(i), id,
                          "https://avatar.example.test/" + id + ".jpeg", "sec-" + id});
    }
    livekeep::RecordingSettings settings;
    livekeep::ConfigFile(path_).save_config(settings, [&] { return profiles; });
  }
  ~HomeWithRows() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_LoadConfig(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const HomeWithRows home(rows);
  for (auto _ : state) {
    livekeep::StreamerTable table;
    livekeep::RecordingSettings settings;
    livekeep::ConfigFile file(home.path());
    const livekeep::ConfigLoad load = file.load_config(
        settings, [&table](const livekeep::StreamerProfile& p) { return table.add(p); });
    if (load.rows_added != rows) state.SkipWithError("rows were lost");
    benchmark::DoNotOptimize(table.row_count());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadConfig)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
