// Fuzz target: arbitrary bytes through the FLV reader, fed whole and in
// pieces, gathering whole tags and frame heads only. The first input byte
// seeds the piece sizes; the rest is the stream. The three readings must
// agree, and every reported tag must be the stream's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flv/flv_reader.h"

namespace {

using namespace livekeep::flv;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  std::uint64_t offset;
  TagType type;
  std::uint32_t data_size;
  std::int32_t timestamp;
  VideoInfo video;
  AudioInfo audio;
  SequenceHeader sequence_header;
  bool end_of_sequence;
  bool on_metadata;
  bool operator==(const Seen&) const = default;
};

struct Reading {
  std::vector<Seen> tags;
  ReaderState state;
  std::optional<FileHeader> header;
  std::uint64_t whole_end;
  std::optional<std::uint64_t> damage_offset;
  TrackStats video_stats;
  TrackStats audio_stats;
  std::optional<MetaData> metadata;
  std::string video_sequence_header;
  std::string audio_sequence_header;
  std::string metadata_tag;
  bool operator==(const Reading&) const = default;
};

// How the pieces reach the reader: each fed as it comes, or (as a recorder
// that keeps the bytes itself does) gathered by the consumer and their whole
// tags taken there every few pieces, the rest fed.
enum class Pieces { fed, batched };

Reading read(std::string_view stream, std::uint8_t seed, Buffering buffering,
             Pieces pieces = Pieces::fed) {
  Reading reading;
  std::uint32_t random = seed;
  FlvReader reader(
      [&](const Tag& tag) {
        check(tag.offset + tag.bytes.size() <= stream.size());
        if (tag.whole) {
          check(tag.bytes == stream.substr(tag.offset, tag.bytes.size()));
          check(tag.bytes.size() == 11u + tag.data_size + 4u);
        } else {
          check(tag.bytes == stream.substr(tag.offset, tag.bytes.size()));
          check(tag.bytes.size() < 11u + tag.data_size);
        }
        reading.tags.push_back({tag.offset, tag.type, tag.data_size, tag.timestamp, tag.video,
                                tag.audio, tag.sequence_header, tag.end_of_sequence,
                                tag.on_metadata});
      },
      ReaderOptions{.buffering = buffering, .max_tag_data_size = 1 << 16});
  auto feed_copy = [&reader](std::string_view bytes) {
    const std::string copy(bytes);  // freed after the feed
    reader.feed(copy);
  };
  std::string kept;
  bool batching = false;
  int count = 0;
  auto take_kept = [&] {
    kept.erase(0, reader.take_whole_tags(kept));
    if (reader.state() == ReaderState::reading_tags) return;
    feed_copy(kept);
    kept.clear();
    batching = false;
  };
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t piece = stream.size();
    if (seed != 0) {
      random = random * 1103515245u + 12345u;
      piece = 1 + (random >> 16) % (seed * 4u);
    }
    piece = std::min(piece, stream.size() - at);
    std::string_view rest = stream.substr(at, piece);
    at += piece;
    if (pieces == Pieces::fed) {
      feed_copy(rest);
      continue;
    }
    if (!batching) {
      const std::string copy(rest);  // freed after the feed
      rest = rest.substr(rest.size() - reader.feed_to_tag_boundary(copy).size());
    }
    batching = batching || reader.at_tag_boundary();
    if (!batching) {
      feed_copy(rest);
      continue;
    }
    kept += rest;
    if (++count % 3 == 0) take_kept();
  }
  if (batching) take_kept();
  feed_copy(kept);
  check(reader.bytes_fed() == stream.size());
  check(reader.whole_end() <= stream.size());
  reading.state = reader.state();
  reading.header = reader.header();
  reading.whole_end = reader.whole_end();
  reading.damage_offset = reader.damage_offset();
  reading.video_stats = reader.video_stats();
  reading.audio_stats = reader.audio_stats();
  reading.metadata = reader.metadata();
  reading.video_sequence_header = reader.video_sequence_header_tag();
  reading.audio_sequence_header = reader.audio_sequence_header_tag();
  reading.metadata_tag = reader.metadata_tag();
  return reading;
}

// NaN members would make equal readings compare unequal.
bool has_nan(const std::optional<MetaData>& meta) {
  if (!meta) return false;
  for (const MetaMember& member : meta->members) {
    if (const double* number = std::get_if<double>(&member.value); number && *number != *number) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Reading whole = read(stream, 0, Buffering::whole_tags);
  const Reading pieces = read(stream, seed, Buffering::whole_tags);
  const Reading heads = read(stream, seed, Buffering::frame_heads);
  const Reading batched = read(stream, seed, Buffering::whole_tags, Pieces::batched);
  if (!has_nan(whole.metadata)) {
    check(whole == pieces);
    check(whole == heads);
    check(whole == batched);
  }
  if (whole.state == ReaderState::damaged) check(whole.damage_offset == whole.whole_end);
  (void)decode_on_metadata(stream, 0);
  (void)describe_video(stream);
  (void)describe_audio(stream);
  return 0;
}
