#include "recording/stream_joiner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace livekeep {
namespace {

// Tags held while a new connection finds its place: bounded, so a
// connection that never sends a keyframe cannot grow memory.
constexpr std::size_t kMaxHeldBytes = 16u * 1024 * 1024;
constexpr std::int64_t kMaxHoldMs = 10'000;
// How far apart two connections' own timestamps may lie and still be read as
// one timeline (the CDN's): the time between them plus this slack.
constexpr std::int64_t kTimelineSlackMs = 10'000;
constexpr std::size_t kMaxGapsKept = 1000;
constexpr std::int64_t kDefaultVideoStepMs = 40;
constexpr std::int64_t kDefaultAudioStepMs = 23;

bool is_audio_header(const flv::Tag& tag) {
  return tag.audio.codec == flv::AudioCodec::aac &&
         tag.audio.packet == flv::AudioPacket::sequence_start;
}

std::int64_t usual_step(const std::int64_t step, flv::TagType type) {
  if (step > 0) return step;
  return type == flv::TagType::video ? kDefaultVideoStepMs : kDefaultAudioStepMs;
}

}  // namespace

std::uint64_t keyframe_fingerprint(std::string_view data) {
  // Eight bytes a step in four lanes that do not wait for each other, so a
  // keyframe costs a fraction of a cycle a byte: every keyframe written is
  // fingerprinted, and they are the stream's largest tags.
  constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  auto word_at = [&data](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + at, sizeof word);
    return word;
  };
  auto round = [](std::uint64_t lane, std::uint64_t word) {
    return std::rotl(lane + word * kPrime2, 31) * kPrime1;
  };
  std::uint64_t lanes[4] = {kPrime1, kPrime2, ~kPrime1, ~kPrime2};
  std::size_t at = 0;
  for (; at + 32 <= data.size(); at += 32) {
    for (int i = 0; i < 4; ++i)
      lanes[i] = round(lanes[i], word_at(at + 8 * static_cast<std::size_t>(i)));
  }
  std::uint64_t hash = data.size();
  for (const std::uint64_t lane : lanes) hash = round(hash, lane);
  for (; at + 8 <= data.size(); at += 8) hash = round(hash, word_at(at));
  for (; at < data.size(); ++at) hash = round(hash, static_cast<unsigned char>(data[at]));
  // Every input bit reaches every output bit.
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  return hash;
}

void StreamJoiner::begin_connection(std::int64_t wall_ms) {
  ++connection_;
  connection_wall_ms_ = wall_ms;
  // The first connection defines the timeline; later ones must find their
  // place on it before anything of theirs is written.
  aligned_ = !video_.any && !audio_.any;
  held_.clear();
  held_bytes_ = 0;
  video_.seen_in_connection = false;
  audio_.seen_in_connection = false;
}

bool StreamJoiner::take(const flv::Tag& tag, std::int64_t wall_ms) {
  switch (tag.type) {
    case flv::TagType::script:
      // Kept for the start of the next part; never written mid-file.
      if (tag.on_metadata) metadata_.assign(tag.data);
      return true;
    case flv::TagType::video: {
      if (tag.video.sequence_header()) {
        has_video_ = true;
        if (video_header_ == tag.data) {
          ++repeated_headers_dropped_;
        } else {
          headers_changed_ = headers_changed_ || (part_open_ && !video_header_.empty());
          video_header_.assign(tag.data);
        }
        return true;
      }
      if (tag.video.packet == flv::VideoPacket::sequence_end || tag.end_of_sequence) return true;
      has_video_ = true;
      return take_media(tag.type, tag.timestamp, tag.data, tag.video.keyframe, wall_ms);
    }
    case flv::TagType::audio: {
      if (is_audio_header(tag)) {
        has_audio_ = true;
        if (audio_header_ == tag.data) {
          ++repeated_headers_dropped_;
          return true;
        }
        // Frames of the old configuration are in this part already: the new
        // one goes in before the next audio frame, so the rest of the part
        // decodes, and a new part starts at the next keyframe. A header not
        // yet written is simply replaced.
        const bool old_in_part = part_open_ && !audio_header_pending_ && !audio_header_.empty();
        headers_changed_ = headers_changed_ || old_in_part;
        audio_header_pending_ = part_open_;
        audio_header_.assign(tag.data);
        return true;
      }
      has_audio_ = true;
      return take_media(tag.type, tag.timestamp, tag.data, false, wall_ms);
    }
  }
  return true;
}

bool StreamJoiner::take_media(flv::TagType type, std::int32_t timestamp, std::string_view data,
                              bool keyframe, std::int64_t wall_ms) {
  if (aligned_) return write_media(type, timestamp, data, keyframe, wall_ms);
  held_.push_back({type, timestamp, std::string(data), keyframe, false});
  held_bytes_ += data.size();
  const bool anchor = (type == flv::TagType::video && keyframe) ||
                      (!has_video_ && type == flv::TagType::audio);
  if (anchor || held_bytes_ > kMaxHeldBytes || wall_ms - connection_wall_ms_ > kMaxHoldMs)
    return align_connection(wall_ms);
  return true;
}

bool StreamJoiner::align_connection(std::int64_t wall_ms) {
  aligned_ = true;
  // The anchor: the first keyframe held (or the first tag of an audio-only
  // stream, or of a connection that never sent a keyframe).
  const HeldTag* anchor = nullptr;
  for (const HeldTag& t : held_) {
    if (t.type == flv::TagType::video && t.keyframe) {
      anchor = &t;
      break;
    }
  }
  if (anchor == nullptr && !held_.empty()) anchor = &held_.front();
  if (anchor != nullptr) {
    Track& track = track_of(anchor->type);
    const Track& reference = track.any ? track : (video_.any ? video_ : audio_);
    const std::int64_t source = anchor->timestamp;
    const std::int64_t step = usual_step(reference.step, anchor->type);
    const std::uint64_t hash = keyframe_fingerprint(anchor->data);
    const auto known = std::find_if(fingerprints_.begin(), fingerprints_.end(),
                                    [hash](const Fingerprint& f) { return f.hash == hash; });
    std::int64_t offset = reference.offset;
    if (anchor->keyframe && known != fingerprints_.end()) {
      // The CDN replayed what was written: line it up and drop the repeat.
      offset = known->out - source;
    } else if (source > reference.last_src &&
               source - reference.last_src <=
                   wall_ms - last_write_wall_ms_ + kTimelineSlackMs) {
      // One timeline with a hole in it: time runs on across the hole.
      const std::int64_t hole = source - reference.last_src - step;
      offset = reference.last_out + step - source;
      if (hole > 0) note_gap(reference.last_out + step, hole, "reconnect");
    } else if (!anchor->keyframe && source <= reference.last_src &&
               reference.last_src - source <= kTimelineSlackMs) {
      // Without a keyframe to recognise (audio alone), the timestamps of
      // the same timeline tell the overlap.
    } else {
      // A keyframe we never wrote, from before ours, or far off: another
      // timeline. The hole is as long as the wait for it.
      offset = reference.last_out + step - source;
      note_gap(reference.last_out + step, std::max<std::int64_t>(0, wall_ms - last_write_wall_ms_),
               "reconnect");
    }
    video_.offset = offset;
    audio_.offset = offset;
  }
  std::deque<HeldTag> held = std::move(held_);
  held_.clear();
  held_bytes_ = 0;
  for (const HeldTag& t : held) {
    if (!write_media(t.type, t.timestamp, t.data, t.keyframe, wall_ms)) return false;
  }
  return true;
}

bool StreamJoiner::write_media(flv::TagType type, std::int64_t source, std::string_view data,
                               bool keyframe, std::int64_t wall_ms) {
  Track& track = track_of(type);
  const bool video = type == flv::TagType::video;
  // Frames before the recording's first keyframe cannot be decoded.
  if (video && !video_.any && !keyframe) return true;
  if (track.seen_in_connection) {
    const std::int64_t delta = source - track.last_src;
    if (delta < 0 || delta > kJumpLimitMs) {
      // Rebased where it happened, so this track's time runs on.
      const std::int64_t step = usual_step(track.step, type);
      track.offset = track.last_out + step - source;
      note_gap(track.last_out + step, delta < 0 ? delta : delta - step,
               delta < 0 ? "backward" : "jump");
    }
  } else if (track.any && source + track.offset <= track.last_out) {
    ++overlap_dropped_;  // already in the file
    return true;
  }
  const std::int64_t out = source + track.offset;

  const bool at_keyframe = video ? keyframe : !has_video_;
  if (!part_open_) {
    if (!open_part(PartReason::first, out)) return false;
  } else if (headers_changed_ && at_keyframe) {
    if (!open_part(PartReason::headers_changed, out)) return false;
  } else if (should_split(out, at_keyframe)) {
    if (!open_part(PartReason::split, out)) return false;
  }
  const std::int64_t part_time = std::max<std::int64_t>(0, out - part_start_);
  if (!video && audio_header_pending_) {
    if (!out_.write_tag(flv::TagType::audio, static_cast<std::int32_t>(part_time), audio_header_,
                        false))
      return false;
    part_bytes_ += flv::kTagHeaderSize + audio_header_.size() + flv::kPreviousTagSizeField;
    audio_header_pending_ = false;
  }
  if (!out_.write_tag(type, static_cast<std::int32_t>(part_time), data, keyframe)) return false;
  part_bytes_ += flv::kTagHeaderSize + data.size() + flv::kPreviousTagSizeField;
  part_last_out_ = std::max(part_last_out_, out);

  if (track.seen_in_connection) {
    const std::int64_t delta = source - track.last_src;
    if (delta > 0 && delta <= kJumpLimitMs) track.step = delta;
  }
  track.any = true;
  track.seen_in_connection = true;
  track.last_src = source;
  track.last_out = out;
  last_write_wall_ms_ = wall_ms;
  if (video && keyframe) {
    remember_keyframe(data, out);
    last_keyframe_wall_ms_ = wall_ms;
  }
  return true;
}

bool StreamJoiner::should_split(std::int64_t out, bool at_keyframe) const {
  if (!at_keyframe) return false;
  if (limits_.milliseconds > 0 && out - part_start_ >= limits_.milliseconds) return true;
  return limits_.bytes > 0 && part_bytes_ >= limits_.bytes;
}

bool StreamJoiner::open_part(PartReason why, std::int64_t first_out) {
  if (!out_.start_part(why)) return false;
  part_open_ = true;
  part_start_ = first_out;
  part_last_out_ = first_out;
  part_bytes_ = flv::kFileHeaderSize + flv::kPreviousTagSizeField;
  part_gaps_.clear();
  headers_changed_ = false;
  const bool audio = has_audio_ || !audio_header_.empty();
  const bool video = has_video_ || !video_header_.empty();
  if (!out_.write_file_header(audio, video)) return false;
  // At a switch the new audio header may trail the video keyframe that
  // opens the part: it is written before the part's first audio frame, so
  // the part never starts with a configuration its frames do not use.
  audio_header_pending_ = why == PartReason::headers_changed && !audio_header_.empty();
  for (const auto& [type, data] :
       {std::pair{flv::TagType::script, &metadata_}, std::pair{flv::TagType::video, &video_header_},
        std::pair{flv::TagType::audio, &audio_header_}}) {
    if (data->empty()) continue;
    if (type == flv::TagType::audio && audio_header_pending_) continue;
    if (!out_.write_tag(type, 0, *data, false)) return false;
    part_bytes_ += flv::kTagHeaderSize + data->size() + flv::kPreviousTagSizeField;
  }
  return true;
}

void StreamJoiner::note_gap(std::int64_t at_out, std::int64_t length, const char* cause) {
  if (part_gaps_.size() >= kMaxGapsKept) return;
  part_gaps_.push_back({std::max<std::int64_t>(0, at_out - part_start_), length, cause});
}

void StreamJoiner::remember_keyframe(std::string_view data, std::int64_t out) {
  fingerprints_.push_back({keyframe_fingerprint(data), out});
  if (fingerprints_.size() > kKeptFingerprints) fingerprints_.pop_front();
}

std::vector<MediaGap> StreamJoiner::take_part_gaps() {
  return std::exchange(part_gaps_, {});
}

std::int64_t StreamJoiner::part_media_ms() const {
  return part_open_ ? part_last_out_ - part_start_ : 0;
}

std::int64_t StreamJoiner::timeline_ms() const {
  return std::max(video_.any ? video_.last_out : 0, audio_.any ? audio_.last_out : 0);
}

}  // namespace livekeep
