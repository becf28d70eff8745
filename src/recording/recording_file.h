// The file of one recording, and the sink its download writes into. Every
// piece of the stream is read as FLV on its way to the disk, so the file is
// known tag by tag: it can be cut back to its last whole tag when the
// recording is stopped, cut or the disk fails, and the health record knows
// what it holds. The bytes on disk are exactly the bytes sent.
//
// Written through one buffer that reaches the file at least every second and
// is flushed to the disk itself (fdatasync) at least every ten seconds, so a
// power cut loses seconds, not the recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "flv/flv_reader.h"
#include "http/download.h"
#include "recording/health_log.h"

namespace livekeep {

class RecordingFile : public DownloadSink {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kFlushInterval{1};
  static constexpr std::chrono::seconds kSyncInterval{10};

  enum class Stop {
    none,
    write_failed,  // the disk refused a write (see error())
    not_flv,       // the stream is no FLV at all
    damaged,       // the stream turned to garbage (see FlvReader::damage_offset)
  };

  // Opens the claimed, empty file at `path` (GBK). `clock` is for tests.
  explicit RecordingFile(std::string path, std::function<Clock::time_point()> clock = {});
  ~RecordingFile() override;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  int error() const { return error_; }
  Stop stop() const { return stop_; }

  // DownloadSink: false once the file cannot go on (see stop()).
  bool write(std::string_view bytes) override;

  // Writes what is gathered, flushes it to the disk and closes the file.
  // With `cut_to_whole_tag` the file is cut back to its last whole tag on
  // disk (always when a write failed). A file that holds no whole tag is
  // removed. False when the final write or sync failed.
  bool finish(bool cut_to_whole_tag);

  // What the file holds so far (bytes written to the file, media time).
  std::uint64_t bytes_written() const { return written_; }
  std::uint64_t bytes_received() const { return reader_.bytes_fed(); }
  // Media milliseconds from the first to the last video (else audio) tag.
  std::int64_t media_ms() const;
  const flv::FlvReader& reader() const { return reader_; }

  // After finish(): the length kept, what was cut off, whether the file
  // ended on a whole tag as received, and whether it was removed.
  std::uint64_t bytes_kept() const { return kept_; }
  std::uint64_t bytes_cut() const { return cut_; }
  bool tail_was_whole() const { return tail_whole_; }
  bool removed() const { return removed_; }

  // The health fields the file knows (bytes, tags, tracks, tail).
  void fill_health(RecordingHealth& health) const;

 private:
  bool write_through(const char* data, std::size_t size);
  bool flush_buffer();
  void note_tag_end(std::uint64_t end);
  void advance_durable_end();
  bool fail(int error);

  std::string path_;  // UTF-8
  std::function<Clock::time_point()> clock_;
  int fd_ = -1;
  int error_ = 0;
  Stop stop_ = Stop::none;
  flv::FlvReader reader_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // bytes the file has taken
  // Ends of whole tags not yet in the file, and the last one that is.
  std::deque<std::uint64_t> pending_ends_;
  std::uint64_t durable_end_ = 0;
  Clock::time_point last_flush_;
  Clock::time_point last_sync_;
  std::uint64_t kept_ = 0;
  std::uint64_t cut_ = 0;
  bool tail_whole_ = true;
  bool removed_ = false;
  bool finished_ = false;
};

// The flv codec names the health record uses.
std::string video_codec_name(flv::VideoCodec codec);
std::string audio_codec_name(flv::AudioCodec codec);
// A track's statistics as the health record keeps them.
TrackHealth track_health(const flv::TrackStats& stats, std::string codec);

}  // namespace livekeep
