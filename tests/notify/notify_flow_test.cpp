// The events of real recordings against the stand-in platform, and what
// follows them: webhooks that hang or refuse beside a recording, and the
// post-recording command for every part.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/stand_in_endpoints.h"
#include "common/temp_dir.h"
#include "config/recording_settings.h"
#include "monitor/monitor.h"
#include "notify/post_command.h"
#include "notify/webhook_receiver.h"
#include "notify/webhook_sender.h"
#include "os/os.h"
#include "recording/health_log.h"
#include "stand_in_platform/stand_in_platform.h"
#include "streamers/state_texts.h"
#include "streamers/streamer_table.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Three uids that only these tests use; the fixture's add() and visits() find each streamer by
// them.
constexpr const char* kAlphaUid = "7100000000000000041";
constexpr const char* kHostileUid = "7100000000000000042";
constexpr const char* kOfflineUid = "7100000000000000043";
// Everything a shell would act on, in one nickname.
constexpr const char* kHostileNickname =
    "$(touch pwned); `touch pwned2` & rm -rf canary > out 'a\"b' * ~ $HOME || true";

// Builds the platform's cast: alpha and hostile are live and offline is not. Each one gets the
// same synthetic built-in stream and a single FULL_HD1 quality. user_count and create_time are
// fixed so that every streamer answers alike.
stand_in::Scenario cast() {
  const stand_in::StreamerBasics members[] = {
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {kAlphaUid, "sec-alpha", "阿尔法", "alpha", "1", true, "7200000000000000041"},
      {kHostileUid, "sec-hostile", kHostileNickname, "hostile", "1", true, "7200000000000000042"},
      {kOfflineUid, "sec-off", "休息", "off", "1", false, "7200000000000000043"},
  };
  stand_in::Scenario scenario;
  for (const auto& m : members) {
    stand_in::ScenarioStreamer s = stand_in::make_streamer(
        m, stand_in::built_in_stream(stand_in::StreamMedia::kSynthetic, 4'000'000), {"FULL_HD1"});
    s.user_count = 10;
    s.create_time = 1709644025;
    scenario.streamers.push_back(s);
  }
  return scenario;
}

// Discards every toast, so the monitor can show alerts without any desktop being present.
class NoToasts : public Toasts {
 public:
  void show_toast(std::string_view, std::string_view) override {}
};

// A stand-in platform, a home folder, the table, the event stream and a
// monitor publishing to it.
class NotifyFlow : public ::testing::Test {
 protected:
  // The platform must be running before the monitor is built. apply_setting_defaults roots the
  // recording settings in the temporary home folder, so parts and recordings.jsonl land there.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform_.start(cast(), &error)) << error;
    settings_.apply_setting_defaults(home_.path());
  }
  // Destroys the monitor first, so it is gone before the platform it queries stops.
  void TearDown() override {
    monitor_.reset();
    platform_.stop();
  }

  // Shrinks the monitor's waits to milliseconds, so a whole live-to-offline cycle finishes within
  // a test's run.
  static MonitorTiming fast_timing() {
    MonitorTiming timing;
    timing.row_delay = milliseconds(10);
    timing.pass_delay = milliseconds(50);
    timing.download.stall_limit = std::chrono::seconds(2);
    timing.reconnect.bound = milliseconds(0);  // one connection a recording
    // A refusing platform is left alone only briefly here.
    timing.cool_down_first = milliseconds(100);
    timing.cool_down_longest = milliseconds(400);
    return timing;
  }

  // Created on first call, so any change a test makes to settings_ (such as the split size) is
  // already in place when the monitor is built.
  Monitor& monitor() {
    if (!monitor_) {
      monitor_ = std::make_unique<Monitor>(table_, settings_, endpoints_of(platform_),
                                           MonitorFrontEnd{toasts_, nullptr, "LiveKeep", &events_},
                                           fast_timing(), &health_);
    }
    return *monitor_;
  }

  // Stores the nickname as GBK and returns the new row's index, which is row_count minus one. The
  // sec_uid is "sec-" plus the account, which matches what cast() gives the platform.
  int add(const char* uid, const std::string& nickname_utf8, const char* account) {
    table_.add({utf8_to_gbk(nickname_utf8), account, uid, "", std::string("sec-") + account});
    return table_.row_count() - 1;
  }

  // Counts the live-status queries whose body names the uid. The tests use the growth of this
  // count as proof that the monitor keeps polling.
  int visits(const char* uid) const {
    int n = 0;
    for (const auto& r : platform_.requests_to("/webcast/distribution/check_user_live_status/"))
      if (r.body.find(uid) != std::string::npos) ++n;
    return n;
  }

  // Reads 0 while the row has no file yet, because of value_or(0).
  std::uint64_t recorded_bytes(int row) const {
    return os::file_size(table_.get(row, StreamerField::record_path)).value_or(0);
  }

  // The events of one kind, or about one streamer, so far.
  std::vector<Event> events_of(std::string_view kind) const {
    std::vector<Event> out;
    for (const Event& e : events_.after(0))
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<Event> events_about(const std::string& userid) const {
    std::vector<Event> out;
    for (const Event& e : events_.after(0))
      if (e.streamer.userid == userid) out.push_back(e);
    return out;
  }

  // Lines that do not parse, or that parse to something other than an object, are skipped instead
  // of throwing, because parse is called with exceptions off.
  std::vector<nlohmann::json> health_lines(std::string_view event) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(home_ / "recordings.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json["event"] == event) lines.push_back(std::move(json));
    }
    return lines;
  }

  TempDir home_;
  stand_in::StandInPlatform platform_;
  RecordingSettings settings_;
  StreamerTable table_;
  EventStream events_;
  // Declared after home_, so home_ already exists when its path is taken here. monitor_ comes
  // last, so it is destroyed before the objects it refers to.
  HealthLog health_{home_.path()};
  NoToasts toasts_;
  std::unique_ptr<Monitor> monitor_;
};

// Runs one full recording: live, recorded past 200 KB, set offline, then monitoring is switched
// off. wait_for_recorders runs before the events are read, so every recorder has published its
// last event by then.
TEST_F(NotifyFlow, ARecordingIsToldFromLiveToOfflineInOrder) {
  const int row = add(kAlphaUid, "阿尔法", "alpha");
  monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return recorded_bytes(row) > 200'000; }));
  platform_.set_live(kAlphaUid, false);
  ASSERT_TRUE(eventually([&] { return !events_of(event_kind::kStreamerOffline).empty(); }));
  monitor().toggle_monitor();
  monitor().wait_for_recorders();

  const std::vector<Event> told = events_about(kAlphaUid);
  std::vector<std::string> kinds;
  for (const Event& e : told) kinds.push_back(e.kind);
  // Expects exactly five kinds, one part in order, because the split size is not lowered and there
  // is one connection per recording.
  EXPECT_EQ(kinds, (std::vector<std::string>{"streamer_live", "recording_started", "part_closed",
                                             "recording_ended", "streamer_offline"}));
  std::set<std::string> ids;
  // Sequence numbers strictly increase and ids never repeat among this streamer's events. Every
  // event also serialises to valid JSON.
  for (size_t i = 0; i < told.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(told[i].sequence, told[i - 1].sequence);
    }
    ids.insert(told[i].id);
    EXPECT_EQ(told[i].streamer.nickname, "阿尔法");
    EXPECT_EQ(told[i].streamer.account, "alpha");
    EXPECT_FALSE(nlohmann::json::parse(told[i].to_json()).is_discarded());
  }
  EXPECT_EQ(ids.size(), told.size());
  // Asserted here so that the indexes 0 to 3 below are in range.
  ASSERT_EQ(told.size(), 5u);

  const auto live = nlohmann::json::parse(told[0].data_json);
  EXPECT_EQ(live["room_id"], "7200000000000000041");
  const auto started = nlohmann::json::parse(told[1].data_json);
  const auto part = nlohmann::json::parse(told[2].data_json);
  const auto ended = nlohmann::json::parse(told[3].data_json);
  // The part's record is its health line: the same id and path as the start.
  EXPECT_EQ(part["event"], "end");
  EXPECT_EQ(part["id"], started["id"]);
  EXPECT_EQ(part["path"], told[1].detail);
  EXPECT_EQ(told[2].detail, told[1].detail);
  // The size in the part_closed data equals the file's size on disk after the recording ended.
  EXPECT_EQ(part["bytes"].get<std::uint64_t>(), fs::file_size(told[2].detail));
  EXPECT_EQ(told[3].detail, "stream_ended");
  EXPECT_EQ(ended["reason"], "stream_ended");
  EXPECT_EQ(ended["end_state"], "录制完成");
  EXPECT_EQ(ended["parts"], 1);
  EXPECT_EQ(ended["path"], told[1].detail);
  // Health lines name the same part.
  const auto ends = health_lines("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["id"], part["id"]);
}

// The offline streamer is only ever queried, never recorded, so refusals are the only thing that
// can raise an alert. The expected result is one alert per run of refusals: the 429 run, then
// after queries are answered again, a separate 412 run.
TEST_F(NotifyFlow, ThePlatformRefusingIsOneAlertUntilItAnswersAgain) {
  add(kOfflineUid, "休息", "off");
  monitor().toggle_monitor();
  // Waits for two answered queries first, so the refusals start against a monitor that is already
  // polling normally.
  ASSERT_TRUE(eventually([&] { return visits(kOfflineUid) >= 2; }));
  const int before = visits(kOfflineUid);
  platform_.refuse_api_requests(429, 3);
  // Refused visits, then some answered again.
  ASSERT_TRUE(eventually([&] { return visits(kOfflineUid) >= before + 5; }));
  platform_.refuse_api_requests(412, 1);
  ASSERT_TRUE(
      eventually([&] { return events_of(event_kind::kAlertPlatformRefusing).size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return visits(kOfflineUid) >= before + 8; }));
  const auto alerts = events_of(event_kind::kAlertPlatformRefusing);
  // Exactly two alerts: the first run did not raise a second alert while it lasted.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].detail, "HTTP 429");
  EXPECT_EQ(nlohmann::json::parse(alerts[0].data_json)["http_status"], 429);
  EXPECT_EQ(alerts[1].detail, "HTTP 412");
  // The alert concerns the platform, not any one streamer, so it names no userid.
  EXPECT_TRUE(alerts[0].streamer.userid.empty());
  // An offline streamer never read as live was never told as going offline.
  EXPECT_TRUE(events_of(event_kind::kStreamerOffline).empty());
}

// A webhook sender listens on the same event stream as the monitor. One hook never answers and the
// other address refuses connections. Neither may slow the recording or the polling.
TEST_F(NotifyFlow, HooksThatHangOrRefuseNeverHoldUpARecordingOrTheMonitor) {
  SilentReceiver silent;
  ASSERT_TRUE(silent.ok());
  const std::string refused = refusing_url();
  // With the long idle timeout and total limit, the sender cannot give up on the silent hook while
  // the test runs.
  WebhookOptions hang_on;  // the silent hook stays hung for the whole test
  hang_on.idle_timeout_seconds = 300;
  hang_on.total_limit = std::chrono::minutes(10);
  WebhookSender webhooks(
      events_,
      [&] {
        return std::vector<WebhookSetting>{{silent.url(), {}}, {refused, {}}};
      },
      {}, hang_on);
  const int row = add(kAlphaUid, "阿尔法", "alpha");
  monitor().toggle_monitor();
  // The first event is stuck at the silent hook from here on.
  ASSERT_TRUE(eventually([&] { return silent.requests() == 1; }));
  ASSERT_TRUE(eventually([&] { return recorded_bytes(row) > 0; }));
  const std::uint64_t bytes = recorded_bytes(row);
  const int visited = visits(kAlphaUid);
  // The file must grow by more than 1,000,000 bytes and the uid must be queried five more times
  // while that request still hangs.
  EXPECT_TRUE(eventually([&] { return recorded_bytes(row) > bytes + 1'000'000; }));
  EXPECT_TRUE(eventually([&] { return visits(kAlphaUid) >= visited + 5; }));
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_EQ(table_.get(row, StreamerField::record_state), kRecording);
  const auto stats = webhooks.stats();
  ASSERT_EQ(stats.size(), 2u);
  // Two hooks, and neither has delivered anything: one is hung and the other refuses connections.
  EXPECT_EQ(stats[0].delivered + stats[1].delivered, 0u);
  monitor().toggle_monitor();
  monitor().wait_for_recorders();
}

// With a 1 MB split, one recording yields several parts. The hostile nickname's shell
// metacharacters must reach the command as plain text, once per part.
TEST_F(NotifyFlow, EveryPartRunsThePostCommandWithTheNicknameIntact) {
  settings_.set_split_megabytes(1);
  PostCommandRunner runner(
      events_, [] { return std::string("printf '%s\\n' {nickname} {file}"); }, &health_);
  const int row = add(kHostileUid, kHostileNickname, "hostile");
  monitor().toggle_monitor();
  // At least two finished commands proves the split produced parts while the recording was still
  // running.
  ASSERT_TRUE(eventually([&] { return runner.finished() >= 2; }));
  monitor().toggle_monitor();
  monitor().wait_for_recorders();
  // Stopping closes one more part, so the wait lasts until every part_closed event has run its
  // command.
  ASSERT_TRUE(
      eventually([&] { return runner.finished() == events_of(event_kind::kPartClosed).size(); }));

  const auto commands = health_lines("post_command");
  const auto parts = events_of(event_kind::kPartClosed);
  ASSERT_GE(commands.size(), 2u);
  ASSERT_EQ(commands.size(), parts.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = parts[i].detail;
    EXPECT_EQ(commands[i]["id"], nlohmann::json::parse(parts[i].data_json)["id"]);
    EXPECT_EQ(commands[i]["path"], path);
    EXPECT_EQ(commands[i]["exit_status"], 0);
    // printf prints each argument on its own line, so the nickname and the path show as exactly
    // two lines, unchanged.
    EXPECT_EQ(commands[i]["output"], std::string(kHostileNickname) + "\n" + path + "\n");
    EXPECT_TRUE(fs::exists(path));
  }
  const fs::path folder = fs::path(parts[0].detail).parent_path();
  // These are the names a shell would have created from the nickname. They are checked in both the
  // part folder and the working folder.
  for (const char* made : {"pwned", "pwned2", "out"}) {
    EXPECT_FALSE(fs::exists(folder / made)) << made;
    EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
  }
  // The nickname also survives its GBK round trip through the table.
  EXPECT_EQ(gbk_to_utf8(table_.get(row, StreamerField::nickname)), kHostileNickname);
}

// A stream served at half speed keeps the recording behind real time. That behind state must give
// one alert, not one per check.
TEST_F(NotifyFlow, ARecordingBehindTheClockIsOneAlert) {
  stand_in::StreamConditions slow;
  slow.speed = 0.5;
  ASSERT_TRUE(platform_.set_stream_conditions(kAlphaUid, slow));
  const int row = add(kAlphaUid, "阿尔法", "alpha");
  monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return !events_of(event_kind::kAlertBehind).empty(); }));
  // Told once while it stays behind.
  const int visited = visits(kAlphaUid);
  // Ten more visits while the stream stays slow, and still only one alert.
  ASSERT_TRUE(eventually([&] { return visits(kAlphaUid) >= visited + 10; }));
  const auto alerts = events_of(event_kind::kAlertBehind);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].streamer.userid, kAlphaUid);
  EXPECT_EQ(alerts[0].detail, gbk_to_utf8(table_.get(row, StreamerField::record_path)));
  // The speed reported in the data is below 0.9; the stream itself was set to 0.5.
  EXPECT_LT(nlohmann::json::parse(alerts[0].data_json)["speed"].get<double>(), 0.9);
  monitor().toggle_monitor();
  monitor().wait_for_recorders();
}

}  // namespace
}  // namespace livekeep::test
