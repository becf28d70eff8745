/*
 * Repairs recordings whose health log has no end line. repair_recording_file stats the file and
 * feeds it to an FLV reader in 1 MiB chunks. It then either truncates the file to the reader's
 * last whole-tag end, deletes it when no tag past the header is whole, or leaves non-FLV data
 * alone, filling the health record as it goes. recover_unfinished_recordings runs this on each
 * unfinished entry, maps the outcome to an end reason and appends the end line. recover_and_tell
 * turns each result into a toast and an alert.
 */
#include "recording/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "flv/flv_reader.h"
#include "recording/internal/published_events.h"
#include "recording/part_file.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::uint64_t kFlvHeaderEnd = flv::kFileHeaderSize + flv::kPreviousTagSizeField;

class ReadOnlyFile {
 public:
  // Opens read-write because the repair truncates the file through this descriptor; a failed open
  // leaves fd_ negative, which the caller treats as a missing file.
  explicit ReadOnlyFile(const std::string& utf8_path)
      : fd_(::open(utf8_path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Keeps one decimal place, so 12.34 seconds shows as 12.3.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

RecoveredRecording repair_recording_file(const std::string& path, RecordingHealth& health) {
  RecoveredRecording out;
  out.path = path;
  // The path stays in GBK for the record and the notices; system calls get the UTF-8 form.
  const std::string native = gbk_to_utf8(path);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.outcome = RecoveredRecording::Outcome::missing;
    return out;
  }
  // The file stopped growing when the recording did.
  health.ended_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                         st.st_mtim.tv_nsec / 1000000;
  ReadOnlyFile file(native);
  if (file.fd() < 0) {
    out.outcome = RecoveredRecording::Outcome::missing;
    return out;
  }
  flv::FlvReader reader({}, {flv::Buffering::frame_heads});
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  for (;;) {
    // Reading stops at end of file, at a read error, or once the reader refuses more input; what
    // it has taken so far still decides the cut.
    const ssize_t n = ::read(file.fd(), buffer.get(), kReadChunk);
    if (n <= 0) break;
    if (!reader.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) break;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // An empty file is one whose first byte never came: it was FLV to be.
  if (reader.state() == flv::ReaderState::not_flv && size > 0) {
    out.outcome = RecoveredRecording::Outcome::not_flv;
    out.bytes_kept = size;
    health.bytes = size;
    return out;
  }
  // Only an end past the file header counts: a file whose whole part is just the header, or
  // nothing, holds no tag and is deleted.
  const std::uint64_t whole = reader.whole_end() > kFlvHeaderEnd ? reader.whole_end() : 0;
  if (whole == 0) {
    ::unlink(native.c_str());
    out.outcome = RecoveredRecording::Outcome::removed;
    out.bytes_cut = size;
    health.bytes_cut = size;
    health.tail_whole = false;
    return out;
  }
  // Example: a 5000-byte file whose last whole tag ends at 4800 is cut to 4800, giving bytes_cut
  // 200 and tail_whole false; a file already ending on a whole tag is left as it is.
  if (whole < size && ::ftruncate(file.fd(), static_cast<off_t>(whole)) == 0) {
    out.bytes_cut = size - whole;
    ::fdatasync(file.fd());
  }
  out.bytes_kept = size - out.bytes_cut;
  health.bytes = out.bytes_kept;
  health.bytes_cut = out.bytes_cut;
  health.tail_whole = out.bytes_cut == 0;
  health.tags = reader.video_stats().tags + reader.audio_stats().tags;
  health.video = track_health(reader.video_stats(), video_codec_name(reader.video_codec()));
  health.audio = track_health(reader.audio_stats(), audio_codec_name(reader.audio_codec()));
  out.seconds_kept = health.media_seconds();
  return out;
}

std::vector<RecoveredRecording> recover_unfinished_recordings(HealthLog& log) {
  std::vector<RecoveredRecording> recovered;
  for (RecordingHealth& health : log.unfinished()) {
    RecoveredRecording r = repair_recording_file(health.path, health);
    switch (r.outcome) {
      case RecoveredRecording::Outcome::repaired:
        health.reason = "recovered";
        break;
      case RecoveredRecording::Outcome::removed:
        health.reason = "recovered_empty";
        break;
      case RecoveredRecording::Outcome::not_flv:
        health.reason = "recovered_not_flv";
        break;
      case RecoveredRecording::Outcome::missing:
        health.reason = "recovered_missing";
        break;
    }
    // A missing file never had its mtime read, so its end falls back to its start.
    if (health.ended_unix_ms == 0) health.ended_unix_ms = health.started_unix_ms;
    log.append("end", health);
    r.record = std::move(health);
    recovered.push_back(std::move(r));
  }
  return recovered;
}

std::string recovery_notice(const RecoveredRecording& r) {
  switch (r.outcome) {
    case RecoveredRecording::Outcome::repaired:
    case RecoveredRecording::Outcome::removed:
      // 已修复录制文件 F：保留 N 秒，截去 M 字节
      return "\xD2\xD1\xD0\xDE\xB8\xB4\xC2\xBC\xD6\xC6\xCE\xC4\xBC\xFE " + r.path +
             "\xA3\xBA\xB1\xA3\xC1\xF4 " + seconds_text(r.seconds_kept) +
             " \xC3\xEB\xA3\xAC\xBD\xD8\xC8\xA5 " + std::to_string(r.bytes_cut) + " \xD7\xD6\xBD\xDA";
    case RecoveredRecording::Outcome::not_flv:
      // F 不是 FLV 文件，未作修改
      return r.path + " \xB2\xBB\xCA\xC7 FLV \xCE\xC4\xBC\xFE\xA3\xAC\xCE\xB4\xD7\xF7\xD0\xDE\xB8\xC4";
    case RecoveredRecording::Outcome::missing:
      return r.path + " \xD2\xD1\xB2\xBB\xB4\xE6\xD4\xDA";  // F 已不存在
  }
  // Reached only for a value outside the four outcomes.
  return {};
}

void recover_and_tell(HealthLog& log, Toasts& toasts, EventStream* events) {
  for (const RecoveredRecording& r : recover_unfinished_recordings(log)) {
    const std::string notice = recovery_notice(r);
    toasts.show_toast(kToastWarning, notice);
    publish_to(events, event_kind::kAlertRecovered, recording_internal::event_streamer(r.record),
               gbk_to_utf8(notice), health_line("end", r.record));
  }
}

}  // namespace livekeep
