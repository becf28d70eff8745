// The files of one recording: the joined stream's parts, each claimed,
// written, finished and given its health record, with the row kept pointing
// at the part being written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/health_log.h"
#include "recording/part_file.h"
#include "recording/recorder.h"
#include "recording/stream_joiner.h"

namespace livekeep {

class RecordingSession : public JoinedStream {
 public:
  RecordingSession(const RecorderContext& context, RecordingJob& job, RecordingHealth streamer);
  ~RecordingSession() override;
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // The joiner whose parts this session writes (set once, before any tag).
  void attach(StreamJoiner& joiner) { joiner_ = &joiner; }

  bool start_part(PartReason why) override;
  bool write_file_header(bool audio, bool video) override;
  bool write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data,
                 bool keyframe) override;

  // Room in the current part's buffer for a tag a reader gathers, so that it
  // reaches the file without a second copy (PartFile::room_for); lent until
  // end_loan(), which the reader's consumer calls once the tag is handed on.
  // The buffer passes to the next part with the room, so a tag gathered there
  // may open a new part. end_loan() also gives up an arrival area.
  std::span<char> room_for(std::size_t size);
  void end_loan();

  // The current part's arrival area (PartFile::extend_area and the rest):
  // a connection's bytes kept where their tags are written from. The area
  // passes to the next part with the buffer. Without a part there is none.
  bool extend_area(std::string_view bytes) {
    return current_ && current_->extend_area(bytes);
  }
  std::span<char> area_space() { return current_ ? current_->area_space() : std::span<char>(); }
  bool grow_area(std::size_t size) { return current_ && current_->grow_area(size); }
  std::string_view area() const { return current_ ? current_->area() : std::string_view(); }
  void pass_tag(std::string_view tag) {
    if (current_) current_->pass_tag(tag);
  }

  // The time of the piece of the stream being written: the parts' flush and
  // disk sync go by it, so that no tag asks the clock again. A session never
  // told the time asks the clock.
  void set_time(PartFile::Clock::time_point now) { now_ = now; }

  // A folder or disk problem ended the session (a part could not be had or
  // written): the system's error, 0 when none.
  int folder_error() const { return folder_error_; }
  bool write_failed() const { return current_ && current_->failed(); }
  bool any_part() const { return !parts_.empty() || current_.has_value(); }
  // A first part was opened: the recording has started (and was told so).
  bool started() const { return started_; }
  std::string current_path() const { return current_health_.path; }
  std::uint64_t current_bytes() const { return current_ ? current_->bytes_written() : 0; }
  std::int64_t current_media_ms() const { return current_ ? current_->media_ms() : 0; }

  // Things the health record of the current part lists.
  void note_watchdog(std::string_view cause);
  void note_reconnect() { ++reconnects_; }
  int reconnects() const { return reconnects_; }

  // Finishes the last part with the recording's end.
  void finish(std::string_view end_state, std::string_view reason);
  const std::vector<RecordingJob::Part>& parts() const { return parts_; }

 private:
  void close_part(std::string_view end_state, std::string_view reason);

  const RecorderContext& context_;
  RecordingJob& job_;
  const RecordingHealth streamer_;  // the streamer fields every part's record starts from
  StreamJoiner* joiner_ = nullptr;
  std::string save_folder_;
  std::string folder_;
  std::optional<PartFile> current_;
  PartFile::Buffer spare_buffer_;  // between two parts
  std::optional<PartFile::Clock::time_point> now_;
  RecordingHealth current_health_;
  std::vector<RecordingJob::Part> parts_;
  int folder_error_ = 0;
  int reconnects_ = 0;
  bool started_ = false;
};

}  // namespace livekeep
