#include "monitor/monitor.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "json/json_document.h"
#include "streamers/state_texts.h"
#include "os/progress_texts.h"
#include "platform_api/platform_api.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// Enough for the summary of a long run; a service that runs for months must
// not grow without bound.
constexpr size_t kMaxEndedRecordingsKept = 1000;
// Failed queries in a row that make the monitor leave the platform alone.
constexpr int kFailuresBeforeCoolDown = 3;

// A cool-down's length: the round's doubling of the first length, capped,
// then drawn between half of it and all of it.
std::chrono::milliseconds cool_down_length(const MonitorTiming& timing, int round) {
  using std::chrono::milliseconds;
  const auto longest = std::max(timing.cool_down_longest, milliseconds(1));
  milliseconds base = std::min(std::max(timing.cool_down_first, milliseconds(1)), longest);
  for (int i = 1; i < round && base < longest; ++i) base = std::min(base * 2, longest);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> jitter(0, base.count() / 2);
  return milliseconds(base.count() - base.count() / 2 + jitter(random));
}

std::string whole_seconds_text(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 999) / 1000);
}

}  // namespace

std::string cool_down_notice(int http_status, int failures_in_a_row,
                             std::chrono::milliseconds pause) {
  constexpr std::string_view kPausedFor =
      "\xA3\xAC\xD4\xDD\xCD\xA3\xB2\xE9\xD1\xAF ";    // ，暂停查询
  constexpr std::string_view kSeconds = " \xC3\xEB";  // 秒
  std::string text;
  if (http_status != 0) {
    text =
        "\xC6\xBD\xCC\xA8\xBE\xDC\xBE\xF8\xB2\xE9\xD1\xAF\xA3\xA8"  // 平台拒绝查询（
        "HTTP " +
        std::to_string(http_status) + "\xA3\xA9";  // ）
  } else {
    text = "\xC1\xAC\xD0\xF8 " + std::to_string(failures_in_a_row) +  // 连续 N
           " \xB4\xCE\xB2\xE9\xD1\xAF\xCA\xA7\xB0\xDC";               // 次查询失败
  }
  return text + std::string(kPausedFor) + whole_seconds_text(pause) + std::string(kSeconds);
}

Monitor::Monitor(StreamerTable& table, const RecordingSettings& settings, Endpoints endpoints,
                 MonitorFrontEnd front_end, MonitorTiming timing, HealthLog* health_log)
    : table_(table),
      settings_(settings),
      endpoints_(std::move(endpoints)),
      front_end_(std::move(front_end)),
      timing_(timing),
      folder_guard_(front_end_.toasts),
      recorder_context_{table_,
                        settings_,
                        stop_all_,
                        timing_.download,
                        folder_guard_,
                        health_log,
                        [this](std::string_view room_id, const std::function<bool()>& should_stop) {
                          return fresh_address(room_id, should_stop);
                        },
                        timing_.reconnect,
                        front_end_.events} {
  folder_guard_.set_retry_after(timing_.folder_retry);
  folder_guard_.set_events(front_end_.events);
}

FreshAddress Monitor::fresh_address(std::string_view room_id,
                                    const std::function<bool()>& should_stop) const {
  PlatformApi api(endpoints_, settings_);
  api.set_abort_check(should_stop);
  RoomInfo info;
  StreamerProfile owner;
  const RoomFetch room = api.fetch_room_info(room_id, info, owner);
  if (room.failed) return {};
  if (!room.live) return {FreshAddress::State::offline, {}};
  return {FreshAddress::State::live, room.flv_url};
}

Monitor::~Monitor() {
  if (monitoring_) stop_cycle();
  stop_all_ = true;
  wait_for_recorders();
  reap_cycle_threads(true);
}

void Monitor::toggle_monitor() {
  if (monitoring_) {
    switch_off();
  } else {
    switch_on();
  }
}

void Monitor::switch_on() {
  if (table_.row_count() == 0) {
    front_end_.toasts.show_toast(kToastError, kAddStreamersFirst);
    return;
  }
  reap_cycle_threads(false);
  stop_all_ = false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    cycle_.thread = std::jthread([this, ended](std::stop_token stop) {
      run_cycle(stop);
      ended->store(true);
    });
  } catch (const std::system_error&) {
    front_end_.toasts.show_toast(kToastError, kMonitorStartFailed);
    return;
  }
  cycle_.ended = std::move(ended);
  show_switch(true);
  monitoring_ = true;
}

void Monitor::switch_off() {
  stop_cycle();
  show_switch(false);
  // Said before the recordings are told to stop, so it always comes before
  // their end states.
  front_end_.toasts.show_toast(kToastNormal, kMonitoringStopped);
  stop_all_ = true;
}

void Monitor::stop_cycle() {
  {
    std::lock_guard gate(write_gate_);
    cycle_.thread.request_stop();
  }
  // The thread may still be leaving a web call; it is joined once it has
  // ended, never waited for here.
  retired_cycles_.push_back(std::move(cycle_));
  cycle_ = {};
  monitoring_ = false;
}

void Monitor::show_switch(bool on) {
  MonitorSwitchView* view = front_end_.switch_view;
  if (view == nullptr) return;
  view->set_monitor_icons(on ? MonitorIcons::monitoring : MonitorIcons::idle);
  view->set_tray_tip(on ? front_end_.window_title + std::string(kTrayTipMonitoringSuffix)
                        : front_end_.window_title);
  view->set_monitor_caption(on ? kMonitorOnCaption : kMonitorOffCaption);
}

void Monitor::run_cycle(std::stop_token stop) {
  PlatformApi api(endpoints_, settings_);
  api.set_abort_check([&stop] { return stop.stop_requested(); });
  // Refilled by every fetch whose reply is valid, as the row writes expect.
  RoomInfo info;
  StreamerProfile owner;
  // Switching off and on again does not cut a cool-down short.
  if (!wait_out_cool_down(stop)) return;
  while (!stop.stop_requested()) {
    // Rows added meanwhile join on the next pass.
    const int rows = table_.row_count();
    for (int row = 0; row < rows && row < table_.row_count(); ++row) {
      if (stop.stop_requested()) return;
      const Visit visit = visit_row(api, row, info, owner, stop);
      note_visit(visit, rows, stop);
      if (cooling_down() && visit.outcome != VisitOutcome::answered) {
        if (!wait_out_cool_down(stop)) return;
        // The row that went unanswered is asked again first, so a platform
        // that allows only a few queries at a time still reaches every row.
        --row;
        continue;
      }
      if (!pause(api, info, owner, stop, timing_.row_delay)) return;
      if (!wait_out_cool_down(stop)) return;  // a recheck may have met a refusal
    }
    if (rows == 0) note_visit({}, 0, stop);
    {
      std::lock_guard lock(recordings_mutex_);
      reap_ended_recorders();
    }
    if (!pause(api, info, owner, stop, timing_.pass_delay)) return;
    if (!wait_out_cool_down(stop)) return;
  }
}

Monitor::Visit Monitor::visit_row(PlatformApi& api, int row, RoomInfo& info, StreamerProfile& owner,
                                  const std::stop_token& stop) {
  const std::string userid = table_.get(row, StreamerField::userid);
  if (stop.stop_requested()) return {};
  // The setting may change at any time; running recordings look at it too.
  folder_guard_.set_min_free_bytes(static_cast<std::uint64_t>(settings_.min_free_megabytes()) *
                                   1024 * 1024);
  // Only the room id counts; the room-info fetch alone decides "live".
  const LiveStatus status = api.query_live_status(userid);
  if (stop.stop_requested()) return {};
  // A platform that refuses is asked nothing more until the cool-down ends.
  const bool status_refused = is_refusal_status(status.http_status);
  RoomFetch room;
  if (!status_refused) room = api.fetch_room_info(status.room_id, info, owner);
  if (stop.stop_requested()) return {};
  // No answer is not "not live": the row keeps what it last knew, and a
  // running recording keeps showing its size.
  // A refusal counts even where the query did not matter (a room fetch for
  // a streamer who is not live).
  const int refusal = status_refused ? status.http_status : room.http_status;
  const bool refused = is_refusal_status(refusal);
  if (refused || status.failed || (room.failed && !status.room_id.empty())) {
    ++failed_queries_;
    ++failed_queries_in_a_row_;
    refresh_recorded_size(stop, row);
    if (refused) return {VisitOutcome::refused, refusal};
    return {VisitOutcome::failed, 0};
  }
  failed_queries_in_a_row_ = 0;
  const bool was_live = table_.get(row, StreamerField::live_state) == kLive;
  if (!room.live) {
    if (write_field(stop, row, StreamerField::live_state, kNotLive) && was_live)
      tell_streamer(row, event_kind::kStreamerOffline);
    return {};
  }

  const std::string state = table_.get(row, StreamerField::record_state);
  const bool written = write_field(stop, row, StreamerField::live_state, kLive) &&
                       write_field(stop, row, StreamerField::live_start_text, info.start_text) &&
                       write_field(stop, row, StreamerField::viewer_text, info.viewer_text) &&
                       write_field(stop, row, StreamerField::room_id, status.room_id) &&
                       write_field(stop, row, StreamerField::hls_url, info.hls_url);
  if (!written) return {};
  if (!was_live) {
    JsonDocument data;
    data.create();
    data.set_text("room_id", status.room_id);
    tell_streamer(row, event_kind::kStreamerLive, data.to_text_utf8());
  }

  if (state == kRecording || state == kManuallyStopped) {
    refresh_recorded_size(stop, row);
    return {};
  }
  // The row's previous recording is still winding down after a stop the
  // user took back at once: two recorders must never share a row.
  if (recorder_running_for(row) || stop.stop_requested()) return {};
  if (!folders_writable(stop, row)) return {};

  // A fresh address for the recording.
  const RoomFetch again = api.fetch_room_info(status.room_id, info, owner);
  if (stop.stop_requested()) return {};
  if (is_refusal_status(again.http_status)) {
    ++failed_queries_;
    ++failed_queries_in_a_row_;
    return {VisitOutcome::refused, again.http_status};
  }
  if (!again.live) {
    write_field(stop, row, StreamerField::record_url, kFetchFailed);
    return {};
  }
  if (!write_field(stop, row, StreamerField::record_url, again.flv_url)) return {};
  start_recorder(stop, row);
  return {};
}

void Monitor::note_visit(const Visit& visit, int rows, const std::stop_token& stop) {
  if (visit.outcome == VisitOutcome::refused) {
    start_cool_down(visit.http_status, stop);
    return;
  }
  if (visit.outcome == VisitOutcome::failed) {
    if (failed_queries_in_a_row_.load() >= kFailuresBeforeCoolDown) {
      start_cool_down(0, stop);
      return;
    }
    std::lock_guard lock(cool_down_mutex_);
    clean_visits_ = 0;
    return;
  }
  bool ended = false;
  {
    std::lock_guard lock(cool_down_mutex_);
    if (clean_visits_ < (1 << 30)) ++clean_visits_;
    if (clean_visits_ >= rows && cool_down_round_ > 0) {
      // A whole pass answered: the platform is content again.
      ended = cooling_;
      cooling_ = false;
      cool_down_round_ = 0;
      cool_down_status_ = 0;
    }
  }
  if (!ended) return;
  std::lock_guard gate(write_gate_);
  if (!stop.stop_requested()) front_end_.toasts.show_toast(kToastNormal, kCoolDownOverNotice);
}

void Monitor::start_cool_down(int http_status, const std::stop_token& stop) {
  std::chrono::milliseconds length;
  int round;
  {
    std::lock_guard lock(cool_down_mutex_);
    round = ++cool_down_round_;
    length = cool_down_length(timing_, round);
    cooling_ = true;
    cool_down_status_ = http_status;
    cool_down_until_ = std::chrono::steady_clock::now() + length;
    clean_visits_ = 0;
  }
  // Said once per episode; the rows, the run view and the title bar show
  // the time left of every round.
  if (round > 1) return;
  const int failures = failed_queries_in_a_row_.load();
  std::lock_guard gate(write_gate_);
  if (stop.stop_requested()) return;
  front_end_.toasts.show_toast(kToastWarning, cool_down_notice(http_status, failures, length));
  std::string detail = http_status != 0 ? "HTTP " + std::to_string(http_status)
                                        : std::to_string(failures) + " failed queries in a row";
  publish_to(front_end_.events, event_kind::kAlertPlatformRefusing, {}, std::move(detail),
             "{\"http_status\":" + std::to_string(http_status) + ",\"pause_ms\":" +
                 std::to_string(length.count()) + ",\"round\":" + std::to_string(round) + "}");
}

bool Monitor::cooling_down() const {
  std::lock_guard lock(cool_down_mutex_);
  return cooling_ && std::chrono::steady_clock::now() < cool_down_until_;
}

CoolDown Monitor::cool_down() const {
  std::lock_guard lock(cool_down_mutex_);
  CoolDown state;
  state.active = cooling_;
  if (!cooling_) return state;
  const auto left = cool_down_until_ - std::chrono::steady_clock::now();
  state.left =
      std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
  state.http_status = cool_down_status_;
  state.round = cool_down_round_;
  return state;
}

bool Monitor::wait_out_cool_down(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(cool_down_mutex_);
      if (!cooling_) return true;
      until = cool_down_until_;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return true;
    // Recordings go on meanwhile, and their rows keep showing them grow.
    if (!pause(stop, std::min(left, timing_.pass_delay))) return false;
    for (int row = 0; row < table_.row_count(); ++row) refresh_recorded_size(stop, row);
  }
  return false;
}

void Monitor::schedule_recheck(std::string userid) {
  {
    std::lock_guard lock(pause_mutex_);
    rechecks_.push_back(
        {std::move(userid), std::chrono::steady_clock::now() + timing_.recheck_after});
    rechecks_changed_ = true;
  }
  pause_cv_.notify_all();
}

std::optional<std::string> Monitor::take_due_recheck() {
  // The caller holds pause_mutex_.
  const auto now = std::chrono::steady_clock::now();
  for (auto it = rechecks_.begin(); it != rechecks_.end(); ++it) {
    if (it->due > now) continue;
    std::string userid = std::move(it->userid);
    rechecks_.erase(it);
    return userid;
  }
  return std::nullopt;
}

void Monitor::tell_streamer(int row, std::string_view kind, std::string data_json) {
  if (front_end_.events == nullptr) return;
  EventStreamer streamer{table_.get(row, StreamerField::userid),
                         gbk_to_utf8(table_.get(row, StreamerField::nickname)),
                         gbk_to_utf8(table_.get(row, StreamerField::account))};
  front_end_.events->publish(kind, std::move(streamer), {}, std::move(data_json));
}

void Monitor::refresh_recorded_size(const std::stop_token& stop, int row) {
  const std::string state = table_.get(row, StreamerField::record_state);
  if (state != kRecording && state != kManuallyStopped) return;
  const std::string size = file_size_text(table_.get(row, StreamerField::record_path), true);
  std::lock_guard gate(write_gate_);
  if (stop.stop_requested()) return;
  std::lock_guard lock(recordings_mutex_);
  for (RecorderSlot& slot : recorders_) {
    if (slot.job->row() == row && !slot.job->finished())
      if (slot.job->write_running_size(table_, size)) return;
  }
  // No recording runs for the row: its last file is final, as is its size.
  if (state == kManuallyStopped) table_.set(row, StreamerField::recorded_size, size);
}

bool Monitor::folders_writable(const std::stop_token& stop, int row) {
  const std::string save_folder = settings_.recording_folder();
  const std::string folder = streamer_recording_folder(
      settings_, table_.get(row, StreamerField::nickname), table_.get(row, StreamerField::account));
  if (folder_guard_.may_record(save_folder) && folder_guard_.may_record(folder)) return true;
  const int error = std::max(folder_guard_.current_error(save_folder),
                             folder_guard_.current_error(folder));
  write_field(stop, row, StreamerField::record_state,
              error == ENOSPC ? kCannotRecord : kRecordFailed);
  return false;
}

bool Monitor::pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::unique_lock lock(pause_mutex_);
  pause_cv_.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

bool Monitor::pause(PlatformApi& api, RoomInfo& info, StreamerProfile& owner,
                    const std::stop_token& stop, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (true) {
    std::optional<std::string> due;
    {
      std::unique_lock lock(pause_mutex_);
      auto wake = deadline;
      for (const Recheck& r : rechecks_) wake = std::min(wake, r.due);
      pause_cv_.wait_until(lock, stop, wake, [this] { return rechecks_changed_; });
      rechecks_changed_ = false;
      if (stop.stop_requested()) return false;
      due = take_due_recheck();
    }
    if (due && !cooling_down()) {
      // Rows may have moved since the recheck was asked for: find it again.
      for (int row = 0; row < table_.row_count(); ++row) {
        if (table_.get(row, StreamerField::userid) != *due) continue;
        note_visit(visit_row(api, row, info, owner, stop), table_.row_count(), stop);
        break;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return true;
  }
}

bool Monitor::write_field(const std::stop_token& stop, int row, StreamerField field,
                          std::string_view text) {
  std::lock_guard gate(write_gate_);
  if (stop.stop_requested()) return false;
  table_.set(row, field, text);
  return true;
}

void Monitor::start_recorder(const std::stop_token& stop, int row) {
  std::lock_guard gate(write_gate_);
  if (stop.stop_requested()) return;

  const std::uint64_t token = next_token_++;
  // Written before the thread starts, so a recorder that ends at once has
  // the last word on its row.
  table_.set(row, StreamerField::record_state, kRecording);
  table_.set(row, StreamerField::recorded_size, "");
  table_.set(row, StreamerField::recorder_handle, std::to_string(token));

  bool started = false;
  {
    // The job is findable by the stop button before its thread runs.
    std::lock_guard lock(recordings_mutex_);
    recorders_.reserve(recorders_.size() + 1);
    recorders_.push_back({std::make_unique<RecordingJob>(token, row), {}});
    RecordingJob* job = recorders_.back().job.get();
    try {
      recorders_.back().thread = std::jthread([this, job] {
        Recorder::run(recorder_context_, *job);
        // Read while the row cannot move yet: it is still being recorded.
        const bool broadcast_ended = job->summary().reason == "stream_ended";
        std::string userid = table_.get(job->row(), StreamerField::userid);
        {
          std::lock_guard ended(recordings_mutex_);
          job->mark_finished();
        }
        recorder_ended_.notify_all();
        if (broadcast_ended && monitoring_) schedule_recheck(std::move(userid));
      });
      started = true;
    } catch (const std::system_error&) {
      recorders_.pop_back();
    }
  }
  if (!started) {
    table_.set(row, StreamerField::record_state, kFault);
    table_.set(row, StreamerField::recorder_handle, "");
  }
}

bool Monitor::recorder_running_for(int row) const {
  std::lock_guard lock(recordings_mutex_);
  return std::any_of(recorders_.begin(), recorders_.end(), [row](const RecorderSlot& slot) {
    return slot.job->row() == row && !slot.job->finished();
  });
}

void Monitor::toggle_row_recording(int row) {
  const std::string state = table_.get(row, StreamerField::record_state);
  if (state != kRecording) {
    table_.set(row, StreamerField::record_state, kAutoRecord);
    table_.set(row, StreamerField::recorded_size, "");
    return;
  }
  table_.set(row, StreamerField::record_state, kManuallyStopped);
  // Every recording of the row hears its own stop; a second stop elsewhere
  // can never cancel this one.
  std::lock_guard lock(recordings_mutex_);
  for (RecorderSlot& slot : recorders_) {
    if (slot.job->row() == row && !slot.job->finished()) slot.job->cancel();
  }
}

void Monitor::wait_for_recorders() {
  std::unique_lock lock(recordings_mutex_);
  recorder_ended_.wait(lock, [this] {
    return std::all_of(recorders_.begin(), recorders_.end(),
                       [](const RecorderSlot& slot) { return slot.job->finished(); });
  });
  reap_ended_recorders();
}

void Monitor::reap_ended_recorders() {
  for (auto it = recorders_.begin(); it != recorders_.end();) {
    if (!it->job->finished()) {
      ++it;
      continue;
    }
    // The thread is past its last use of the lock: joining cannot block.
    if (it->thread.joinable()) it->thread.join();
    finished_.push_back(it->job->summary());
    if (finished_.size() > kMaxEndedRecordingsKept) finished_.pop_front();
    it = recorders_.erase(it);
  }
}

void Monitor::reap_cycle_threads(bool wait) {
  std::erase_if(retired_cycles_, [wait](CycleThread& cycle) {
    if (!wait && cycle.ended && !cycle.ended->load()) return false;
    if (cycle.thread.joinable()) cycle.thread.join();
    return true;
  });
}

std::vector<RecordingJob::Summary> Monitor::recordings() const {
  std::lock_guard lock(recordings_mutex_);
  std::vector<RecordingJob::Summary> all(finished_.begin(), finished_.end());
  for (const RecorderSlot& slot : recorders_) all.push_back(slot.job->summary());
  return all;
}

std::vector<RecordingJob::Summary> Monitor::running_recording_summaries() const {
  std::lock_guard lock(recordings_mutex_);
  std::vector<RecordingJob::Summary> running;
  for (const RecorderSlot& slot : recorders_) {
    RecordingJob::Summary summary = slot.job->summary();
    if (summary.end_state.empty()) running.push_back(std::move(summary));
  }
  return running;
}

Monitor::QueryFailures Monitor::query_failures() const {
  return {failed_queries_.load(), failed_queries_in_a_row_.load()};
}

int Monitor::running_recordings() const {
  std::lock_guard lock(recordings_mutex_);
  return static_cast<int>(
      std::count_if(recorders_.begin(), recorders_.end(),
                    [](const RecorderSlot& slot) { return !slot.job->finished(); }));
}

}  // namespace livekeep
