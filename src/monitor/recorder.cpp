#include "monitor/recorder.h"

#include <algorithm>
#include <cerrno>

#include "monitor/internal/flv_tag_boundaries.h"
#include "monitor/state_texts.h"
#include "os/progress_texts.h"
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
    case DownloadResult::other_failure:
      break;
  }
  return kRecordFailed;
}

RecordingJob::Summary RecordingJob::summary() const {
  std::lock_guard lock(summary_mutex_);
  return summary_;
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

void Recorder::record(const RecorderContext& context, RecordingJob& job) {
  StreamerTable& table = context.table;
  const int row = job.row();
  const std::string url = table.get(row, StreamerField::record_url);
  RecordingJob::Summary summary;
  summary.nickname = table.get(row, StreamerField::nickname);
  summary.account = table.get(row, StreamerField::account);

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

  // A stop the user gave before this job could be found reads as the row no
  // longer saying "录制中": it counts as the user's stop.
  const bool stopped_before_start = table.get(row, StreamerField::record_state) != kRecording;
  auto should_stop = [&] { return context.stop_all.load() || job.cancelled(); };
  monitor_internal::FlvTagBoundaries boundaries;
  DownloadOptions options = context.download;
  options.on_data = [&boundaries](std::string_view bytes) { boundaries.consume(bytes); };
  DownloadResult result = DownloadResult::other_failure;
  if (stopped_before_start || should_stop()) {
    result = DownloadResult::aborted;
  } else if (!summary.path.empty()) {
    result = download_to_file(
        url, summary.path,
        [&] { return should_stop() ? DownloadStep::abort : DownloadStep::proceed; }, options);
  }

  begin_ending(job);
  summary.bytes = summary.path.empty() ? 0 : os::file_size(summary.path).value_or(0);
  // A stop or a cut lands anywhere in a tag: the file keeps the whole tags
  // only, so it stays a well-formed FLV file. A stream the server ended
  // itself is kept exactly as sent.
  const std::optional<std::uint64_t> whole = boundaries.complete_bytes();
  if (result != DownloadResult::finished && whole && *whole < summary.bytes &&
      os::truncate_file(summary.path, *whole))
    summary.bytes = *whole;
  // A recording that never received a byte leaves no empty file behind.
  if (result != DownloadResult::finished && summary.bytes == 0 && !summary.path.empty())
    os::remove_file(summary.path);

  const std::string state_read = table.get(row, StreamerField::record_state);
  const auto end_state = end_state_for(result, state_read, stopped_before_start || job.cancelled());
  if (result == DownloadResult::finished) {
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
}

}  // namespace livekeep
