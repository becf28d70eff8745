/*
 * Turns one recording's joined stream into numbered part files in the streamer's folder.
 * start_part() closes any open part, claims a new file, points the row and the job summary at it,
 * and logs its opening. The write and loan calls go to the current PartFile. close_part() finishes
 * the part, fills in and logs its health, and hands its buffer on to the next part. The started
 * event goes out once per session, with the first part that opens.
 */
#include "recording/recording_session.h"

#include <utility>

#include "json/json_document.h"
#include "os/os.h"
#include "recording/internal/published_events.h"
#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {

RecordingSession::RecordingSession(const RecorderContext& context, RecordingJob& job,
                                   RecordingHealth streamer)
    : context_(context),
      job_(job),
      streamer_(std::move(streamer)),
      save_folder_(context.settings.recording_folder()),
      folder_(streamer_recording_folder(context.settings, streamer_.nickname, streamer_.account)) {}

// A part still open here ends with the reason failed and no end state.
RecordingSession::~RecordingSession() {
  if (current_) close_part("", "failed");
}

bool RecordingSession::start_part(PartReason why) {
  // The previous part ends with no end state; only finish() gives one.
  if (current_) close_part("", why == PartReason::split ? "split" : "headers_changed");
  int error = os::folder_write_problem(folder_);
  std::string path;
  // No file is claimed when the folder reports a write problem, and that error is the one
  // reported.
  if (error == 0) path = claim_recording_file(folder_, recording_file_stem(os::local_now()), &error);
  // A row must never point at an earlier recording's file as if it were
  // this one's.
  context_.table.set(job_.row(), StreamerField::record_path, path);
  {
    RecordingJob::Summary summary = job_.summary();
    summary.path = path;
    Recorder::set_summary(job_, summary);
  }
  if (path.empty()) {
    folder_error_ = error != 0 ? error : EIO;
    context_.folders.report_failure(folder_, folder_error_);
    return false;
  }
  current_health_ = streamer_;
  current_health_.started_unix_ms = os::unix_now_ms();
  current_health_.id = new_recording_id(current_health_.started_unix_ms);
  current_health_.path = path;
  // Parts are numbered from the kept ones, so a part removed for holding no frame gives its number
  // to the next.
  current_health_.part = static_cast<int>(parts_.size()) + 1;
  // The clock reads the time set by set_time() when there is one.
  current_.emplace(path, std::move(spare_buffer_),
                   [this] { return now_ ? *now_ : PartFile::Clock::now(); });
  // Written before the first byte, so a kill at any moment leaves a trace
  // that the next start can repair.
  if (context_.health_log != nullptr) context_.health_log->append("open", current_health_);
  // A part that did not open stays current until the next start_part(), finish() or the destructor
  // closes it.
  if (!current_->opened()) {
    folder_error_ = current_->error();
    context_.folders.report_failure(folder_, folder_error_);
    return false;
  }
  if (!started_) {
    started_ = true;
    JsonDocument data;
    data.create();
    data.set_text("id", current_health_.id);
    data.set_text("path", path);
    publish_to(context_.events, event_kind::kRecordingStarted,
               recording_internal::event_streamer(streamer_), gbk_to_utf8(path),
               data.to_text_utf8());
  }
  return true;
}

bool RecordingSession::write_file_header(bool audio, bool video) {
  return current_ && current_->write_file_header(audio, video);
}

bool RecordingSession::write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data,
                                 bool keyframe) {
  if (!current_ || !current_->write_tag(type, timestamp, data, keyframe)) {
    // A disk that refused a write holds every recording back, not just this
    // streamer's.
    if (current_ && current_->failed()) context_.folders.report_failure(save_folder_, current_->error());
    return false;
  }
  return true;
}

std::span<char> RecordingSession::room_for(std::size_t size) {
  return current_ ? current_->room_for(size) : std::span<char>();
}

void RecordingSession::end_loan() {
  if (current_) current_->end_loan();
  // The loan marks on the spare buffer are cleared too, for a buffer that passed out of its part
  // while it was lent.
  spare_buffer_.room_size = 0;
  spare_buffer_.area = false;
}

void RecordingSession::note_watchdog(std::string_view cause) {
  // At most 1000 watchdog entries are kept per part.
  if (current_health_.watchdog.size() < 1000)
    current_health_.watchdog.push_back({os::unix_now_ms(), std::string(cause)});
}

void RecordingSession::close_part(std::string_view end_state, std::string_view reason) {
  current_->finish();
  current_->fill_health(current_health_);
  // Taking the gaps from the joiner means each part's record lists only its own.
  if (joiner_ != nullptr) current_health_.gaps = joiner_->take_part_gaps();
  current_health_.reconnects = reconnects_;
  current_health_.ended_unix_ms = os::unix_now_ms();
  current_health_.end_state = end_state;
  current_health_.reason = reason;
  if (context_.health_log != nullptr) context_.health_log->append("end", current_health_);
  // A part that held no frame is gone from the disk: nobody is told of it.
  if (!current_->removed()) {
    parts_.push_back({current_health_.path, current_->bytes_kept(), current_->media_ms()});
    publish_to(context_.events, event_kind::kPartClosed,
               recording_internal::event_streamer(current_health_),
               gbk_to_utf8(current_health_.path), health_line("end", current_health_));
  }
  // Reconnects are counted per part, starting from zero again after each close.
  reconnects_ = 0;
  // The buffer is taken back before the part is dropped, so the next part can reuse it.
  spare_buffer_ = current_->release_buffer();
  current_.reset();
}

void RecordingSession::finish(std::string_view end_state, std::string_view reason) {
  if (current_) close_part(end_state, reason);
}

}  // namespace livekeep
