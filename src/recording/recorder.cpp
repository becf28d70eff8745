#include "recording/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "json/json_document.h"
#include "os/progress_texts.h"
#include "recording/internal/published_events.h"
#include "recording/recording_session.h"
#include "recording/stream_joiner.h"
#include "streamers/state_texts.h"
#include "text/text_ops.h"

namespace livekeep {
namespace {

// How often a running download looks for a stop while pieces arrive, and how
// often at its progress, the watchdog and the disk: each look finds the
// recording's state cold, and fifty recordings look at once.
constexpr std::int64_t kLookEveryMs = 100;
constexpr std::int64_t kCheckEveryMs = 500;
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
    summary.behind = progress_behind_.load();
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

namespace {

std::int64_t ms_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t steady_ms() {
  return ms_of(std::chrono::steady_clock::now());
}

// Whether something done every `every_ms` is due at `now`; when it is, the
// next time is set.
bool turn_came(std::int64_t& next_ms, std::int64_t now, std::int64_t every_ms) {
  if (now < next_ms) return false;
  next_ms = now + every_ms;
  return true;
}

// One connection's body, read as FLV and handed tag by tag to the joiner,
// which writes the recording's parts. The body is copied once, into the
// part's buffer right where its tags are written from (the arrival area),
// and its tags are read there in batches: reading them one network piece at
// a time found the reader's, joiner's and part's state cold at every piece.
// A tag too large for the buffer, and the stream's start before a part is
// open, go through the reader piece by piece instead; a tag that arrives in
// pieces then is gathered where the part file writes it from.
// What every piece touches lies together at the object's start: by the
// next piece the other threads have pushed it out of the cache.
class alignas(64) ConnectionSink : public DownloadSink, public flv::TagRoom {
 public:
  ConnectionSink(StreamJoiner& joiner, RecordingSession& session, Watchdog& watchdog)
      : joiner_(joiner),
        session_(session),
        watchdog_(watchdog),
        reader_([this](const flv::Tag& tag) { take(tag); },
                {flv::Buffering::whole_tags, flv::kMaxTagDataSize, this}) {}
  ~ConnectionSink() override { session_.end_loan(); }
  ConnectionSink(const ConnectionSink&) = delete;
  ConnectionSink& operator=(const ConnectionSink&) = delete;

  std::span<char> room_for(std::size_t size) override {
    return output_failed_ ? std::span<char>() : session_.room_for(size);
  }

  // The clock is read once per piece: the joiner, the part file and the
  // progress check that follows take this time. A piece that only joins the
  // area is copied into the space the part lent and touches nothing else:
  // the part hears of it at the batch, the watchdog at the next look. That
  // path is kept to a few instructions in a few cache lines, apart from the
  // rest: between two pieces the other threads push the recorder's code out
  // of the cache as well as its data.
  bool write(std::string_view bytes) override {
    now_ = steady_ms();
    fresh_time_ = true;
    any_piece_ = true;
    if (in_area_ && !bytes.empty() && fits_in_space(bytes.size())) [[likely]] {
      copy_into_space(bytes);
      if (!batch_due()) [[likely]] return true;
      return take_area();
    }
    return write_elsewhere(bytes);
  }

  // What the area still holds is read when the body has ended.
  void finish() {
    if (in_area_) leave_area();
  }

 private:
  // A piece outside the area, or one the lent space cannot hold.
  [[gnu::noinline]] bool write_elsewhere(std::string_view bytes) {
    // A tag begun in an earlier piece is finished by the reader itself, so
    // that what follows it can go to the area.
    if (!in_area_) bytes = feed_to_tag_boundary(bytes);
    if (bytes.empty()) return healthy();
    if (!in_area_ && reader_.at_tag_boundary() && !output_failed_) {
      in_area_ = true;
      area_since_ms_ = now_;
      area_bytes_ = 0;
    }
    // At the buffer's end the whole tags are read first, so that only a tag
    // not yet whole moves to the buffer's start.
    if (in_area_ && area_bytes_ > 0 && !fits_in_space(bytes.size()) && !take_area()) return false;
    if (in_area_) {
      if (copy_to_area(bytes)) return batch_due() ? take_area() : true;
      if (!leave_area()) return false;
    }
    return feed(bytes);
  }

 public:
  // At the recorder's look: a batch that waited long enough is read even
  // when no piece follows (a stall), and the watchdog hears when bytes last
  // came.
  void look(std::int64_t now) {
    if (in_area_ && now - area_since_ms_ >= kAreaBatchMs) take_area();
    if (any_piece_) watchdog_.saw_bytes(now_);
  }

  // Wall time for the progress check: the time of the piece just taken, or
  // the clock's when the check comes without one (a stalled stream).
  std::int64_t time_for_progress() {
    if (!std::exchange(fresh_time_, false)) return steady_ms();
    return now_;
  }
  // Whether the recorder's look for a stop is due (ten times a second).
  bool look_due(std::int64_t now) { return turn_came(next_look_ms_, now, kLookEveryMs); }
  // Whether its look at the rest is due (twice a second).
  bool checks_due(std::int64_t now) { return turn_came(next_checks_ms_, now, kCheckEveryMs); }

  std::uint64_t bytes() const { return reader_.bytes_fed(); }
  // Whole FLV tags received: what counts as data for the reconnect bound.
  std::uint64_t tags() const { return tags_; }
  bool output_failed() const { return output_failed_; }
  bool not_flv() const { return reader_.state() == flv::ReaderState::not_flv; }
  bool damaged() const { return reader_.state() == flv::ReaderState::damaged; }
  // The body so far ends on a whole tag.
  bool whole() const { return reader_.whole_end() == reader_.bytes_fed(); }

 private:
  bool healthy() const {
    return !output_failed_ && (reader_.state() == flv::ReaderState::reading_tags ||
                               reader_.state() == flv::ReaderState::reading_header);
  }
  // The time the part file's flush and disk sync go by.
  PartFile::Clock::time_point piece_time() const {
    return PartFile::Clock::time_point(std::chrono::milliseconds(now_));
  }
  bool feed(std::string_view bytes) {
    session_.set_time(piece_time());
    return reader_.feed(bytes) && !output_failed_;
  }

  std::string_view feed_to_tag_boundary(std::string_view bytes) {
    session_.set_time(piece_time());
    return reader_.feed_to_tag_boundary(bytes);
  }

  bool batch_due() const {
    return area_bytes_ >= kAreaBatchBytes || now_ - area_since_ms_ >= kAreaBatchMs;
  }

  // A piece goes into the lent space when it fits; at the buffer's end the
  // part moves the area to the buffer's start (extend_area) and lends anew.
  bool fits_in_space(std::size_t size) const {
    return size <= static_cast<std::size_t>(space_end_ - space_at_);
  }

  void copy_into_space(std::string_view bytes) {
    std::memcpy(space_at_, bytes.data(), bytes.size());
    space_at_ += bytes.size();
    area_bytes_ += static_cast<std::uint32_t>(bytes.size());
  }

  bool copy_to_area(std::string_view bytes) {
    if (fits_in_space(bytes.size())) {
      copy_into_space(bytes);
      return true;
    }
    if (!give_space_back() || !session_.extend_area(bytes)) return false;
    area_bytes_ += static_cast<std::uint32_t>(bytes.size());
    lend_space();
    return true;
  }

  void lend_space() {
    const std::span<char> space = session_.area_space();
    space_from_ = space_at_ = space.data();
    space_end_ = space.data() + space.size();
  }

  // Before anything else is asked of the part: the bytes copied into the lent
  // space join the area.
  bool give_space_back() {
    const auto copied = static_cast<std::size_t>(space_at_ - space_from_);
    space_from_ = space_at_ = space_end_ = nullptr;
    if (copied == 0 || session_.grow_area(copied)) return true;
    output_failed_ = true;  // bytes of the stream would be missing
    return false;
  }

  [[gnu::noinline]] bool take_area() {
    if (!give_space_back()) return false;
    area_since_ms_ = now_;
    area_bytes_ = 0;
    session_.set_time(piece_time());
    reader_.take_whole_tags(session_.area());
    // Damage stops the reader at the bad tag; the rest is only counted.
    if (reader_.state() != flv::ReaderState::reading_tags) return leave_area();
    if (output_failed_) return false;
    lend_space();
    return true;
  }

  // Takes the whole tags the area holds and gives it up; a tag not yet whole
  // goes to the reader, which gathers it from here on.
  [[gnu::noinline]] bool leave_area() {
    if (!give_space_back()) return false;
    session_.set_time(piece_time());
    if (reader_.at_tag_boundary()) reader_.take_whole_tags(session_.area());
    in_area_ = false;
    const std::string rest(session_.area());
    session_.end_loan();
    return rest.empty() ? healthy() : feed(rest);
  }

  void take(const flv::Tag& tag) {
    ++tags_;
    if (!output_failed_) {
      if (tag.type == flv::TagType::video && tag.video.keyframe && !tag.video.sequence_header())
        watchdog_.saw_keyframe(now_);
      if (!joiner_.take(tag, now_)) output_failed_ = true;
    }
    // A tag the joiner wrote has left the area already; one it let go (a
    // repeated header, a tag it holds a copy of) leaves it now.
    if (in_area_) {
      session_.pass_tag(tag.bytes);
    } else {
      session_.end_loan();
    }
  }

  // A batch is read once it holds this much, or is this old: about 0.4 s of
  // a 4 Mbit/s stream's tags (each batch finds the reader, joiner and part
  // cold), and soon enough for the watchdog and the progress shown. It
  // leaves a quarter of the buffer for the tag not yet whole.
  static constexpr std::size_t kAreaBatchBytes = 192 * 1024;
  static constexpr std::int64_t kAreaBatchMs = 500;

  std::int64_t now_ = 0;  // the last piece's time
  std::int64_t next_look_ms_ = 0;
  std::int64_t area_since_ms_ = 0;
  // The part's space lent behind the area, and where the next piece goes.
  char* space_at_ = nullptr;
  char* space_end_ = nullptr;
  std::uint32_t area_bytes_ = 0;  // arrived since the last batch
  bool fresh_time_ = false;
  bool any_piece_ = false;
  bool in_area_ = false;
  bool output_failed_ = false;

  std::int64_t next_checks_ms_ = 0;
  char* space_from_ = nullptr;  // the first byte copied since the space was lent
  StreamJoiner& joiner_;
  RecordingSession& session_;
  Watchdog& watchdog_;
  flv::FlvReader reader_;
  std::uint64_t tags_ = 0;
};

// How one connection ended.
struct Connection {
  DownloadResult result = DownloadResult::other_failure;
  std::uint64_t bytes = 0;
  std::uint64_t tags = 0;
  bool whole = true;
  bool not_flv = false;
  bool damaged = false;
  bool disk_low = false;
  WatchdogTrip trip = WatchdogTrip::none;
};

// Waits up to `wait`, or less when a stop comes.
void wait_unless_stopped(std::chrono::milliseconds wait, const std::function<bool()>& should_stop) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!should_stop() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::chrono::milliseconds wait_before(int attempt, const ReconnectPolicy& policy) {
  // The first try goes at once; then 0.5, 1, 2, 4 s ... up to the longest.
  if (attempt <= 1) return std::chrono::milliseconds(0);
  auto wait = policy.first_wait;
  for (int i = 2; i < attempt && wait < policy.longest_wait; ++i) wait *= 2;
  return std::min(wait, policy.longest_wait);
}

}  // namespace

void Recorder::record(const RecorderContext& context, RecordingJob& job) {
  StreamerTable& table = context.table;
  const int row = job.row();
  std::string url = table.get(row, StreamerField::record_url);
  const std::string room_id = table.get(row, StreamerField::room_id);
  RecordingJob::Summary summary;
  summary.nickname = table.get(row, StreamerField::nickname);
  summary.account = table.get(row, StreamerField::account);
  set_summary(job, summary);
  RecordingHealth streamer;
  streamer.nickname = summary.nickname;
  streamer.account = summary.account;
  streamer.userid = table.get(row, StreamerField::userid);
  table.set(row, StreamerField::cancel_token, std::to_string(job.token()));
  // Until this recording has a file, the row points at none: never at an
  // earlier recording's.
  table.set(row, StreamerField::record_path, "");

  // A stop the user gave before this job could be found reads as the row no
  // longer saying "录制中": it counts as the user's stop.
  const bool stopped_before_start = table.get(row, StreamerField::record_state) != kRecording;
  const std::function<bool()> should_stop = [&] {
    return context.stop_all.load() || job.cancelled();
  };
  const std::string save_folder = context.settings.recording_folder();
  RecordingSession session(context, job, streamer);
  StreamJoiner joiner(
      session,
      {static_cast<std::int64_t>(context.settings.split_minutes()) * 60'000,
       static_cast<std::uint64_t>(context.settings.split_megabytes()) * 1024 * 1024});
  session.attach(joiner);
  Watchdog watchdog(context.reconnect.watchdog);
  auto last_space_look = std::chrono::steady_clock::now();
  // Told once per episode: from falling behind the clock until catching up
  // (or a new connection, which is measured anew).
  bool behind_told = false;
  auto tell_behind = [&](bool behind) {
    if (behind && !behind_told) {
      JsonDocument data;
      data.create();
      data.set_double("speed", watchdog.speed());
      data.set_text("path", session.current_path());
      publish_to(context.events, event_kind::kAlertBehind,
                 recording_internal::event_streamer(streamer), gbk_to_utf8(session.current_path()),
                 data.to_text_utf8());
    }
    behind_told = behind;
  };

  auto connect = [&](const std::string& address) {
    Connection c;
    joiner.begin_connection(steady_ms());
    watchdog.restart(steady_ms());
    ConnectionSink sink(joiner, session, watchdog);
    // Out of line: the check asked at every piece stays small.
    auto look = [&](std::int64_t now) __attribute__((noinline)) {
      if (should_stop()) return DownloadStep::abort;
      if (!sink.checks_due(now)) return DownloadStep::proceed;
      sink.look(now);
      const bool behind = watchdog.behind(now);
      job.note_progress(session.current_bytes(), session.current_media_ms(), behind);
      tell_behind(behind);
      // The disk is looked at once a minute; below the free space the
      // settings ask, the recording ends cleanly before the disk fills.
      c.disk_low = context.folders.space_ran_out(save_folder, last_space_look);
      if (c.disk_low) return DownloadStep::abort;
      watchdog.saw_media_time(now, joiner.timeline_ms());
      // A stream without pictures has no keyframe to wait for.
      if (!joiner.has_video()) watchdog.saw_keyframe(now);
      c.trip = watchdog.check(now);
      return c.trip == WatchdogTrip::none ? DownloadStep::proceed : DownloadStep::abort;
    };
    // Asked at every piece of the stream, dozens of times a second: small
    // enough to be held without an allocation, it looks for a stop ten
    // times a second and at the watchdog and the disk twice.
    c.result = download_stream(
        address, sink,
        [&sink, &look] {
          const std::int64_t now = sink.time_for_progress();
          return sink.look_due(now) ? look(now) : DownloadStep::proceed;
        },
        context.download);
    sink.finish();
    c.bytes = sink.bytes();
    c.tags = sink.tags();
    c.whole = sink.whole();
    c.not_flv = sink.not_flv();
    c.damaged = sink.damaged();
    return c;
  };

  Connection last;
  last.result = DownloadResult::aborted;
  bool offline = false;
  // A folder that cannot take the file is told before any stream is asked for.
  const std::string folder = streamer_recording_folder(context.settings, summary.nickname,
                                                       summary.account);
  const int folder_problem = os::folder_write_problem(folder);
  if (folder_problem != 0) {
    context.folders.report_failure(folder, folder_problem);
    last.result = DownloadResult::other_failure;
  }
  if (folder_problem == 0 && !stopped_before_start && !should_stop()) {
    auto since_data = std::chrono::steady_clock::now();
    int attempt = 0;  // tries since the last connection that brought data
    for (;;) {
      last = connect(url);
      if (should_stop() || last.disk_low || session.folder_error() != 0 || session.write_failed())
        break;
      // An error page or a stream that is damaged from its first byte is
      // no progress: only FLV tags hold the bound off.
      if (last.tags > 0) {
        since_data = std::chrono::steady_clock::now();
        attempt = 0;
      }
      if (last.trip != WatchdogTrip::none) session.note_watchdog(watchdog_trip_name(last.trip));
      if (context.reconnect.bound.count() <= 0) break;
      // The connection ended while the streamer may well be live: ask again,
      // the same address at once, then fresh ones, until the streamer is seen
      // offline or the bound passes without a byte.
      bool again = false;
      while (!should_stop()) {
        ++attempt;
        wait_unless_stopped(wait_before(attempt, context.reconnect), should_stop);
        if (should_stop() || std::chrono::steady_clock::now() - since_data > context.reconnect.bound)
          break;
        if (attempt == 1 || !context.fresh_address) {
          again = true;
          break;
        }
        const FreshAddress fresh = context.fresh_address(room_id, should_stop);
        if (fresh.state == FreshAddress::State::offline) {
          offline = true;
          break;
        }
        if (fresh.state == FreshAddress::State::live) {
          url = fresh.url;
          table.set(row, StreamerField::record_url, url);
          again = true;
          break;
        }
      }
      if (!again) break;
      session.note_reconnect();
    }
  }

  begin_ending(job);
  // What the recording's end says, from the last connection and the files.
  DownloadResult result = last.result;
  std::string reason;
  if (should_stop() || stopped_before_start) {
    result = DownloadResult::aborted;
    reason = "stopped";
  } else if (last.disk_low) {
    result = DownloadResult::out_of_memory;  // "无法录制"
    reason = "disk_low";
  } else if (session.write_failed()) {
    result = DownloadResult::out_of_memory;  // "无法录制": the disk refused
    reason = "disk_full";
  } else if (session.folder_error() != 0 || folder_problem != 0) {
    result = DownloadResult::other_failure;
    reason = "no_file";
  } else if (offline || (result == DownloadResult::finished && last.whole && last.bytes > 0)) {
    result = DownloadResult::finished;
    reason = "stream_ended";
  } else if (last.not_flv || last.damaged) {
    result = DownloadResult::transfer_failure;
    reason = last.not_flv ? "not_flv" : "damaged_stream";
  } else if (last.trip != WatchdogTrip::none) {
    result = DownloadResult::transfer_failure;
    reason = std::string(watchdog_trip_name(last.trip));
  } else if (result == DownloadResult::finished || result == DownloadResult::transfer_failure) {
    // However the server ended it, a body that stops inside a tag was cut.
    result = DownloadResult::transfer_failure;
    reason = last.bytes == 0 ? "http_error" : "cut";
  } else {
    reason = "failed";
  }

  const std::string state_read = table.get(row, StreamerField::record_state);
  const auto end_state =
      end_state_for(result, state_read, stopped_before_start || job.cancelled());
  const std::string end_text = end_state ? std::string(*end_state) : state_read;
  const int reconnects = session.reconnects();
  session.finish(end_text, reason);

  summary = job.summary();
  summary.parts = session.parts();
  summary.path = session.parts().empty() ? summary.path : session.parts().back().path;
  summary.bytes = session.parts().empty() ? 0 : session.parts().back().bytes;
  summary.media_ms = session.parts().empty() ? 0 : session.parts().back().media_ms;
  summary.reason = reason;
  summary.reconnects = reconnects;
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
  summary.end_state = end_text;
  set_summary(job, summary);
  // Attempts that never opened a file (no stream, a folder that refused)
  // started nothing, so they end nothing either.
  if (session.started()) {
    JsonDocument data;
    data.create();
    data.set_text("end_state", end_text);
    data.set_text("reason", reason);
    data.set_int("parts", static_cast<int>(summary.parts.size()));
    data.set_int("reconnects", reconnects);
    data.set_text("path", summary.path);
    publish_to(context.events, event_kind::kRecordingEnded,
               recording_internal::event_streamer(streamer), reason, data.to_text_utf8());
  }
}

}  // namespace livekeep
