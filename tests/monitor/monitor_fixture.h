// A monitor on a stand-in platform with a small cast of streamers, short
// delays, and recorders of everything the monitor tells its front end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/final_metadata.h"
#include "common/scoped_env.h"
#include "common/stand_in_endpoints.h"
#include "common/temp_dir.h"
#include "config/recording_settings.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "platform_api/platform_api.h"
#include "recording/health_log.h"
#include "stand_in_platform/stand_in_platform.h"
#include "streamers/state_texts.h"
#include "streamers/streamer_table.h"
#include "text/encoding.h"

namespace livekeep::test {

// Every toast, switch change and table write in one ordered sequence, so a
// test can tell which came first.
class FrontEndLog : public Toasts, public MonitorSwitchView, public StreamerTableObserver {
 public:
  struct Event {
    std::string what;  // "toast", "caption", "icons", "tip", "field", "add", "remove"
    int row = -1;
    StreamerField field = StreamerField::nickname;
    std::string text;  // GBK
    std::thread::id thread;
  };

  explicit FrontEndLog(const StreamerTable& table) : table_(table) {}

  void show_toast(std::string_view kind, std::string_view message) override {
    push("toast", -1, {}, std::string(kind) + "|" + std::string(message));
  }
  void set_monitor_caption(std::string_view caption) override {
    push("caption", -1, {}, std::string(caption));
  }
  void set_monitor_icons(MonitorIcons icons) override {
    push("icons", -1, {}, icons == MonitorIcons::monitoring ? "monitoring" : "idle");
  }
  void set_tray_tip(std::string_view tip) override { push("tip", -1, {}, std::string(tip)); }
  void row_added(int row) override { push("add", row, {}, ""); }
  void row_removed(int row) override { push("remove", row, {}, ""); }
  void field_changed(int row, StreamerField field) override {
    push("field", row, field, table_.get(row, field));
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The texts written to one field of one row, in order.
  std::vector<std::string> writes(int row, StreamerField field) const {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (e.what == "field" && e.row == row && e.field == field) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> of_kind(std::string_view what) const {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (e.what == what) out.push_back(e.text);
    return out;
  }

 private:
  void push(std::string what, int row, StreamerField field, std::string text) {
    Event e{std::move(what), row, field, std::move(text), std::this_thread::get_id()};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }

  const StreamerTable& table_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

inline std::string toast_text(std::string_view kind, std::string_view message) {
  return std::string(kind) + "|" + std::string(message);
}

struct CastMember {
  const char* uid;
  const char* sec_uid;
  const char* room;
  const char* nickname;  // UTF-8
  const char* account;
};

// Three live streamers and one offline; streams at 8 Mbit/s keep tests short.
inline constexpr CastMember kAlpha = {"7100000000000000001", "sec-alpha", "7200000000000000001",
                                      "阿尔法", "alpha"};
inline constexpr CastMember kBeta = {"7100000000000000002", "sec-beta", "7200000000000000002",
                                     "贝塔/直播", "beta"};
inline constexpr CastMember kGamma = {"7100000000000000003", "sec-gamma", "7200000000000000003",
                                      "Gamma", "gamma"};
inline constexpr CastMember kDelta = {"7100000000000000004", "sec-delta", "7200000000000000004",
                                      "德尔塔", "delta"};

// A cast member as the stand-in knows it, without streams.
inline stand_in::ScenarioStreamer streamer_of(const CastMember& m, bool live) {
  stand_in::ScenarioStreamer s = stand_in::make_streamer({.uid = m.uid,
                                                          .sec_uid = m.sec_uid,
                                                          .nickname = m.nickname,
                                                          .account = m.account,
                                                          .short_id = "1",
                                                          .live = live,
                                                          .room_id = m.room});
  s.user_count = 100;
  s.create_time = 1709644025;
  return s;
}

inline stand_in::Scenario monitor_cast() {
  using stand_in::built_in_stream;
  using stand_in::StreamMedia;
  stand_in::Scenario scenario;
  for (const CastMember& m : {kAlpha, kBeta, kGamma, kDelta}) {
    stand_in::ScenarioStreamer s = streamer_of(m, std::string_view(m.uid) != kDelta.uid);
    // Recordings are compared byte for byte with the synthetic stream.
    s.streams["FULL_HD1"] = built_in_stream(StreamMedia::kSynthetic, 8'000'000);
    s.streams["HD1"] = built_in_stream(StreamMedia::kSynthetic, 4'000'000);
    s.streams["fallback"] = built_in_stream(StreamMedia::kSynthetic, 2'000'000);
    scenario.streamers.push_back(s);
  }
  return scenario;
}

inline StreamerProfile profile_of(const CastMember& m) {
  // The nickname as the platform client would clean it.
  std::string nickname = utf8_to_gbk(m.nickname);
  std::erase(nickname, '/');
  return {nickname, m.account, m.uid, "", m.sec_uid};
}

// One stand-in platform, home folder, table and monitor; a test makes a
// fresh one for every case it runs.
class MonitorWorld {
 public:
  explicit MonitorWorld(stand_in::Scenario scenario = monitor_cast()) {
    std::string error;
    started_ = platform_.start(std::move(scenario), &error);
    EXPECT_TRUE(started_) << error;
    settings_.apply_setting_defaults(home_.path());
    settings_.set_definition(kDefinitionBluRay);
    table_.add_observer(&log_);
  }
  ~MonitorWorld() {
    monitor_.reset();
    table_.remove_observer(&log_);
    platform_.stop();
  }
  MonitorWorld(const MonitorWorld&) = delete;
  MonitorWorld& operator=(const MonitorWorld&) = delete;

  bool started() const { return started_; }

  Endpoints endpoints() const { return endpoints_of(platform_); }

  static MonitorTiming fast_timing() {
    MonitorTiming timing;
    timing.row_delay = std::chrono::milliseconds(10);
    timing.pass_delay = std::chrono::milliseconds(50);
    timing.download.stall_limit = std::chrono::seconds(2);
    // These cases follow one connection to its end; riding out connections
    // is tested on its own, against broadcasts.
    timing.reconnect.bound = std::chrono::milliseconds(0);
    // Cases that make the platform fail must not wait minutes for it.
    timing.cool_down_first = std::chrono::milliseconds(100);
    timing.cool_down_longest = std::chrono::milliseconds(400);
    return timing;
  }

  // Made on first use, with the timing and endpoints of that first call.
  // `events`, when given, hears what the monitor tells.
  Monitor& monitor(MonitorTiming timing = fast_timing(), std::optional<Endpoints> e = {},
                   EventStream* events = nullptr) {
    if (!monitor_) {
      monitor_ = std::make_unique<Monitor>(table_, settings_, e ? *e : endpoints(),
                                           MonitorFrontEnd{log_, &log_, kWindowTitle, events},
                                           timing, &health_log_);
    }
    return *monitor_;
  }
  void end_monitor() { monitor_.reset(); }

  int add(const CastMember& m) {
    table_.add(profile_of(m));
    return table_.row_count() - 1;
  }

  // Live-status requests that asked for this streamer: one per visit.
  int visits(const CastMember& m) const {
    int n = 0;
    for (const auto& r : platform_.requests_to("/webcast/distribution/check_user_live_status/"))
      if (r.body.find(m.uid) != std::string::npos) ++n;
    return n;
  }
  // Waits for `passes` more visits of the streamer's row.
  bool wait_for_visits(const CastMember& m, int passes) {
    const int target = visits(m) + passes;
    return eventually([&] { return visits(m) >= target; });
  }

  std::string get(int row, StreamerField field) const { return table_.get(row, field); }
  std::string state(int row) const { return get(row, StreamerField::record_state); }
  std::vector<RecordingJob::Summary> recordings() const { return monitor_->recordings(); }
  std::vector<RecordingJob::Summary> ended_recordings() const {
    std::vector<RecordingJob::Summary> ended;
    for (auto& r : recordings())
      if (!r.end_state.empty()) ended.push_back(r);
    return ended;
  }
  bool recording_with_bytes(int row, std::uint64_t bytes) const {
    if (state(row) != kRecording) return false;
    const auto size = os::file_size(get(row, StreamerField::record_path));
    return size && *size >= bytes;
  }

  // The file must be exactly the stream's first whole tags: nothing lost,
  // nothing added, no torn tag at the end.
  void expect_whole_tags_of(const std::string& path, const CastMember& m,
                            std::string_view key) const {
    const auto bytes = os::read_file(path);
    ASSERT_TRUE(bytes) << path;
    ASSERT_FALSE(bytes->empty()) << path;
    EXPECT_TRUE(*bytes == as_finished(platform_.expected_stream_bytes(m.uid, key, bytes->size())))
        << path << " (" << bytes->size() << " bytes) is not the " << key << " stream's start";
  }

  static constexpr const char* kWindowTitle = "LiveKeep";

  ScopedEnv clock_{"LC_ALL", "C"};
  TempDir home_;
  // Every recording's health record, as the programs keep it in the home folder.
  HealthLog health_log_{home_.path()};
  stand_in::StandInPlatform platform_;
  RecordingSettings settings_;
  StreamerTable table_;
  FrontEndLog log_{table_};

 private:
  bool started_ = false;
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace livekeep::test
