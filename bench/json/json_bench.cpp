// Parse a reply and read ten paths from it: JsonDocument beside
// nlohmann::json and RapidJSON, in bytes per second.
//
//   json_bench [--benchmark_filter=...]
//   LIVEKEEP_BENCH_DATA=/path/to/folder json_bench   (twitter.json, citm_catalog.json, canada.json)
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "json/json_document.h"

namespace {

// The file name goes into the benchmark name. The paths are the ten read after each parse.
struct Input {
  std::string name;
  std::string bytes;
  std::vector<std::string> paths;
};

// A path segment for the other two libraries: a key or an index.
using Segment = std::variant<std::string, size_t>;

// Dots and brackets end the pending key, and empty keys are dropped, so "statuses[10].text"
// becomes key statuses, index 10, key text. Numeric keys such as "areaNames.205705993" stay keys;
// only a bracketed number becomes an index.
std::vector<Segment> split(const std::string& path) {
  std::vector<Segment> segments;
  std::string name;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '.' || c == '[') {
      if (!name.empty()) segments.emplace_back(name);
      name.clear();
      if (c == '[') {
        const size_t close = path.find(']', i);
        segments.emplace_back(static_cast<size_t>(std::stoul(path.substr(i + 1, close - i - 1))));
        i = close;
      }
      continue;
    }
    name += c;
  }
  if (!name.empty()) segments.emplace_back(name);
  return segments;
}

// Reads the whole file in binary; an unopened stream gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// LIVEKEEP_BENCH_DATA replaces only the shared folder; room_info.json always comes from the
// own-data folder. A missing file is reported on stderr and left out, so no benchmarks are
// registered for it.
std::vector<Input> load_inputs() {
  const char* env = std::getenv("LIVEKEEP_BENCH_DATA");
  const std::filesystem::path shared = env ? env : LIVEKEEP_BENCH_SHARED_DATA;
  const std::filesystem::path own = LIVEKEEP_BENCH_OWN_DATA;
  const std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> files = {
      {own / "room_info.json",
       {"data.room.owner.nickname", "data.room.id_str",
        "data.room.stream_url.flv_pull_url.FULL_HD1", "data.room.stream_url.flv_pull_url.HD1",
        "data.room.user_count_str", "data.room.status", "data.room.create_time",
        "data.room.owner.avatar_thumb.url_list[0]", "data.room.stream_url.hls_pull_url_map.SD1",
        "status_code"}},
      {shared / "twitter.json",
       {"statuses[0].id_str", "statuses[0].user.screen_name", "statuses[10].text",
        "statuses[20].user.followers_count", "statuses[30].id", "statuses[50].created_at",
        "statuses[70].user.name", "statuses[99].retweet_count", "search_metadata.count",
        "search_metadata.max_id_str"}},
      {shared / "citm_catalog.json",
       {"areaNames.205705993", "events.138586341.name", "performances[0].id",
        "performances[100].start", "performances[200].venueCode", "seatCategoryNames.338937235",
        "subTopicNames.337184262", "topicNames.107888604", "venueNames.PLEYEL_PLEYEL",
        "audienceSubCategoryNames.337100890"}},
      {shared / "canada.json",
       {"type", "features[0].type", "features[0].properties.name", "features[0].geometry.type",
        "features[0].geometry.coordinates[0][0][0]", "features[0].geometry.coordinates[0][0][1]",
        "features[0].geometry.coordinates[10][5][0]", "features[0].geometry.coordinates[100][0][1]",
        "features[0].geometry.coordinates[479][0][0]",
        "features[0].geometry.coordinates[200][3][1]"}},
  };
  std::vector<Input> inputs;
  for (const auto& [path, paths] : files) {
    if (!std::filesystem::exists(path)) {
      std::cerr << "json_bench: " << path.string() << " not found, skipped\n";
      continue;
    }
    inputs.push_back({path.filename().string(), read_file(path), paths});
  }
  return inputs;
}

// A fresh document each iteration, so parsing, allocation and the ten lookups are all timed.
// DoNotOptimize keeps the looked-up texts from being discarded.
void bench_livekeep(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    livekeep::JsonDocument doc;
    doc.parse_utf8(input.bytes);
    for (const std::string& path : input.paths) benchmark::DoNotOptimize(doc.get_text(path));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}

// Returns empty on a type mismatch, a missing key, an index past the end, or a final node that is
// not a string, number or boolean. Numbers and booleans come back as their dump text, for example
// 42 gives "42" and true gives "true".
std::string nlohmann_text(const nlohmann::json& root, const std::vector<Segment>& segments) {
  const nlohmann::json* node = &root;
  for (const Segment& segment : segments) {
    if (const std::string* key = std::get_if<std::string>(&segment)) {
      if (!node->is_object()) return {};
      auto it = node->find(*key);
      if (it == node->end()) return {};
      node = &*it;
    } else {
      const size_t index = std::get<size_t>(segment);
      if (!node->is_array() || index >= node->size()) return {};
      node = &(*node)[index];
    }
  }
  if (node->is_string()) return node->get<std::string>();
  if (node->is_number() || node->is_boolean()) return node->dump();
  return {};
}

// Paths are split once outside the loop, so only parsing and walking are timed. With exceptions
// off, bad input gives a discarded value, which is neither object nor array, so every walk of it
// returns empty.
void bench_nlohmann(benchmark::State& state, const Input& input) {
  std::vector<std::vector<Segment>> paths;
  for (const std::string& path : input.paths) paths.push_back(split(path));
  for (auto _ : state) {
    const nlohmann::json root = nlohmann::json::parse(input.bytes, nullptr, false);
    for (const auto& segments : paths) benchmark::DoNotOptimize(nlohmann_text(root, segments));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}

// Int64 is tested before the general number case so integer ids print exactly. Other numbers go
// through to_string of a double, so 1.5 gives "1.500000", unlike nlohmann's dump.
std::string rapidjson_text(const rapidjson::Value& root, const std::vector<Segment>& segments) {
  const rapidjson::Value* node = &root;
  for (const Segment& segment : segments) {
    if (const std::string* key = std::get_if<std::string>(&segment)) {
      if (!node->IsObject()) return {};
      auto it = node->FindMember(rapidjson::StringRef(key->data(), key->size()));
      if (it == node->MemberEnd()) return {};
      node = &it->value;
    } else {
      const size_t index = std::get<size_t>(segment);
      if (!node->IsArray() || index >= node->Size()) return {};
      node = &(*node)[static_cast<rapidjson::SizeType>(index)];
    }
  }
  if (node->IsString()) return std::string(node->GetString(), node->GetStringLength());
  if (node->IsInt64()) return std::to_string(node->GetInt64());
  if (node->IsNumber()) return std::to_string(node->GetDouble());
  if (node->IsBool()) return node->GetBool() ? "true" : "false";
  return {};
}

void bench_rapidjson(benchmark::State& state, const Input& input) {
  std::vector<std::vector<Segment>> paths;
  for (const std::string& path : input.paths) paths.push_back(split(path));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(input.bytes.data(), input.bytes.size());
    for (const auto& segments : paths) benchmark::DoNotOptimize(rapidjson_text(doc, segments));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Input> inputs = load_inputs();
  for (const Input& input : inputs) {
    benchmark::RegisterBenchmark(("parse_read/livekeep/" + input.name).c_str(), bench_livekeep,
                                 input);
    benchmark::RegisterBenchmark(("parse_read/nlohmann/" + input.name).c_str(), bench_nlohmann,
                                 input);
    benchmark::RegisterBenchmark(("parse_read/rapidjson/" + input.name).c_str(), bench_rapidjson,
                                 input);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
