#include "flv/flv_reader.h"

#include <algorithm>
#include <cstring>

namespace livekeep::flv {
namespace {

// Enough of a frame's data to tell what it is: the enhanced form's first
// byte, FourCC and composition time.
constexpr std::uint32_t kFrameHeadSize = 8;
// A buffer grown by one huge tag is given back rather than kept for the
// ordinary ones.
constexpr std::size_t kKeptBufferCapacity = 1024 * 1024;
constexpr std::string_view kSignature = "FLV";

std::uint32_t big_endian(const char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

bool is_tag_type(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(TagType::audio) ||
         type == static_cast<std::uint8_t>(TagType::video) ||
         type == static_cast<std::uint8_t>(TagType::script);
}

std::uint64_t whole_tag_size(std::uint32_t data_size) {
  return std::uint64_t{kTagHeaderSize} + data_size + kPreviousTagSizeField;
}

}  // namespace

FlvReader::FlvReader(TagCallback on_tag, ReaderOptions options)
    : on_tag_(std::move(on_tag)), options_(options) {}

bool FlvReader::feed(std::string_view bytes) {
  bytes_fed_ += bytes.size();
  while (!bytes.empty() && reading()) {
    if (state_ == ReaderState::reading_header) {
      read_file_header(bytes);
      continue;
    }
    if (pending_.empty() && split_ == Split::header) read_whole_tags(bytes);
    if (!bytes.empty() && reading()) read_split_tag(bytes);
  }
  return reading();
}

std::size_t FlvReader::take_whole_tags(std::string_view bytes) {
  if (!at_tag_boundary()) return 0;
  const std::size_t offered = bytes.size();
  read_whole_tags(bytes);
  const std::size_t taken = offered - bytes.size();
  bytes_fed_ += taken;
  return taken;
}

bool FlvReader::at_tag_boundary() const {
  return state_ == ReaderState::reading_tags && split_ == Split::header && pending_.empty();
}

std::string_view FlvReader::feed_to_tag_boundary(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t step = std::min(bytes.size(), bytes_to_tag_boundary());
    if (step == 0) break;
    feed(bytes.substr(0, step));
    bytes.remove_prefix(step);
  }
  return bytes;
}

std::size_t FlvReader::bytes_to_tag_boundary() const {
  if (state_ != ReaderState::reading_tags || at_tag_boundary()) return 0;
  switch (split_) {
    case Split::header:
      return kTagHeaderSize - pending_.size();
    case Split::body:
      return pending_target_ - gathered_size();
    case Split::skip:
      return skip_left_ + kPreviousTagSizeField;
    case Split::trailer:
      return kPreviousTagSizeField - trailer_size_;
  }
  return 0;
}

bool FlvReader::reading() const {
  return state_ == ReaderState::reading_header || state_ == ReaderState::reading_tags;
}

// The 9 header bytes byte by byte (there are only 13 in a well-formed
// stream), whatever the data offset says lies between them and the first
// PreviousTagSize passed over at once, then that size field.
void FlvReader::read_file_header(std::string_view& bytes) {
  while (!bytes.empty() && state_ == ReaderState::reading_header) {
    if (position_ >= kFileHeaderSize && position_ < data_offset_) {
      const std::size_t step = std::min<std::uint64_t>(data_offset_ - position_, bytes.size());
      bytes.remove_prefix(step);
      position_ += step;
      continue;
    }
    const char byte = bytes.front();
    bytes.remove_prefix(1);
    const std::uint64_t at = position_++;
    if (at < kFileHeaderSize) {
      if (at < kSignature.size() && byte != kSignature[at]) {
        state_ = ReaderState::not_flv;
        return;
      }
      file_header_[at] = byte;
      if (at + 1 == kFileHeaderSize) take_file_header_fields();
      continue;
    }
    file_header_[kFileHeaderSize + (at - data_offset_)] = byte;
    if (at + 1 == std::uint64_t{data_offset_} + kPreviousTagSizeField) finish_file_header();
  }
}

void FlvReader::take_file_header_fields() {
  data_offset_ = big_endian(file_header_.data() + 5, 4);
  if (data_offset_ < kFileHeaderSize) mark_damaged(0);
}

void FlvReader::finish_file_header() {
  FileHeader header;
  header.version = static_cast<std::uint8_t>(file_header_[3]);
  header.has_audio = (file_header_[4] & 0x04) != 0;
  header.has_video = (file_header_[4] & 0x01) != 0;
  header.data_offset = data_offset_;
  header.first_previous_tag_size = big_endian(file_header_.data() + kFileHeaderSize, 4);
  header_ = header;
  whole_end_ = position_;
  state_ = ReaderState::reading_tags;
}

// The type and the data size are judged as soon as they have arrived, so a
// zero-filled or garbage tail shows as damage even when it is short.
bool FlvReader::tag_header_prefix_is_sound(const char* header, std::size_t available) const {
  if (available >= 1 && !is_tag_type(static_cast<std::uint8_t>(header[0]))) return false;
  if (available >= 4 && big_endian(header + 1, 3) > options_.max_tag_data_size) return false;
  return true;
}

// Tags that lie wholly inside the fed bytes are taken where they are.
void FlvReader::read_whole_tags(std::string_view& bytes) {
  while (bytes.size() >= kTagHeaderSize) {
    if (!tag_header_prefix_is_sound(bytes.data(), kTagHeaderSize)) {
      mark_damaged(position_);
      return;
    }
    const std::uint32_t data_size = big_endian(bytes.data() + 1, 3);
    const std::uint64_t size = whole_tag_size(data_size);
    if (bytes.size() < size) return;
    const std::uint32_t previous_tag_size =
        big_endian(bytes.data() + size - kPreviousTagSizeField, 4);
    if (previous_tag_size != kTagHeaderSize + data_size) {
      mark_damaged(position_);
      return;
    }
    const std::uint64_t offset = position_;
    const std::string_view tag = bytes.substr(0, size);
    position_ += size;
    bytes.remove_prefix(size);
    // The next tag's header and first data bytes are on their way while
    // this one is handed on: a batch of tags read long after they arrived
    // would otherwise wait for memory at every header.
    if (!bytes.empty()) __builtin_prefetch(bytes.data());
    take_tag(offset, tag, data_size, true);
  }
}

// A tag split across feeds: its header, then its body (whole, or only a
// frame's head followed by the rest passed over), then its PreviousTagSize.
void FlvReader::read_split_tag(std::string_view& bytes) {
  if (pending_.empty()) pending_offset_ = position_;
  switch (split_) {
    case Split::header:
      gather(bytes, kTagHeaderSize);
      if (!tag_header_prefix_is_sound(pending_.data(), pending_.size())) {
        mark_damaged(pending_offset_);
      } else if (pending_.size() == kTagHeaderSize) {
        start_split_body();
      }
      return;
    case Split::body: {
      const std::string_view piece = bytes;
      gather(bytes, pending_target_);
      if (gathered_size() == pending_target_)
        finish_split_body(piece.substr(0, piece.size() - bytes.size()));
      return;
    }
    case Split::skip: {
      const std::size_t step = std::min<std::size_t>(skip_left_, bytes.size());
      bytes.remove_prefix(step);
      position_ += step;
      skip_left_ -= static_cast<std::uint32_t>(step);
      if (skip_left_ == 0) split_ = Split::trailer;
      return;
    }
    case Split::trailer: {
      const std::size_t step =
          std::min<std::size_t>(kPreviousTagSizeField - trailer_size_, bytes.size());
      std::copy_n(bytes.data(), step, trailer_.data() + trailer_size_);
      bytes.remove_prefix(step);
      position_ += step;
      trailer_size_ += static_cast<std::uint32_t>(step);
      if (trailer_size_ == kPreviousTagSizeField) {
        finish_split_tag(big_endian(trailer_.data(), 4), false);
      }
      return;
    }
  }
}

void FlvReader::gather(std::string_view& bytes, std::size_t size) {
  const std::size_t step = std::min(size - gathered_size(), bytes.size());
  if (room_ != nullptr) {
    std::memcpy(room_ + room_used_, bytes.data(), step);
    room_used_ += step;
  } else {
    pending_.append(bytes.data(), step);
  }
  bytes.remove_prefix(step);
  position_ += step;
}

std::string_view FlvReader::gathered() const {
  return room_ != nullptr ? std::string_view(room_, room_used_) : std::string_view(pending_);
}

// The header gathered so far goes first into the room, the rest follows it
// there.
void FlvReader::gather_in_room(std::uint64_t size) {
  if (options_.room == nullptr) return;
  const std::span<char> room = options_.room->room_for(static_cast<std::size_t>(size));
  if (room.size() < size) return;
  std::memcpy(room.data(), pending_.data(), pending_.size());
  room_ = room.data();
  room_used_ = pending_.size();
}

void FlvReader::start_split_body() {
  pending_data_size_ = big_endian(pending_.data() + 1, 3);
  split_ = Split::body;
  const bool script =
      static_cast<std::uint8_t>(pending_[0]) == static_cast<std::uint8_t>(TagType::script);
  if (options_.buffering == Buffering::whole_tags || script) {
    pending_target_ = whole_tag_size(pending_data_size_);
    gather_in_room(pending_target_);
    return;
  }
  pending_target_ = pending_data_size_ <= kFrameHeadSize ? whole_tag_size(pending_data_size_)
                                                         : kTagHeaderSize + kFrameHeadSize;
}

// `last_piece`: the fed bytes the gathering ended with.
void FlvReader::finish_split_body(std::string_view last_piece) {
  const std::uint64_t whole_size = whole_tag_size(pending_data_size_);
  if (pending_target_ == whole_size) {
    // The size field is read where it was fed, not from the copy just made:
    // reading back bytes a large copy has only just written stalls until
    // they have left the processor's store buffer.
    const char* size_field = last_piece.size() >= kPreviousTagSizeField
                                 ? last_piece.data() + last_piece.size() - kPreviousTagSizeField
                                 : gathered().data() + whole_size - kPreviousTagSizeField;
    finish_split_tag(big_endian(size_field, 4), true);
    return;
  }
  // A frame's head has arrived: what a new file part must start with is
  // still gathered whole, anything else is passed over.
  if (frame_head_needs_whole_tag()) {
    pending_target_ = whole_size;
    return;
  }
  skip_left_ = pending_data_size_ - static_cast<std::uint32_t>(pending_.size() - kTagHeaderSize);
  trailer_size_ = 0;
  split_ = skip_left_ > 0 ? Split::skip : Split::trailer;
}

bool FlvReader::frame_head_needs_whole_tag() const {
  const std::string_view head = std::string_view(pending_).substr(kTagHeaderSize);
  if (static_cast<std::uint8_t>(pending_[0]) == static_cast<std::uint8_t>(TagType::video)) {
    const VideoInfo video = describe_video(head);
    return video.sequence_header() || video.packet == VideoPacket::sequence_end;
  }
  return describe_audio(head).packet == AudioPacket::sequence_start;
}

void FlvReader::finish_split_tag(std::uint32_t previous_tag_size, bool whole) {
  if (previous_tag_size != kTagHeaderSize + pending_data_size_) {
    mark_damaged(pending_offset_);
    return;
  }
  take_tag(pending_offset_, gathered(), pending_data_size_, whole);
  release_split_tag();
}

void FlvReader::release_split_tag() {
  split_ = Split::header;
  room_ = nullptr;
  room_used_ = 0;
  if (pending_.capacity() > kKeptBufferCapacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
}

void FlvReader::take_tag(std::uint64_t offset, std::string_view bytes, std::uint32_t data_size,
                         bool whole) {
  Tag tag;
  tag.offset = offset;
  tag.type = static_cast<TagType>(bytes[0]);
  tag.data_size = data_size;
  tag.timestamp = static_cast<std::int32_t>(big_endian(bytes.data() + 4, 3) |
                                            big_endian(bytes.data() + 7, 1) << 24);
  tag.bytes = bytes;
  tag.data = bytes.substr(kTagHeaderSize, data_size);
  tag.whole = whole;
  whole_end_ = offset + whole_tag_size(data_size);
  switch (tag.type) {
    case TagType::video:
      take_video(tag);
      break;
    case TagType::audio:
      take_audio(tag);
      break;
    case TagType::script:
      take_script(tag);
      break;
  }
  if (on_tag_) on_tag_(tag);
}

void FlvReader::take_video(Tag& tag) {
  tag.video = describe_video(tag.data);
  if (tag.video.codec != VideoCodec::none) video_codec_ = tag.video.codec;
  if (tag.video.sequence_header()) note_sequence_header(tag, video_sequence_header_);
  tag.end_of_sequence = tag.video.packet == VideoPacket::sequence_end;
  if (tag.video.keyframe) ++video_stats_.keyframes;
  count_tag(video_stats_, tag);
}

void FlvReader::take_audio(Tag& tag) {
  tag.audio = describe_audio(tag.data);
  if (tag.audio.codec != AudioCodec::none) audio_codec_ = tag.audio.codec;
  if (tag.audio.packet == AudioPacket::sequence_start) {
    note_sequence_header(tag, audio_sequence_header_);
  }
  tag.end_of_sequence = tag.audio.packet == AudioPacket::sequence_end;
  count_tag(audio_stats_, tag);
}

void FlvReader::take_script(Tag& tag) {
  std::optional<MetaData> meta = decode_on_metadata(tag.data, tag.offset + kTagHeaderSize);
  if (!meta) return;
  meta->tag_offset = tag.offset;
  metadata_ = std::move(meta);
  metadata_tag_.assign(tag.bytes);
  tag.on_metadata = true;
}

// Sequence headers are always whole: they are gathered even when frames
// are not.
void FlvReader::note_sequence_header(Tag& tag, std::string& kept) {
  if (kept.empty()) {
    tag.sequence_header = SequenceHeader::first;
  } else {
    const std::string_view kept_data = std::string_view(kept).substr(
        kTagHeaderSize, kept.size() - kTagHeaderSize - kPreviousTagSizeField);
    tag.sequence_header =
        kept_data == tag.data ? SequenceHeader::repeated : SequenceHeader::changed;
  }
  kept.assign(tag.bytes);
}

void FlvReader::count_tag(TrackStats& stats, const Tag& tag) {
  if (stats.tags == 0) {
    stats.first_timestamp = tag.timestamp;
  } else {
    const std::int64_t step = std::int64_t{tag.timestamp} - stats.last_timestamp;
    stats.largest_forward_step = std::max(stats.largest_forward_step, step);
    if (step < 0) {
      ++stats.backward_step_count;
      if (stats.backward_steps.size() < kKeptBackwardSteps) {
        stats.backward_steps.push_back({tag.offset, stats.last_timestamp, tag.timestamp});
      }
    }
  }
  stats.last_timestamp = tag.timestamp;
  ++stats.tags;
  stats.bytes += whole_tag_size(tag.data_size);
}

void FlvReader::mark_damaged(std::uint64_t offset) {
  state_ = ReaderState::damaged;
  damage_offset_ = offset;
  room_ = nullptr;
  std::string().swap(pending_);
}

}  // namespace livekeep::flv
