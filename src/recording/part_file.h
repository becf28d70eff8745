// One file of a recording (a part), written tag by tag. Written through one
// buffer that reaches the file at least every second and is flushed to the
// disk itself (fdatasync) at least every ten seconds, so a power cut loses
// seconds, not the recording. A write the disk refuses (full, failing) stops
// the part; what reached the disk is cut back to its last whole tag, never a
// torn one. When the part is finished its onMetaData gets the real duration
// and file size written in place, so players show the right length.
//
// A reader may gather a tag that arrives in pieces straight into the buffer
// (room_for): when that tag is then written, only its header is rewritten
// where it lies. Most video frames arrive in pieces, so this saves copying
// most of the stream a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flv/flv_reader.h"
#include "recording/health_log.h"

namespace livekeep {

class PartFile {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kFlushInterval{1};
  static constexpr std::chrono::seconds kSyncInterval{10};

  // The buffer a part is written through. A recording hands it on from one
  // part to the next together with the room lent from it, as the tag gathered
  // there may be the first of the next part.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t room_at = 0;
    std::size_t room_size = 0;  // 0: no room lent
    bool area = false;          // the room is an arrival area (extend_area)
  };

  // Opens the claimed, empty file at `path` (GBK). `clock` and
  // `sync_interval` are for tests and benchmarks.
  explicit PartFile(std::string path, std::function<Clock::time_point()> clock = {},
                    Clock::duration sync_interval = kSyncInterval);
  // The same, written through the buffer an earlier part gave up.
  PartFile(std::string path, Buffer buffer, std::function<Clock::time_point()> clock = {},
           Clock::duration sync_interval = kSyncInterval);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The disk refused a write (error() says why); nothing more is written.
  bool failed() const { return failed_; }
  int error() const { return error_; }

  bool write_file_header(bool audio, bool video);
  // `data` may lie in the room lent for it, with its tag's header before it.
  bool write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data, bool keyframe);

  // Room in the buffer for a whole tag of `size` bytes that a reader gathers
  // (flv::TagRoom); lent until end_loan() or the next room_for(). Empty when
  // the part cannot take it. end_loan() also gives up an arrival area.
  std::span<char> room_for(std::size_t size);
  void end_loan() {
    room_size_ = 0;
    area_ = false;
  }

  // The arrival area: received bytes kept where their tags are written from,
  // so a connection's bytes are copied once on their way to the file and its
  // tags are read in batches. extend_area() appends bytes behind what the
  // area holds (false when the buffer cannot hold them, or the part failed:
  // nothing was taken); area() is what it holds, whole tags first. A tag
  // written from the front of the area gets its header and size field
  // written over it and leaves the area; pass_tag() lets a tag at the front
  // go without being written. end_loan() gives the area up (copy out what is
  // still wanted first).
  bool extend_area(std::string_view bytes);
  // The buffer's free space behind the area (starting one where the window
  // ends), lent so that a reader can copy pieces in without a call per
  // piece; grow_area() then adds the bytes copied to the area. Nothing else
  // may be asked of the part in between. Empty when the part cannot take
  // bytes.
  std::span<char> area_space();
  bool grow_area(std::size_t size);
  std::string_view area() const;
  void pass_tag(std::string_view tag);
  // After finish(): the buffer, for the recording's next part.
  Buffer release_buffer();

  // Writes what is gathered, sets onMetaData's duration and file size, flushes
  // it to the disk and closes the file. A file that holds no audio or video
  // frame is removed. False when the final write or sync failed.
  bool finish();

  std::uint64_t bytes_written() const { return written_ + (end_ - begin_); }
  std::uint64_t bytes_kept() const { return kept_; }
  std::uint64_t bytes_cut() const { return cut_; }
  bool removed() const { return removed_; }
  // Media ms from the first to the last frame of the longer track.
  std::int64_t media_ms() const;
  // The health fields the file knows (bytes, tags, tracks, tail).
  void fill_health(RecordingHealth& health) const;

 private:
  struct Track {
    TrackHealth health;
    std::int64_t last = 0;
  };

  bool append(std::string_view bytes);
  bool append_tag(const char* header, std::string_view data, const char* size_field);
  bool in_room(std::string_view data) const;
  bool write_room(const char* header, const char* size_field, std::size_t tag_size);
  void start_area_if_empty();
  bool move_area_to_start();
  std::size_t window_limit() const;
  std::size_t window_restart() const;
  bool flush_buffer();
  bool write_through(const char* data, std::size_t size);
  void advance_durable_end();
  bool fail(int error);
  void count(Track& track, std::int32_t timestamp, bool keyframe);
  void patch_metadata();

  std::string path_;  // UTF-8
  std::function<Clock::time_point()> clock_;
  int fd_ = -1;
  int error_ = 0;
  bool failed_ = false;
  std::unique_ptr<char[]> buffer_;
  // The bytes not yet written lie in [begin_, end_); while a room is lent
  // the window stays wholly before it or wholly after it.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t room_at_ = 0;
  std::size_t room_size_ = 0;  // 0: no room lent
  // The room is an arrival area: it grows at its end and the window stays
  // before it.
  bool area_ = false;
  std::uint64_t written_ = 0;  // bytes the file has taken
  std::uint64_t ended_ = 0;    // where the last tag given ends
  // Ends of whole tags not yet in the file (with the frame's timestamp, or
  // nothing for headers), and what of it has reached the file.
  struct PendingTag {
    std::uint64_t end;
    int track;  // 0 video, 1 audio, -1 no frame
    std::int32_t timestamp;
  };
  struct DurableTrack {
    std::optional<std::int32_t> first;
    std::int32_t last = 0;
  };
  std::deque<PendingTag> pending_ends_;
  std::uint64_t durable_end_ = 0;
  DurableTrack durable_[2];
  Clock::duration sync_interval_;
  Clock::time_point last_flush_;
  Clock::time_point last_sync_;
  Track video_;
  Track audio_;
  std::uint64_t media_tags_ = 0;
  // Where onMetaData's duration and file size lie in the file.
  std::optional<std::uint64_t> duration_at_;
  std::optional<std::uint64_t> filesize_at_;
  std::uint64_t kept_ = 0;
  std::uint64_t cut_ = 0;
  bool removed_ = false;
  bool finished_ = false;
  std::string codec_video_;
  std::string codec_audio_;
};

// A track's statistics as the health record keeps them, from a reader.
TrackHealth track_health(const flv::TrackStats& stats, std::string codec);
std::string video_codec_name(flv::VideoCodec codec);
std::string audio_codec_name(flv::AudioCodec codec);

}  // namespace livekeep
