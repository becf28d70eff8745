/*
 * Writes one recording's stream into its claimed file, with an FLV reader parsing every chunk
 * before it is written. The reader's callback queues the end offset of each whole tag, and each
 * write to the file moves the last fully written tag end forward. The first stop (a failed write,
 * a stream that is not FLV, or damage) ends writing for good. finish() then flushes, syncs, cuts
 * the file back to that tag end and removes a file with no whole tag.
 */
#include "recording/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "text/encoding.h"

namespace livekeep {
namespace {

// Large writes keep the system-call count low on streams that run for hours;
// the buffer stays small because fifty recordings at once each hold one.
constexpr std::size_t kBufferSize = 256 * 1024;
// Chunks at least this large skip the buffer.
constexpr std::size_t kDirectWriteSize = 16 * 1024;
// A durable end at or before this point means no whole tag is on the disk.
constexpr std::uint64_t kFlvHeaderEnd = flv::kFileHeaderSize + flv::kPreviousTagSizeField;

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

// first_ms and last_ms keep their defaults for a track with no tags.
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

// The file is opened without O_CREAT, so it must already exist. When the buffer cannot be had the
// file is never opened, and every write then fails with ENOMEM.
RecordingFile::RecordingFile(std::string path, std::function<Clock::time_point()> clock)
    : path_(gbk_to_utf8(path)),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }),
      reader_([this](const flv::Tag& tag) {
                note_tag_end(tag.offset + flv::kTagHeaderSize + tag.data_size +
                             flv::kPreviousTagSizeField);
              },
              {flv::Buffering::frame_heads}) {
  buffer_.reset(new (std::nothrow) char[kBufferSize]);
  if (buffer_ == nullptr) {
    error_ = ENOMEM;
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
  last_flush_ = last_sync_ = clock_();
}

// A file never finished is cut back to its last whole tag.
RecordingFile::~RecordingFile() {
  if (!finished_) finish(true);
}

// Only the first failure is kept, and an error of 0 becomes EIO. It returns false so that callers
// can end with it.
bool RecordingFile::fail(int error) {
  if (stop_ == Stop::none) {
    stop_ = Stop::write_failed;
    error_ = error != 0 ? error : EIO;
  }
  return false;
}

void RecordingFile::note_tag_end(std::uint64_t end) {
  pending_ends_.push_back(end);
}

// Example: with tag ends 100 and 250 queued and 200 bytes written, durable_end_ becomes 100 and
// 250 waits.
void RecordingFile::advance_durable_end() {
  while (!pending_ends_.empty() && pending_ends_.front() <= written_) {
    durable_end_ = pending_ends_.front();
    pending_ends_.pop_front();
  }
}

bool RecordingFile::write(std::string_view bytes) {
  if (stop_ != Stop::none) return false;
  if (fd_ < 0) return fail(error_);
  const std::uint64_t before = reader_.bytes_fed();
  const bool readable = reader_.feed(bytes);
  // A stream that is not FLV leaves none of this chunk in the file.
  if (!readable && reader_.state() == flv::ReaderState::not_flv) {
    stop_ = Stop::not_flv;
    return false;
  }
  // Garbage mid-stream: the file keeps what came before it.
  std::string_view keep = bytes;
  if (!readable) {
    // Example: with 1000 bytes fed before and damage at 1300, the first 300 bytes are kept. Damage
    // before this chunk keeps none.
    const std::uint64_t damage = reader_.damage_offset().value_or(before);
    keep = bytes.substr(0, static_cast<std::size_t>(std::max(damage, before) - before));
  }
  if (used_ + keep.size() > kBufferSize && !flush_buffer()) return false;
  if (used_ == 0 && keep.size() >= kDirectWriteSize) {
    if (!write_through(keep.data(), keep.size())) return false;
  } else {
    std::memcpy(buffer_.get() + used_, keep.data(), keep.size());
    used_ += keep.size();
  }
  const Clock::time_point now = clock_();
  if (now - last_flush_ >= kFlushInterval) {
    last_flush_ = now;
    if (!flush_buffer()) return false;
  }
  if (now - last_sync_ >= kSyncInterval) {
    last_sync_ = now;
    // The buffer is flushed before the sync, so the sync covers it. A failure here keeps whichever
    // stop was recorded first.
    if (!flush_buffer() || ::fdatasync(fd_) != 0) return fail(errno);
  }
  // The kept part of a damaged chunk is already written; only now does the file stop.
  if (!readable) {
    stop_ = Stop::damaged;
    return false;
  }
  return true;
}

bool RecordingFile::write_through(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A short write on a full disk reports no error until the next one.
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    advance_durable_end();
  }
  return true;
}

bool RecordingFile::flush_buffer() {
  if (used_ == 0) return true;
  const std::size_t size = used_;
  // used_ is cleared before the write, so the bytes of a failed flush are never offered again.
  used_ = 0;
  return write_through(buffer_.get(), size);
}

std::int64_t RecordingFile::media_ms() const {
  const flv::TrackStats& video = reader_.video_stats();
  // Video decides the media time whenever it has tags; audio decides it only for a stream without
  // video.
  const flv::TrackStats& track = video.tags > 0 ? video : reader_.audio_stats();
  if (track.tags == 0) return 0;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(track.last_timestamp) -
                                       track.first_timestamp);
}

bool RecordingFile::finish(bool cut_to_whole_tag) {
  // A second call changes nothing and reports whether no write failed.
  if (finished_) return stop_ != Stop::write_failed;
  finished_ = true;
  if (fd_ < 0) return false;
  bool ok = stop_ == Stop::none || stop_ == Stop::not_flv || stop_ == Stop::damaged;
  if (stop_ != Stop::write_failed && !flush_buffer()) ok = false;
  if (stop_ != Stop::write_failed && ::fdatasync(fd_) != 0) ok = fail(errno);
  // What the reader saw end on a whole tag, and what of it reached the disk.
  tail_whole_ = reader_.whole_end() == reader_.bytes_fed() && written_ == reader_.bytes_fed();
  kept_ = written_;
  // Only a file of our own is ever cut or removed.
  struct stat st {};
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (cut_to_whole_tag || stop_ == Stop::write_failed || stop_ == Stop::damaged)) {
    advance_durable_end();
    // Before any whole tag: nothing worth keeping.
    const std::uint64_t whole = durable_end_ > kFlvHeaderEnd ? durable_end_ : 0;
    // When the file already ends on the durable end, or ftruncate fails, kept_ stays at written_.
    if (whole < written_ && ::ftruncate(fd_, static_cast<off_t>(whole)) == 0) kept_ = whole;
  }
  cut_ = written_ - kept_;
  if (::close(fd_) != 0 && ok) ok = fail(errno);
  fd_ = -1;
  // Even a file that was not cut is removed when no whole tag reached the disk.
  if (regular && (kept_ == 0 || durable_end_ <= kFlvHeaderEnd)) {
    removed_ = ::unlink(path_.c_str()) == 0;
    if (removed_) kept_ = 0;
  }
  return ok;
}

void RecordingFile::fill_health(RecordingHealth& health) const {
  // Before finish() this is the running written count; after it, the kept length, which is 0 for a
  // removed file.
  health.bytes = kept_ != 0 || finished_ ? kept_ : written_;
  health.tags = reader_.video_stats().tags + reader_.audio_stats().tags;
  health.video = track_health(reader_.video_stats(), video_codec_name(reader_.video_codec()));
  health.audio = track_health(reader_.audio_stats(), audio_codec_name(reader_.audio_codec()));
  health.tail_whole = tail_whole_ && cut_ == 0;
  health.bytes_cut = cut_;
}

}  // namespace livekeep
