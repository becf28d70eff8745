#include "recording/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "os/progress_texts.h"
#include "streamers/state_texts.h"
#include "text/text_ops.h"

namespace livekeep {
namespace {

// Far more than two recorders of one streamer could ever start in a minute.
constexpr int kMaxNameAttempts = 1000;
// A folder name must fit the file system's 255-byte limit once in UTF-8,
// where a GBK character takes up to three bytes.
constexpr size_t kMaxNicknameBytes = 120;
constexpr size_t kMaxAccountBytes = 40;

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

std::string recording_file_name(std::string_view stem, int attempt) {
  std::string name(stem);
  if (attempt > 1) name += " (" + std::to_string(attempt) + ")";
  return name + ".flv";
}

}  // namespace

std::string streamer_folder_name(std::string_view nickname, std::string_view account) {
  // Control bytes are never the trail byte of a GBK character, so removing
  // them cannot split one.
  std::string name = truncate_gbk(nickname, kMaxNicknameBytes) + "(" +
                     truncate_gbk(account, kMaxAccountBytes) + ")";
  name = clean_file_name(name);
  std::erase_if(name, is_control_byte);
  if (name.empty()) return "_";
  if (name.front() == '.') name.front() = '_';
  return name;
}

std::string recording_file_stem(const os::LocalDateTime& t) {
  return format_date_time(t, "yyyy-MM-dd", " HHmm", true);
}

std::string claim_recording_file(std::string_view folder, std::string_view stem, int* error) {
  int failure = EEXIST;
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string path = os::collapse_doubled_separators(std::string(folder) + "/" +
                                                             recording_file_name(stem, attempt));
    if (os::create_new_file(path)) return path;
    failure = errno;
    // Only a taken name is worth another try; a missing folder is not.
    if (failure != EEXIST && !os::path_exists(path)) break;
  }
  if (error != nullptr) *error = failure;
  return {};
}

std::string streamer_recording_folder(const RecordingSettings& settings, std::string_view nickname,
                                      std::string_view account) {
  return os::collapse_doubled_separators(settings.recording_folder() + "/" +
                                         streamer_folder_name(nickname, account));
}

bool RecordingJob::write_running_size(StreamerTable& table, std::string_view size_text) {
  std::lock_guard lock(size_mutex_);
  if (ending_) return false;
  table.set(row_, StreamerField::recorded_size, size_text);
  return true;
}

void Recorder::begin_ending(RecordingJob& job) {
  std::lock_guard lock(job.size_mutex_);
  job.ending_ = true;
}

std::optional<std::string_view> end_state_for(DownloadResult result, std::string_view state_read,
                                              bool stopped_by_user) {
  switch (result) {
    case DownloadResult::finished:
      return kRecordFinished;
    case DownloadResult::aborted:
      if (state_read == kManuallyStopped) return kManuallyStopped;
      // The user stopped it and has already re-armed the row: keep that.
      if (stopped_by_user && state_read != kRecording) return std::nullopt;
      return kRecordStopped;
    case DownloadResult::out_of_memory:
      return kCannotRecord;
    case DownloadResult::transfer_failure:
      return kInvalidResource;
    case DownloadResult::sink_failed:
    case DownloadResult::other_failure:
      break;
  }
  return kRecordFailed;
}

RecordingJob::Summary RecordingJob::summary() const {
  std::lock_guard lock(summary_mutex_);
  Summary summary = summary_;
  summary.row = row_;
  if (summary.end_state.empty()) {
    summary.bytes = progress_bytes_.load();
    summary.media_ms = progress_media_ms_.load();
  }
  return summary;
}

void Recorder::set_summary(RecordingJob& job, const RecordingJob::Summary& summary) {
  std::lock_guard lock(job.summary_mutex_);
  job.summary_ = summary;
}

void Recorder::run(const RecorderContext& context, RecordingJob& job) {
  try {
    record(context, job);
  } catch (...) {
    // Only exhausted memory throws here. The row must not keep reading
    // "录制中" with no recorder behind it.
    try {
      context.table.set(job.row(), StreamerField::record_state, kCannotRecord);
      context.table.set(job.row(), StreamerField::recorder_handle, "");
      context.table.set(job.row(), StreamerField::cancel_token, "");
    } catch (...) {
    }
  }
}

RecordingEnd recording_end(DownloadResult result, const RecordingFile* file, bool disk_low) {
  if (disk_low) return {DownloadResult::out_of_memory, "disk_low"};
  if (file == nullptr) return {DownloadResult::other_failure, "no_file"};
  switch (file->stop()) {
    case RecordingFile::Stop::write_failed:
      // "无法录制": the disk refused, and the next attempt waits for space.
      return {DownloadResult::out_of_memory,
              file->error() == ENOSPC || file->error() == EDQUOT ? "disk_full" : "write_failed"};
    case RecordingFile::Stop::not_flv:
      return {DownloadResult::transfer_failure, "not_flv"};
    case RecordingFile::Stop::damaged:
      return {DownloadResult::transfer_failure, "damaged_stream"};
    case RecordingFile::Stop::none:
      break;
  }
  switch (result) {
    case DownloadResult::finished:
      // However the server ended it, a body that stops inside a tag was cut.
      if (!file->tail_was_whole()) return {DownloadResult::transfer_failure, "cut"};
      if (file->bytes_received() == 0) return {DownloadResult::transfer_failure, "empty_stream"};
      return {result, "stream_ended"};
    case DownloadResult::aborted:
      return {result, "stopped"};
    case DownloadResult::out_of_memory:
      return {result, "out_of_memory"};
    case DownloadResult::transfer_failure:
      return {result, file->bytes_received() == 0 ? "http_error" : "cut"};
    case DownloadResult::sink_failed:
    case DownloadResult::other_failure:
      break;
  }
  return {DownloadResult::other_failure, "failed"};
}

namespace {

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Recorder::record(const RecorderContext& context, RecordingJob& job) {
  StreamerTable& table = context.table;
  const int row = job.row();
  const std::string url = table.get(row, StreamerField::record_url);
  RecordingJob::Summary summary;
  summary.nickname = table.get(row, StreamerField::nickname);
  summary.account = table.get(row, StreamerField::account);
  RecordingHealth health;
  health.nickname = summary.nickname;
  health.account = summary.account;
  health.userid = table.get(row, StreamerField::userid);
  health.started_unix_ms = unix_now_ms();
  health.id = new_recording_id(health.started_unix_ms);

  const std::string save_folder = context.settings.recording_folder();
  const std::string folder =
      streamer_recording_folder(context.settings, summary.nickname, summary.account);
  int folder_error = os::folder_write_problem(folder);
  if (folder_error == 0)
    summary.path = claim_recording_file(folder, recording_file_stem(os::local_now()), &folder_error);
  set_summary(job, summary);
  // A row must never point at an earlier recording's file as if it were
  // this one's.
  table.set(row, StreamerField::record_path, summary.path);
  if (summary.path.empty()) context.folders.report_failure(folder, folder_error);
  table.set(row, StreamerField::cancel_token, std::to_string(job.token()));

  std::optional<RecordingFile> file;
  if (!summary.path.empty()) {
    health.path = summary.path;
    file.emplace(summary.path);
    // Written before the first byte, so a kill at any moment leaves a trace
    // that the next start can repair.
    if (context.health_log != nullptr) context.health_log->append("open", health);
  }

  // A stop the user gave before this job could be found reads as the row no
  // longer saying "录制中": it counts as the user's stop.
  const bool stopped_before_start = table.get(row, StreamerField::record_state) != kRecording;
  auto should_stop = [&] { return context.stop_all.load() || job.cancelled(); };
  bool disk_low = false;
  auto last_space_look = std::chrono::steady_clock::now();
  DownloadResult result = DownloadResult::other_failure;
  if (stopped_before_start || should_stop()) {
    result = DownloadResult::aborted;
  } else if (file && file->opened()) {
    result = download_stream(
        url, *file,
        [&] {
          job.note_progress(file->bytes_written(), file->media_ms());
          if (should_stop()) return DownloadStep::abort;
          // The disk is looked at once a minute; below the free space the
          // settings ask, the recording ends cleanly before the disk fills.
          disk_low = context.folders.space_ran_out(save_folder, last_space_look);
          return disk_low ? DownloadStep::abort : DownloadStep::proceed;
        },
        context.download);
  }

  begin_ending(job);
  const RecordingEnd end = recording_end(result, file ? &*file : nullptr, disk_low);
  if (file) {
    // A stream the server ended itself on a whole tag is kept exactly as
    // sent; anything else ends on its last whole tag.
    file->finish(end.result != DownloadResult::finished);
    // A disk that refused a write holds every recording back, not just
    // this streamer's.
    if (file->stop() == RecordingFile::Stop::write_failed)
      context.folders.report_failure(save_folder, file->error());
    summary.bytes = file->bytes_kept();
    summary.media_ms = file->media_ms();
    file->fill_health(health);
  }
  summary.reason = end.reason;

  const std::string state_read = table.get(row, StreamerField::record_state);
  const auto end_state =
      end_state_for(end.result, state_read, stopped_before_start || job.cancelled());
  if (end.result == DownloadResult::finished) {
    table.set(row, StreamerField::live_start_text, kLiveEnded);
    table.set(row, StreamerField::viewer_text, "");
  }
  if (end_state) {
    // The last size the monitor showed may be a pass old.
    table.set(row, StreamerField::recorded_size, file_size_text(summary.path, true));
    table.set(row, StreamerField::record_state, *end_state);
  }
  table.set(row, StreamerField::recorder_handle, "");
  table.set(row, StreamerField::cancel_token, "");
  summary.end_state = end_state ? std::string(*end_state) : state_read;
  set_summary(job, summary);

  if (file && context.health_log != nullptr) {
    health.ended_unix_ms = unix_now_ms();
    health.end_state = summary.end_state;
    health.reason = end.reason;
    context.health_log->append("end", health);
  }
}

}  // namespace livekeep
