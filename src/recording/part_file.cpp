#include "recording/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "text/encoding.h"

namespace livekeep {
namespace {

// Large writes keep the system-call count low on streams that run for hours;
// the buffer stays small because fifty recordings at once each hold one.
constexpr std::size_t kBufferSize = 256 * 1024;
// Data at least this large skips the buffer once it is empty.
constexpr std::size_t kDirectWriteSize = 16 * 1024;
constexpr std::size_t kMaxStepsKept = 64;

void put_be(char* out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) *out++ = static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string video_codec_name(flv::VideoCodec codec) {
  switch (codec) {
    case flv::VideoCodec::avc:
      return "avc";
    case flv::VideoCodec::hevc:
      return "hevc";
    case flv::VideoCodec::other:
      return "other";
    case flv::VideoCodec::none:
      break;
  }
  return {};
}

std::string audio_codec_name(flv::AudioCodec codec) {
  switch (codec) {
    case flv::AudioCodec::aac:
      return "aac";
    case flv::AudioCodec::other:
      return "other";
    case flv::AudioCodec::none:
      break;
  }
  return {};
}

TrackHealth track_health(const flv::TrackStats& stats, std::string codec) {
  TrackHealth track;
  track.codec = std::move(codec);
  track.tags = stats.tags;
  track.keyframes = stats.keyframes;
  if (stats.tags > 0) {
    track.first_ms = stats.first_timestamp;
    track.last_ms = stats.last_timestamp;
  }
  track.largest_forward_step_ms = stats.largest_forward_step;
  track.backward_step_count = stats.backward_step_count;
  for (const flv::TimestampStep& step : stats.backward_steps)
    track.backward_steps.push_back({step.from, step.to});
  return track;
}

PartFile::PartFile(std::string path, std::function<Clock::time_point()> clock,
                   Clock::duration sync_interval)
    : PartFile(std::move(path), Buffer{}, std::move(clock), sync_interval) {}

PartFile::PartFile(std::string path, Buffer buffer, std::function<Clock::time_point()> clock,
                   Clock::duration sync_interval)
    : path_(gbk_to_utf8(path)),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }),
      buffer_(std::move(buffer.bytes)),
      sync_interval_(sync_interval) {
  if (buffer_ != nullptr) {
    room_at_ = buffer.room_at;
    room_size_ = buffer.room_size;
    area_ = buffer.area;
  } else {
    buffer_.reset(new (std::nothrow) char[kBufferSize]);
  }
  if (buffer_ == nullptr) {
    error_ = ENOMEM;
    return;
  }
  begin_ = end_ = window_restart();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
  last_flush_ = last_sync_ = clock_();
}

PartFile::~PartFile() {
  if (!finished_) finish();
}

bool PartFile::fail(int error) {
  if (!failed_) {
    failed_ = true;
    error_ = error != 0 ? error : EIO;
  }
  return false;
}

bool PartFile::write_file_header(bool audio, bool video) {
  const std::string header = flv::flv_file_header(audio, video);
  if (!append(header)) return false;
  ended_ += header.size();
  return true;
}

bool PartFile::write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data,
                         bool keyframe) {
  if (type == flv::TagType::script && !duration_at_ && !filesize_at_) {
    // Where this tag's data will lie in the file, for the numbers at finish.
    const std::uint64_t data_at = ended_ + flv::kTagHeaderSize;
    if (const auto meta = flv::decode_on_metadata(data, data_at)) {
      duration_at_ = meta->number_offset("duration");
      filesize_at_ = meta->number_offset("filesize");
    }
  }
  char header[flv::kTagHeaderSize];
  const auto ts = static_cast<std::uint32_t>(timestamp);
  header[0] = static_cast<char>(type);
  put_be(header + 1, data.size(), 3);
  put_be(header + 4, ts & 0xFFFFFF, 3);
  header[7] = static_cast<char>(ts >> 24);
  put_be(header + 8, 0, 3);
  char size[flv::kPreviousTagSizeField];
  put_be(size, flv::kTagHeaderSize + data.size(), 4);
  if (in_room(data)) {
    if (!write_room(header, size, flv::kTagHeaderSize + data.size() + flv::kPreviousTagSizeField))
      return false;
  } else if (!append_tag(header, data, size)) {
    return false;
  }
  ended_ += sizeof header + data.size() + sizeof size;

  int track = -1;
  if (type == flv::TagType::video) {
    const flv::VideoInfo info = flv::describe_video(data);
    if (!info.sequence_header()) {
      track = 0;
      count(video_, timestamp, keyframe);
    }
    if (video_.health.codec.empty()) video_.health.codec = video_codec_name(info.codec);
  } else if (type == flv::TagType::audio) {
    const flv::AudioInfo info = flv::describe_audio(data);
    if (info.packet != flv::AudioPacket::sequence_start) {
      track = 1;
      count(audio_, timestamp, false);
    }
    if (audio_.health.codec.empty()) audio_.health.codec = audio_codec_name(info.codec);
  }
  // What of it reached the file is known at the next write (write_through).
  pending_ends_.push_back({ended_, track, timestamp});

  const Clock::time_point now = clock_();
  if (now - last_flush_ >= kFlushInterval) {
    last_flush_ = now;
    if (!flush_buffer()) return false;
  }
  if (now - last_sync_ >= sync_interval_) {
    last_sync_ = now;
    if (!flush_buffer()) return false;
    if (::fdatasync(fd_) != 0) return fail(errno);
  }
  return true;
}

void PartFile::count(Track& track, std::int32_t timestamp, bool keyframe) {
  TrackHealth& h = track.health;
  if (h.tags > 0) {
    const std::int64_t step = static_cast<std::int64_t>(timestamp) - track.last;
    if (step < 0) {
      ++h.backward_step_count;
      if (h.backward_steps.size() < kMaxStepsKept) h.backward_steps.push_back({track.last, timestamp});
    }
    h.largest_forward_step_ms = std::max(h.largest_forward_step_ms, step);
  } else {
    h.first_ms = timestamp;
  }
  ++h.tags;
  ++media_tags_;
  if (keyframe) ++h.keyframes;
  h.last_ms = timestamp;
  track.last = timestamp;
}

bool PartFile::append(std::string_view bytes) {
  if (failed_) return false;
  if (fd_ < 0) return fail(error_);
  if (end_ + bytes.size() > window_limit() && !flush_buffer()) return false;
  // Large data skips an empty buffer, and so does what neither side of a
  // lent room can hold.
  if ((end_ == begin_ && bytes.size() >= kDirectWriteSize) || end_ + bytes.size() > window_limit())
    return write_through(bytes.data(), bytes.size());
  std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

// A tag's header, data and size field, in one copy each when they fit.
bool PartFile::append_tag(const char* header, std::string_view data, const char* size_field) {
  const std::size_t total = flv::kTagHeaderSize + data.size() + flv::kPreviousTagSizeField;
  if (failed_ || fd_ < 0 || end_ + total > window_limit()) {
    return append({header, flv::kTagHeaderSize}) && append(data) &&
           append({size_field, flv::kPreviousTagSizeField});
  }
  char* out = buffer_.get() + end_;
  std::memcpy(out, header, flv::kTagHeaderSize);
  if (!data.empty()) std::memcpy(out + flv::kTagHeaderSize, data.data(), data.size());
  std::memcpy(out + flv::kTagHeaderSize + data.size(), size_field, flv::kPreviousTagSizeField);
  end_ += total;
  return true;
}

std::span<char> PartFile::room_for(std::size_t size) {
  end_loan();
  if (failed_ || fd_ < 0 || size == 0 || size > kBufferSize) return {};
  if (end_ + size > kBufferSize && !flush_buffer()) return {};
  room_at_ = end_;
  room_size_ = size;
  return {buffer_.get() + room_at_, size};
}

bool PartFile::in_room(std::string_view data) const {
  if (room_size_ == 0 || data.data() != buffer_.get() + room_at_ + flv::kTagHeaderSize)
    return false;
  const std::size_t tag_size = flv::kTagHeaderSize + data.size() + flv::kPreviousTagSizeField;
  return area_ ? tag_size <= room_size_ : tag_size == room_size_;
}

// The tag was gathered where it is written from: only its header and size
// field are written over it. It leaves the room (a single tag's room is
// spent; an area goes on after it).
bool PartFile::write_room(const char* header, const char* size_field, std::size_t tag_size) {
  if (failed_) return false;
  if (fd_ < 0) return fail(error_);
  const std::size_t at = room_at_;
  const std::size_t size = tag_size;
  room_at_ += size;
  room_size_ -= size;
  char* tag = buffer_.get() + at;
  std::memcpy(tag, header, flv::kTagHeaderSize);
  std::memcpy(tag + size - flv::kPreviousTagSizeField, size_field, flv::kPreviousTagSizeField);
  if (end_ != at) {
    // Other bytes came between (a part's first tags, an audio header): they
    // go first, and the window starts anew at the tag.
    if (!flush_buffer()) return false;
    begin_ = at;
  }
  end_ = at + size;
  return true;
}

// While a room is lent the window may not run into it.
std::size_t PartFile::window_limit() const {
  return room_size_ > 0 && end_ <= room_at_ ? room_at_ : kBufferSize;
}

// Where an empty window starts: at the buffer's start, or while a room is
// lent on the larger side of it; before an arrival area, which grows at its
// end, right where the area starts, so that its tags extend the window.
std::size_t PartFile::window_restart() const {
  if (area_) return room_size_ > 0 ? room_at_ : 0;
  if (room_size_ == 0) return 0;
  const std::size_t after = room_at_ + room_size_;
  return kBufferSize - after > room_at_ ? after : 0;
}

PartFile::Buffer PartFile::release_buffer() {
  if (!finished_) finish();
  Buffer buffer{std::move(buffer_), room_at_, room_size_, area_};
  end_loan();
  return buffer;
}

// A new (or emptied) area starts where the window ends.
void PartFile::start_area_if_empty() {
  if (area_ && room_size_ > 0) return;
  area_ = true;
  room_at_ = end_;
  room_size_ = 0;
}

std::span<char> PartFile::area_space() {
  if (failed_ || fd_ < 0 || buffer_ == nullptr) return {};
  start_area_if_empty();
  const std::size_t end = room_at_ + room_size_;
  return {buffer_.get() + end, kBufferSize - end};
}

bool PartFile::grow_area(std::size_t size) {
  if (!area_ || buffer_ == nullptr || room_at_ + room_size_ + size > kBufferSize) return false;
  room_size_ += size;
  return true;
}

bool PartFile::extend_area(std::string_view bytes) {
  if (failed_ || fd_ < 0 || buffer_ == nullptr) return false;
  start_area_if_empty();
  if (room_at_ + room_size_ + bytes.size() > kBufferSize) {
    if (room_size_ + bytes.size() > kBufferSize || !move_area_to_start()) return false;
  }
  std::memcpy(buffer_.get() + room_at_ + room_size_, bytes.data(), bytes.size());
  room_size_ += bytes.size();
  return true;
}

// The window is written out and what the area holds (a tag not yet whole)
// moves to the buffer's start, making room behind it.
bool PartFile::move_area_to_start() {
  if (!flush_buffer()) return false;
  std::memmove(buffer_.get(), buffer_.get() + room_at_, room_size_);
  room_at_ = 0;
  begin_ = end_ = 0;
  return true;
}

std::string_view PartFile::area() const {
  if (!area_ || room_size_ == 0) return {};
  return {buffer_.get() + room_at_, room_size_};
}

void PartFile::pass_tag(std::string_view tag) {
  if (!area_ || tag.data() != buffer_.get() + room_at_ || tag.size() > room_size_) return;
  room_at_ += tag.size();
  room_size_ -= tag.size();
}

bool PartFile::write_through(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A short write on a full disk reports no error until the next one.
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  advance_durable_end();
  return true;
}

bool PartFile::flush_buffer() {
  if (failed_) return false;
  const std::size_t begin = begin_;
  const std::size_t size = end_ - begin_;
  begin_ = end_ = window_restart();
  return size == 0 || write_through(buffer_.get() + begin, size);
}

void PartFile::advance_durable_end() {
  while (!pending_ends_.empty() && pending_ends_.front().end <= written_) {
    const PendingTag& tag = pending_ends_.front();
    durable_end_ = tag.end;
    if (tag.track >= 0) {
      DurableTrack& track = durable_[tag.track];
      if (!track.first) track.first = tag.timestamp;
      track.last = tag.timestamp;
    }
    pending_ends_.pop_front();
  }
}

std::int64_t PartFile::media_ms() const {
  auto span = [](const TrackHealth& h) -> std::int64_t {
    return h.tags > 0 ? std::max<std::int64_t>(0, *h.last_ms - *h.first_ms) : 0;
  };
  return std::max(span(video_.health), span(audio_.health));
}

void PartFile::patch_metadata() {
  // What the file holds: after a failed write only the tags that reached it.
  std::int64_t held_ms = media_ms();
  if (failed_) {
    held_ms = 0;
    for (const DurableTrack& track : durable_) {
      if (track.first)
        held_ms = std::max<std::int64_t>(held_ms, static_cast<std::int64_t>(track.last) - *track.first);
    }
  }
  const double duration = static_cast<double>(held_ms) / 1000.0;
  const double size = static_cast<double>(kept_);
  for (const auto& [at, value] : {std::pair{duration_at_, duration}, std::pair{filesize_at_, size}}) {
    if (!at || *at + 8 > kept_) continue;
    const auto bytes = flv::encode_amf0_double(value);
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(*at)) != 8) return;
  }
}

bool PartFile::finish() {
  if (finished_) return !failed_;
  finished_ = true;
  if (fd_ < 0) return false;
  bool ok = flush_buffer();
  kept_ = written_;
  // Only a file of our own is ever cut or removed.
  struct stat st {};
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && failed_) {
    advance_durable_end();
    if (durable_end_ < written_ && ::ftruncate(fd_, static_cast<off_t>(durable_end_)) == 0)
      kept_ = durable_end_;
  }
  cut_ = ended_ - kept_;
  if (regular && media_tags_ > 0 && kept_ > 0) patch_metadata();
  if (!failed_ && ::fdatasync(fd_) != 0) ok = fail(errno);
  if (::close(fd_) != 0 && ok) ok = fail(errno);
  fd_ = -1;
  // Without a single frame the file plays nothing: it is not kept.
  if (regular && (media_tags_ == 0 || kept_ <= flv::kFileHeaderSize + flv::kPreviousTagSizeField)) {
    removed_ = ::unlink(path_.c_str()) == 0;
    if (removed_) kept_ = 0;
  }
  return ok && !failed_;
}

void PartFile::fill_health(RecordingHealth& health) const {
  health.bytes = finished_ ? kept_ : bytes_written();
  health.tags = video_.health.tags + audio_.health.tags;
  health.video = video_.health;
  health.audio = audio_.health;
  health.tail_whole = cut_ == 0;
  health.bytes_cut = cut_;
}

}  // namespace livekeep
