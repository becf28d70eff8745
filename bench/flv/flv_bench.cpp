// How much reading a live stream costs beside copying it: a synthetic
// 4 Mbit/s-like stream (25 video tags a second of about 20 KB, a keyframe
// every 2 s, 43 AAC tags a second) fed in 16 KiB chunks, as the network
// hands a recorder its bytes. Figures are bytes per second.
//
//   flv_bench [--benchmark_filter=...]
//   LIVEKEEP_BENCH_SECONDS=60 flv_bench   (stream length, default 20)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flv/flv_reader.h"

namespace {

using livekeep::flv::Buffering;
using livekeep::flv::FlvReader;
using livekeep::flv::ReaderOptions;
using livekeep::flv::Tag;

constexpr std::size_t kChunkSize = 16 * 1024;
constexpr int kVideoTagsPerSecond = 25;
constexpr int kAudioTagsPerSecond = 43;
constexpr std::size_t kVideoTagSize = 20'000;
constexpr std::size_t kKeyframeSize = 80'000;
constexpr std::size_t kAudioTagSize = 370;

void put_be(std::string& out, std::uint32_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void append_tag(std::string& out, char type, std::uint32_t timestamp, const std::string& data) {
  out.push_back(type);
  put_be(out, static_cast<std::uint32_t>(data.size()), 3);
  put_be(out, timestamp & 0xFFFFFF, 3);
  out.push_back(static_cast<char>(timestamp >> 24));
  put_be(out, 0, 3);
  out += data;
  put_be(out, static_cast<std::uint32_t>(11 + data.size()), 4);
}

std::string filler(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

std::string video_data(bool keyframe, std::size_t size, std::uint32_t seed) {
  std::string data = keyframe ? "\x17\x01" : "\x27\x01";
  data.append(3, '\0');
  return data + filler(size - data.size(), seed);
}

std::string metadata_data() {
  std::string data = "\x02";
  put_be(data, 10, 2);
  data += "onMetaData";
  data += '\x08';
  put_be(data, 2, 4);
  for (const char* key : {"duration", "filesize"}) {
    put_be(data, static_cast<std::uint32_t>(std::strlen(key)), 2);
    data += key;
    data.append(9, '\0');
  }
  data.append("\x00\x00\x09", 3);
  return data;
}

std::string synthetic_stream(int seconds) {
  std::string out = livekeep::flv::flv_file_header(true, true);
  append_tag(out, 18, 0, metadata_data());
  append_tag(out, 9, 0, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1F", 9));
  append_tag(out, 8, 0, std::string("\xAF\x00\x12\x10", 4));
  const int video_tags = seconds * kVideoTagsPerSecond;
  const int audio_tags = seconds * kAudioTagsPerSecond;
  const std::string audio_body = filler(kAudioTagSize - 2, 7);
  int video = 0;
  int audio = 0;
  while (video < video_tags || audio < audio_tags) {
    const std::uint32_t video_ms = 1000u * video / kVideoTagsPerSecond;
    const std::uint32_t audio_ms = 1000u * audio / kAudioTagsPerSecond;
    if (video < video_tags && (audio >= audio_tags || video_ms <= audio_ms)) {
      const bool keyframe = video % (2 * kVideoTagsPerSecond) == 0;
      // Inter frames vary around their mean so tags fall across chunks at
      // every offset.
      const std::size_t size =
          keyframe ? kKeyframeSize : kVideoTagSize - 4000 + (video * 331) % 8000;
      append_tag(out, 9, video_ms, video_data(keyframe, size, static_cast<std::uint32_t>(video)));
      ++video;
    } else {
      append_tag(out, 8, audio_ms, "\xAF\x01" + audio_body);
      ++audio;
    }
  }
  return out;
}

const std::string& stream() {
  static const std::string bytes = [] {
    const char* text = std::getenv("LIVEKEEP_BENCH_SECONDS");
    const int seconds = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 20;
    return synthetic_stream(seconds);
  }();
  return bytes;
}

template <typename Consume>
void feed_in_chunks(benchmark::State& state, Consume consume) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSize) {
      consume(std::string_view(bytes).substr(at, kChunkSize));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Bytes arriving: each chunk copied into a receive buffer.
void BM_PlainCopy(benchmark::State& state) {
  std::vector<char> out(kChunkSize);
  feed_in_chunks(state, [&](std::string_view chunk) {
    std::memcpy(out.data(), chunk.data(), chunk.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_PlainCopy);

void read_stream(benchmark::State& state, Buffering buffering, bool also_copy) {
  std::uint64_t tags = 0;
  std::vector<char> out(kChunkSize);
  const std::string& bytes = stream();
  for (auto _ : state) {
    FlvReader reader([&](const Tag&) { ++tags; }, ReaderOptions{.buffering = buffering});
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSize) {
      const std::string_view chunk = std::string_view(bytes).substr(at, kChunkSize);
      if (!also_copy) {
        reader.feed(chunk);
        continue;
      }
      // The reader takes the bytes where the network left them, just
      // written and so still in the cache.
      std::memcpy(out.data(), chunk.data(), chunk.size());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      reader.feed(std::string_view(out.data(), chunk.size()));
    }
    if (reader.whole_end() != bytes.size()) {
      state.SkipWithError("the reader did not take the whole stream");
      break;
    }
  }
  // Tags a second, to set beside what 50 streams of 68 tags a second need.
  state.counters["tags"] =
      benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ReaderWholeTags(benchmark::State& state) {
  read_stream(state, Buffering::whole_tags, false);
}
BENCHMARK(BM_ReaderWholeTags);

void BM_ReaderFrameHeads(benchmark::State& state) {
  read_stream(state, Buffering::frame_heads, false);
}
BENCHMARK(BM_ReaderFrameHeads);

// The copy with the reader after it: what reading adds to bytes arriving.
void BM_CopyAndReadWholeTags(benchmark::State& state) {
  read_stream(state, Buffering::whole_tags, true);
}
BENCHMARK(BM_CopyAndReadWholeTags);

void BM_CopyAndReadFrameHeads(benchmark::State& state) {
  read_stream(state, Buffering::frame_heads, true);
}
BENCHMARK(BM_CopyAndReadFrameHeads);

}  // namespace

BENCHMARK_MAIN();
