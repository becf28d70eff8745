// The monitor: while monitoring is on, one thread walks the streamer table
// row by row, forever, asks the platform whether each streamer is live, writes
// what it learns into the row and starts a recorder for every live streamer
// that is not being recorded. The user switches it with toggle_monitor and
// stops or re-arms one row's recording with toggle_row_recording.
//
//   Monitor monitor(table, settings, endpoints, {toasts, &switch_view, title});
//   monitor.toggle_monitor();   // on
//   ...
//   monitor.toggle_monitor();   // off: every recording aborts at its next step
//   monitor.wait_for_recorders();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "http/download.h"
#include "platform_api/endpoints.h"
#include "recording/health_log.h"
#include "recording/recorder.h"
#include "recording/save_folder_guard.h"
#include "streamers/streamer_table.h"
#include "streamers/toasts.h"

namespace livekeep {

class PlatformApi;
struct RoomInfo;
struct StreamerProfile;

enum class MonitorIcons { idle, monitoring };

// How the front end shows the monitor switch: the button's caption
// ("监控录制" while off, "停止监控" while on), the icon variants of the window,
// the tray and the button, and the tray tip.
class MonitorSwitchView {
 public:
  virtual ~MonitorSwitchView() = default;
  virtual void set_monitor_caption(std::string_view caption) = 0;
  virtual void set_monitor_icons(MonitorIcons icons) = 0;
  virtual void set_tray_tip(std::string_view tip) = 0;
};

struct MonitorFrontEnd {
  Toasts& toasts;
  MonitorSwitchView* switch_view = nullptr;  // may be null
  std::string window_title;                  // GBK; the tray tip starts with it
  // Told when a streamer goes live or offline, when the platform refuses or
  // rate-limits, and (through the recorders and the folder guard) of every
  // recording and health alert; may be null. Must outlive the monitor.
  EventStream* events = nullptr;
};

// The program's pacing. Tests shorten it; the program keeps the defaults.
struct MonitorTiming {
  std::chrono::milliseconds row_delay{300};
  std::chrono::milliseconds pass_delay{2000};
  DownloadOptions download;
  // A save folder that failed is looked at again after this; running
  // recordings look at their free space as often.
  std::chrono::milliseconds folder_retry{SaveFolderGuard::kRetryAfter};
  // How recorders ride out connections that end, fail or stall.
  ReconnectPolicy reconnect;
  // A platform that refuses queries (403, 412, 429) or fails three in a row
  // is left alone for a while: about `cool_down_first` the first time
  // (between half of it and all of it, at random, so many programs behind one
  // address do not come back together), twice as long each time it refuses
  // again before a clean pass, never longer than `cool_down_longest`.
  std::chrono::milliseconds cool_down_first{60'000};
  std::chrono::milliseconds cool_down_longest{600'000};
  // A recording that ended with its broadcast has its streamer asked again
  // this soon, whatever the pass is doing: broadcasts often restart at once.
  std::chrono::milliseconds recheck_after{2'000};
};

// Whether a reply's status means the platform refuses to answer queries for
// now (forbidden, a failed precondition the platform uses against scripts,
// too many requests).
constexpr bool is_refusal_status(int http_status) {
  return http_status == 403 || http_status == 412 || http_status == 429;
}

// The monitor's pause after the platform refused or kept failing.
struct CoolDown {
  bool active = false;  // from the refusal until a pass of clean answers
  // Until queries start again; zero once they have and the clean pass runs.
  std::chrono::milliseconds left{0};
  int http_status = 0;  // 403, 412 or 429; 0 after failures in a row
  int round = 0;        // cool-downs since the last clean pass, 1 for the first
};

// The toast a new cool-down shows (GBK): "平台拒绝查询（HTTP 429），暂停查询 45 秒"
// or "连续 3 次查询失败，暂停查询 45 秒".
std::string cool_down_notice(int http_status, int failures_in_a_row,
                             std::chrono::milliseconds pause);
// The toast once a clean pass ends it (GBK): "平台查询已恢复正常".
inline constexpr std::string_view kCoolDownOverNotice =
    "\xC6\xBD\xCC\xA8\xB2\xE9\xD1\xAF\xD2\xD1\xBB\xD6\xB8\xB4\xD5\xFD\xB3\xA3";

class Monitor {
 public:
  // The table, the settings and the front end's ports must outlive the
  // monitor.
  // `health_log`, when given, must outlive the monitor too: every recording
  // writes its health record there.
  Monitor(StreamerTable& table, const RecordingSettings& settings, Endpoints endpoints,
          MonitorFrontEnd front_end, MonitorTiming timing = {}, HealthLog* health_log = nullptr);
  // Switches off without a toast and joins every thread, waiting for the
  // recorders to write their end states.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Switches monitoring on or off; on the front end's command thread.
  // Switching on needs at least one row. Switching off returns at once: from
  // then on the monitor starts no web call, writes no field and starts no
  // recorder, and every recording aborts at its next progress step.
  void toggle_monitor();
  bool is_monitoring() const { return monitoring_.load(); }

  // The row's record and stop buttons: stops a recording row ("手动停止"),
  // re-arms any other ("自动录制", size cleared).
  void toggle_row_recording(int row);

  // Waits until every recorder has written its end state and joins every
  // thread that has ended. Recorders end by themselves only when their
  // stream ends, so switch monitoring off first to make this prompt.
  void wait_for_recorders();

  // The recordings of this run: the ended ones in the order they were
  // collected (the latest thousand), then the running ones.
  std::vector<RecordingJob::Summary> recordings() const;
  // Only the recordings still running: what views that refresh every second
  // need, without copying the ended ones.
  std::vector<RecordingJob::Summary> running_recording_summaries() const;
  int running_recordings() const;

  // Visits whose status query or room fetch got no answer at all (a network
  // failure, a server error, a reply that does not parse): counted, never
  // shown as "not live".
  struct QueryFailures {
    std::uint64_t total = 0;
    int in_a_row = 0;
  };
  QueryFailures query_failures() const;

  // Whether the monitor is leaving the platform alone, and for how long yet.
  CoolDown cool_down() const;

 private:
  enum class VisitOutcome { answered, failed, refused };
  struct Visit {
    VisitOutcome outcome = VisitOutcome::answered;
    int http_status = 0;  // the refusing reply's status
  };
  struct Recheck {
    std::string userid;
    std::chrono::steady_clock::time_point due;
  };
  struct CycleThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  void switch_on();
  void switch_off();
  // Tells the monitor thread to stop; it writes nothing once this returns.
  void stop_cycle();
  void show_switch(bool on);

  // The monitor thread.
  void run_cycle(std::stop_token stop);
  Visit visit_row(PlatformApi& api, int row, RoomInfo& info, StreamerProfile& owner,
                  const std::stop_token& stop);
  // Waits `duration`, visiting on the way every row whose recheck falls due.
  // False once a stop was requested.
  bool pause(PlatformApi& api, RoomInfo& info, StreamerProfile& owner, const std::stop_token& stop,
             std::chrono::milliseconds duration);
  bool pause(const std::stop_token& stop, std::chrono::milliseconds duration);
  // Counts a visit towards a clean pass, or starts a cool-down.
  void note_visit(const Visit& visit, int rows, const std::stop_token& stop);
  void start_cool_down(int http_status, const std::stop_token& stop);
  bool cooling_down() const;
  // Waits out a cool-down, keeping running recordings' sizes current; false
  // once a stop was requested.
  bool wait_out_cool_down(const std::stop_token& stop);
  // Asks for the streamer again soon: its broadcast just ended.
  void schedule_recheck(std::string userid);
  std::optional<std::string> take_due_recheck();
  // Writes a field unless monitoring was switched off; false once it was.
  bool write_field(const std::stop_token& stop, int row, StreamerField field,
                   std::string_view text);
  void start_recorder(const std::stop_token& stop, int row);
  // Brings a running recording's size up to date; an ended one's final size
  // is the recorder's to write.
  void refresh_recorded_size(const std::stop_token& stop, int row);
  // Whether the row's recording could be written now; when not, the row
  // says so and no stream is asked for.
  bool folders_writable(const std::stop_token& stop, int row);
  bool recorder_running_for(int row) const;
  // The row's streamer went live or offline: told once per change.
  void tell_streamer(int row, std::string_view kind, std::string data_json = {});
  // A recorder's question when its connection ended: the room's address now.
  FreshAddress fresh_address(std::string_view room_id,
                             const std::function<bool()>& should_stop) const;

  // Joins the recorder threads that have ended; the caller holds
  // recordings_mutex_.
  void reap_ended_recorders();
  void reap_cycle_threads(bool wait);

  StreamerTable& table_;
  const RecordingSettings& settings_;
  const Endpoints endpoints_;
  MonitorFrontEnd front_end_;
  const MonitorTiming timing_;

  std::atomic<bool> monitoring_{false};
  // Read by every recorder at each progress step.
  std::atomic<bool> stop_all_{false};
  SaveFolderGuard folder_guard_;
  RecorderContext recorder_context_;
  std::atomic<std::uint64_t> failed_queries_{0};
  std::atomic<int> failed_queries_in_a_row_{0};

  // The cool-down; written by the monitor thread, read by the front ends.
  mutable std::mutex cool_down_mutex_;
  bool cooling_ = false;
  int cool_down_round_ = 0;
  int cool_down_status_ = 0;
  std::chrono::steady_clock::time_point cool_down_until_{};
  int clean_visits_ = 0;  // since the last failed visit; a pass of them ends a cool-down

  // Held by the monitor thread while it writes a field or starts a recorder,
  // and by the switch while it stops the thread: once switching off has
  // returned, the thread sees its stop request before any further write.
  std::mutex write_gate_;
  std::mutex pause_mutex_;
  std::condition_variable_any pause_cv_;
  std::deque<Recheck> rechecks_;   // guarded by pause_mutex_
  bool rechecks_changed_ = false;  // guarded by pause_mutex_

  // Threads of the command thread: the running cycle and the ones told to
  // stop, joined once they have ended.
  CycleThread cycle_;
  std::vector<CycleThread> retired_cycles_;

  struct RecorderSlot {
    std::unique_ptr<RecordingJob> job;
    std::jthread thread;
  };
  mutable std::mutex recordings_mutex_;
  std::condition_variable recorder_ended_;
  std::vector<RecorderSlot> recorders_;  // running, or ended and not yet joined
  std::deque<RecordingJob::Summary> finished_;
  std::atomic<std::uint64_t> next_token_{1};
};

}  // namespace livekeep
