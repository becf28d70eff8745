// A 4 Mbit/s recording written through PartFile: 25 video frames of 18 KB
// and 43 audio frames a second, on a clock that runs at the stream's pace,
// so the flush every second and the disk sync (fdatasync) every ten seconds
// happen as often as in a real recording. BM_WritePart/sync is the program's
// way; BM_WritePart/nosync never syncs. The ratio of the two is what the
// bounded loss on a power cut costs.
//
//   recording_bench [--benchmark_filter=...]   (writes 60 s of stream per
//   iteration into the temporary folder)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "flv/flv_reader.h"
#include "recording/part_file.h"

namespace {

using Clock = livekeep::PartFile::Clock;

constexpr int kSeconds = 60;

void BM_WritePart(benchmark::State& state) {
  const bool sync = state.range(0) == 1;
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("part-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(folder);
  const std::string video(18'000, 'v');
  const std::string audio(400, 'a');
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::string path = folder + "/part.flv";
    std::filesystem::remove(path);
    { std::ofstream touch(path); }
    Clock::time_point now{};
    livekeep::PartFile part(path, [&now] { return now; },
                            sync ? livekeep::PartFile::kSyncInterval : Clock::duration::max());
    part.write_file_header(true, true);
    for (int frame = 0; frame < kSeconds * 25; ++frame) {
      now += std::chrono::milliseconds(40);
      part.write_tag(livekeep::flv::TagType::video, frame * 40, video, frame % 50 == 0);
      part.write_tag(livekeep::flv::TagType::audio, frame * 40, audio, false);
      if (frame % 4 == 0) part.write_tag(livekeep::flv::TagType::audio, frame * 40 + 20, audio, false);
    }
    part.finish();
    bytes += part.bytes_kept();
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePart)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
