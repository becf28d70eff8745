// Small pieces the benchmark programs share: sizes from the environment,
// CPU seconds, generated streamers, temporary folders, log tails and the
// measurement loop.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "stand_in_platform/scenario.h"

namespace livekeep::bench {

// A positive whole number from the environment, else `fallback`: runs are
// shrunk this way while a benchmark is being developed.
inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

inline double cpu_seconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

inline std::string numbered(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%03d", prefix, i);
  return text;
}

// 19-digit ids, as the platform's are.
inline std::string uid_of(int i) {
  return std::to_string(7'300'000'000'000'000'000ull + static_cast<unsigned>(i));
}
inline std::string room_of(int i) {
  return std::to_string(7'400'000'000'000'000'000ull + static_cast<unsigned>(i));
}
inline std::string account_of(int i) {
  return numbered("acct", i);
}

// Streamer i of a generated cast, without streams; the ids are uid_of(i)
// and room_of(i), the account account_of(i).
inline stand_in::ScenarioStreamer generated_streamer(int i, std::string nickname, bool live) {
  stand_in::ScenarioStreamer s;
  s.sec_uid = "sec-bench-" + std::to_string(i);
  s.uid = uid_of(i);
  s.unique_id = account_of(i);
  s.short_id = std::to_string(100'000 + i);
  s.nickname = std::move(nickname);
  s.title = "bench";
  s.live = live;
  s.room_id = room_of(i);
  s.user_count = 100;
  s.create_time = 1'709'643'600;
  return s;
}

// A folder below the temporary directory, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(error);
    std::string pattern = (parent / (std::string(name) + "-XXXXXX")).string();
    if (!error && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The end of a log, for an error message.
inline std::string tail_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

// Runs a measurement once per iteration: `measure(error)` gives the figures
// or nothing with the reason in `error`, and `report(figures)` puts them into
// the state's counters. A failed measurement ends the benchmark as skipped.
template <typename Measure, typename Report>
void run_measurement(benchmark::State& state, Measure measure, Report report) {
  for (auto _ : state) {
    std::string error;
    const auto figures = measure(error);
    if (!figures) {
      state.SkipWithError(error.c_str());
      break;
    }
    report(*figures);
  }
}

}  // namespace livekeep::bench
