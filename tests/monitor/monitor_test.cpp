#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <set>

#include "monitor/monitor_fixture.h"
#include "streamers/state_texts.h"
#include "os/progress_texts.h"
#include "support/loopback_server.h"

namespace livekeep::test {
namespace {

namespace fs = std::filesystem;
using stand_in::StreamFault;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string utf8(std::string_view gbk) {
  return gbk_to_utf8(gbk);
}

std::string file_name_of(const std::string& gbk_path) {
  return fs::path(gbk_to_utf8(gbk_path)).filename().string();
}

// "yyyy-MM-dd HHmm.flv" or "yyyy-MM-dd HHmm (n).flv"
bool is_recording_file_name(const std::string& name) {
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2} \d{4}( \(\d+\))?\.flv)");
  return std::regex_match(name, pattern);
}

TEST(Monitor, SwitchingOnWithoutRowsShowsTheToastAndStartsNothing) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  w.monitor().toggle_monitor();
  EXPECT_FALSE(w.monitor().is_monitoring());
  EXPECT_EQ(w.log_.of_kind("toast"),
            std::vector<std::string>{toast_text(kToastError, kAddStreamersFirst)});
  EXPECT_TRUE(w.log_.of_kind("caption").empty());
  EXPECT_TRUE(w.platform_.requests().empty());
}

TEST(Monitor, TheSwitchShowsItsStateThroughTheFrontEnd) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  w.add(kDelta);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(w.monitor().is_monitoring());
  EXPECT_EQ(w.log_.of_kind("caption"), std::vector<std::string>{std::string(kMonitorOnCaption)});
  EXPECT_EQ(w.log_.of_kind("icons"), std::vector<std::string>{"monitoring"});
  EXPECT_EQ(w.log_.of_kind("tip"),
            std::vector<std::string>{std::string(MonitorWorld::kWindowTitle) + "\r\n" +
                                     utf8_to_gbk("监控录制中")});
  // No toast when switching on succeeds.
  EXPECT_TRUE(w.log_.of_kind("toast").empty());

  w.monitor().toggle_monitor();
  EXPECT_FALSE(w.monitor().is_monitoring());
  EXPECT_EQ(w.log_.of_kind("caption"), (std::vector<std::string>{std::string(kMonitorOnCaption),
                                                                 std::string(kMonitorOffCaption)}));
  EXPECT_EQ(w.log_.of_kind("icons"), (std::vector<std::string>{"monitoring", "idle"}));
  EXPECT_EQ(w.log_.of_kind("tip").back(), MonitorWorld::kWindowTitle);
  EXPECT_EQ(w.log_.of_kind("toast"),
            std::vector<std::string>{toast_text(kToastNormal, kMonitoringStopped)});
}

TEST(Monitor, AnOfflineStreamerReadsNotLiveAndIsNeverRecorded) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const int row = w.add(kDelta);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(w.wait_for_visits(kDelta, 2));
  EXPECT_TRUE(eventually([&] { return w.table_.get(row, StreamerField::live_state) == kNotLive; }));
  EXPECT_EQ(w.state(row), "");
  EXPECT_TRUE(w.recordings().empty());
  EXPECT_TRUE(
      w.platform_.requests_to("/live/" + std::string(kDelta.room) + "/FULL_HD1.flv").empty());
}

// A streamer goes live and is recorded; when the broadcast ends the row
// reads "录制完成" and "直播已结束", and the file holds exactly the bytes sent.
TEST(Monitor, ABroadcastIsRecordedUntilItEnds) {
  enum class Ending { server_ends_stream, streamer_goes_offline };
  struct Case {
    const char* name;
    std::string definition;
    std::string key;  // the stream the definition must pick
    Ending ending;
  };
  const std::vector<Case> cases = {
      {"blu-ray, the stream ends", std::string(kDefinitionBluRay), "FULL_HD1",
       Ending::server_ends_stream},
      {"super high picks HD1", std::string(kDefinitionSuperHigh), "HD1",
       Ending::server_ends_stream},
      {"standard is missing: the fallback", std::string(kDefinitionStandard), "fallback",
       Ending::server_ends_stream},
      {"the streamer goes offline", std::string(kDefinitionBluRay), "FULL_HD1",
       Ending::streamer_goes_offline},
  };
  constexpr std::uint64_t kEndAfter = 300'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform, table and monitor for each case.
    MonitorWorld w;
    ASSERT_TRUE(w.started());
    w.settings_.set_definition(c.definition);
    const int row = w.add(kAlpha);
    if (c.ending == Ending::server_ends_stream)
      w.platform_.set_stream_fault(kAlpha.uid, {StreamFault::kEnd, kEndAfter});
    w.monitor().toggle_monitor();
    if (c.ending == Ending::streamer_goes_offline) {
      ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, kEndAfter); }));
      const auto running = w.monitor().running_recording_summaries();
      ASSERT_EQ(running.size(), 1u);
      EXPECT_EQ(running[0].row, row);
      EXPECT_TRUE(running[0].end_state.empty());
      w.platform_.set_live(kAlpha.uid, false);
    }
    ASSERT_TRUE(eventually([&] { return !w.ended_recordings().empty(); }));
    // An ended recording is no longer among the running ones (a streamer
    // still live may be recorded again meanwhile).
    if (c.ending == Ending::streamer_goes_offline) {
      EXPECT_TRUE(eventually([&] { return w.monitor().running_recording_summaries().empty(); }));
    }
    const RecordingJob::Summary first = w.ended_recordings().front();
    EXPECT_EQ(utf8(first.end_state), "录制完成");
    w.expect_whole_tags_of(first.path, kAlpha, c.key);
    EXPECT_GE(first.bytes, kEndAfter);

    // The folder is nickname(account) below the save folder.
    const fs::path file(gbk_to_utf8(first.path));
    EXPECT_EQ(file.parent_path(), fs::path(w.home_.path()) / "download" / "阿尔法(alpha)");
    EXPECT_TRUE(is_recording_file_name(file.filename().string())) << file;

    // The end state came after the broadcast-ended texts; the row was
    // "录制中" while the recording ran.
    const auto states = w.log_.writes(row, StreamerField::record_state);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(utf8(states[0]), "录制中");
    EXPECT_EQ(utf8(states[1]), "录制完成");
    const auto starts = w.log_.writes(row, StreamerField::live_start_text);
    EXPECT_NE(std::find(starts.begin(), starts.end(), std::string(kLiveEnded)), starts.end());
    const auto events = w.log_.events();
    const auto finished_at = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.row == row && e.field == StreamerField::record_state && e.text == kRecordFinished;
    });
    const auto ended_at = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.row == row && e.field == StreamerField::live_start_text && e.text == kLiveEnded;
    });
    EXPECT_LT(ended_at - events.begin(), finished_at - events.begin());
    if (c.ending == Ending::streamer_goes_offline) {
      // Later visits find the room closed and touch nothing but the live
      // state. (A visit already under way when the stream ended may still
      // write the room's start time once: rows have no transactions.)
      EXPECT_TRUE(
          eventually([&] { return w.table_.get(row, StreamerField::live_state) == kNotLive; }));
      EXPECT_EQ(w.state(row), kRecordFinished);
    }
    EXPECT_TRUE(
        eventually([&] { return w.table_.get(row, StreamerField::recorder_handle).empty(); }));
  }
}

TEST(Monitor, TheLiveFieldsAreWrittenFromTheRoom) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const int row = w.add(kAlpha);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.state(row) == kRecording; }));
  EXPECT_EQ(w.table_.get(row, StreamerField::live_state), kLive);
  EXPECT_EQ(w.table_.get(row, StreamerField::live_start_text), "2024-03-05 21:07:05");
  EXPECT_EQ(w.table_.get(row, StreamerField::viewer_text), std::string(kViewersPrefix) + "100");
  EXPECT_EQ(w.table_.get(row, StreamerField::room_id), kAlpha.room);
  EXPECT_EQ(w.table_.get(row, StreamerField::record_url),
            w.platform_.stream_url(kAlpha.uid, "FULL_HD1"));
  EXPECT_FALSE(w.table_.get(row, StreamerField::hls_url).empty());
  EXPECT_FALSE(w.table_.get(row, StreamerField::recorder_handle).empty());
  ASSERT_TRUE(eventually([&] { return !w.table_.get(row, StreamerField::cancel_token).empty(); }));

  // Later visits refresh the viewers and the size of the running recording.
  w.platform_.set_user_count(kAlpha.uid, 4321);
  EXPECT_TRUE(eventually([&] {
    return w.table_.get(row, StreamerField::viewer_text) == std::string(kViewersPrefix) + "4321";
  }));
  EXPECT_TRUE(eventually([&] {
    const std::string size = w.table_.get(row, StreamerField::recorded_size);
    return size.find("KB") != std::string::npos || size.find("MB") != std::string::npos;
  }));
}

TEST(Monitor, TheStopActionHoldsTheRowUntilTheRecordAction) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const int row = w.add(kAlpha);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 100'000); }));

  w.monitor().toggle_row_recording(row);
  EXPECT_EQ(w.state(row), kManuallyStopped);  // at once
  ASSERT_TRUE(eventually([&] { return w.ended_recordings().size() == 1; }));
  const RecordingJob::Summary stopped = w.ended_recordings().front();
  EXPECT_EQ(stopped.end_state, kManuallyStopped);
  w.expect_whole_tags_of(stopped.path, kAlpha, "FULL_HD1");
  EXPECT_EQ(w.table_.get(row, StreamerField::recorder_handle), "");
  EXPECT_EQ(w.table_.get(row, StreamerField::cancel_token), "");

  // Further passes find the streamer live but start nothing.
  ASSERT_TRUE(w.wait_for_visits(kAlpha, 3));
  EXPECT_EQ(w.recordings().size(), 1u);
  EXPECT_EQ(w.state(row), kManuallyStopped);
  EXPECT_EQ(w.table_.get(row, StreamerField::live_state), kLive);

  // The record action re-arms the row; the next visit records into a new file.
  w.monitor().toggle_row_recording(row);
  EXPECT_EQ(w.state(row), kAutoRecord);
  EXPECT_EQ(w.table_.get(row, StreamerField::recorded_size), "");
  ASSERT_TRUE(eventually([&] { return w.recordings().size() == 2 && w.state(row) == kRecording; }));
  EXPECT_NE(w.recordings().back().path, stopped.path);
  w.expect_whole_tags_of(stopped.path, kAlpha, "FULL_HD1");  // the old file stays as it was
}

TEST(Monitor, SwitchingOffStopsEveryRecordingAfterTheToast) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const int rows[] = {w.add(kAlpha), w.add(kBeta), w.add(kGamma)};
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(std::begin(rows), std::end(rows),
                       [&](int row) { return w.recording_with_bytes(row, 50'000); });
  }));
  // Which thread is the monitor's: the only writer of live_state.
  std::thread::id monitor_thread;
  for (const auto& e : w.log_.events())
    if (e.what == "field" && e.field == StreamerField::live_state) monitor_thread = e.thread;

  w.monitor().toggle_monitor();
  const size_t switched_off_at = w.log_.size();
  EXPECT_EQ(w.log_.of_kind("toast").back(), toast_text(kToastNormal, kMonitoringStopped));

  w.monitor().wait_for_recorders();
  for (int row : rows) {
    EXPECT_EQ(utf8(w.state(row)), "停止录制") << row;
    EXPECT_EQ(w.table_.get(row, StreamerField::recorder_handle), "");
  }
  const auto summaries = w.ended_recordings();
  ASSERT_EQ(summaries.size(), 3u);
  const CastMember* cast[] = {&kAlpha, &kBeta, &kGamma};
  for (int i = 0; i < 3; ++i) {
    const auto it = std::find_if(summaries.begin(), summaries.end(),
                                 [&](const auto& s) { return s.account == cast[i]->account; });
    ASSERT_NE(it, summaries.end());
    w.expect_whole_tags_of(it->path, *cast[i], "FULL_HD1");
  }

  // The toast came before every end state, and after switching off the
  // monitor thread wrote nothing more, even while recorders wound down.
  const auto events = w.log_.events();
  const auto toast_at =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.what == "toast"; });
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->field == StreamerField::record_state && it->text == kRecordStopped) {
      EXPECT_LT(toast_at - events.begin(), it - events.begin());
    }
  }
  std::this_thread::sleep_for(milliseconds(300));  // several passes' worth
  const auto later = w.log_.events();
  for (size_t i = switched_off_at; i < later.size(); ++i)
    EXPECT_NE(later[i].thread, monitor_thread) << "write after switching off: " << later[i].what;
}

TEST(Monitor, SwitchingOffAbandonsAWebCallInFlight) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  // A webcast host that accepts and never answers.
  RawSocketServer silent([](RawConnection& c) { c.wait_for_stop(seconds(120)); });
  ASSERT_TRUE(silent.ok());
  Endpoints e = w.endpoints();
  e.webcast_api = "127.0.0.1:" + std::to_string(silent.port());
  const int row = w.add(kAlpha);
  w.monitor(MonitorWorld::fast_timing(), e).toggle_monitor();
  ASSERT_TRUE(eventually([&] { return silent.connections() >= 1; }));

  w.monitor().toggle_monitor();
  // Ending the monitor joins its thread: it must not wait for a time-out.
  auto ended = std::async(std::launch::async, [&] { w.end_monitor(); });
  EXPECT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
  ended.wait();
  EXPECT_EQ(w.table_.get(row, StreamerField::live_state), kNotYetMonitored);
  silent.stop();
}

TEST(Monitor, ACutStreamEndsItsRecordingAndTheNextPassStartsANewFile) {
  struct Case {
    const char* name;
    StreamFault fault;
    std::vector<std::string> end_states;  // UTF-8; any of them
  };
  const std::vector<Case> cases = {
      {"connection cut", StreamFault::kCut, {"资源无效", "录制失败"}},
      // No byte for the stall limit (two seconds here, thirty in the program).
      {"stream stalls", StreamFault::kStall, {"资源无效"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorWorld w;
    ASSERT_TRUE(w.started());
    const int row = w.add(kAlpha);
    w.platform_.set_stream_fault(kAlpha.uid, {c.fault, 250'000});
    w.monitor().toggle_monitor();
    ASSERT_TRUE(eventually([&] { return !w.ended_recordings().empty(); }));
    const RecordingJob::Summary first = w.ended_recordings().front();
    EXPECT_NE(std::find(c.end_states.begin(), c.end_states.end(), utf8(first.end_state)),
              c.end_states.end())
        << utf8(first.end_state);
    // Trimmed back to whole tags, so the file is still well formed.
    w.expect_whole_tags_of(first.path, kAlpha, "FULL_HD1");
    EXPECT_LE(first.bytes, 250'000u);

    w.platform_.set_stream_fault(kAlpha.uid, {StreamFault::kNone, 0});
    ASSERT_TRUE(
        eventually([&] { return w.recordings().size() >= 2 && !w.recordings()[1].path.empty(); }));
    const std::string second = w.recordings()[1].path;
    EXPECT_NE(second, first.path);
    EXPECT_EQ(fs::path(gbk_to_utf8(second)).parent_path(),
              fs::path(gbk_to_utf8(first.path)).parent_path());
    ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
    w.expect_whole_tags_of(first.path, kAlpha, "FULL_HD1");  // the old file stays
  }
}

TEST(Monitor, ManualStopSurvivesSwitchingOffAndOn) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const int row = w.add(kAlpha);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 50'000); }));
  w.monitor().toggle_row_recording(row);
  ASSERT_TRUE(eventually([&] { return w.ended_recordings().size() == 1; }));

  w.monitor().toggle_monitor();
  w.monitor().toggle_monitor();
  ASSERT_TRUE(w.monitor().is_monitoring());
  // The held row still gets its live fields refreshed, but no recording.
  w.platform_.set_user_count(kAlpha.uid, 777);
  ASSERT_TRUE(w.wait_for_visits(kAlpha, 3));
  EXPECT_EQ(w.table_.get(row, StreamerField::viewer_text), std::string(kViewersPrefix) + "777");
  EXPECT_EQ(w.state(row), kManuallyStopped);
  EXPECT_EQ(w.recordings().size(), 1u);
  // Its size is the last file's.
  EXPECT_EQ(w.table_.get(row, StreamerField::recorded_size),
            file_size_text(w.recordings().front().path, true));
}

TEST(Monitor, AStreamerAddedWhileMonitoringJoinsOnTheNextPass) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  MonitorTiming timing = MonitorWorld::fast_timing();
  timing.pass_delay = milliseconds(400);
  w.add(kDelta);
  w.monitor(timing).toggle_monitor();
  ASSERT_TRUE(w.wait_for_visits(kDelta, 1));
  w.add(kGamma);  // during the first pass or its closing pause
  ASSERT_TRUE(w.wait_for_visits(kGamma, 1));

  // Gamma's first visit follows Delta's second: the pass in progress kept
  // its row count.
  std::vector<std::string> order;
  for (const auto& r : w.platform_.requests_to("/webcast/distribution/check_user_live_status/"))
    order.push_back(r.body.find(kDelta.uid) != std::string::npos ? "delta" : "gamma");
  const auto gamma_at = std::find(order.begin(), order.end(), "gamma") - order.begin();
  EXPECT_GE(std::count(order.begin(), order.begin() + gamma_at, "delta"), 2) << gamma_at;
}

TEST(Monitor, AStreamThatCannotBeFetchedNeverSticksAtRecordingNorLeavesFiles) {
  // The room offers only an address nothing listens on.
  stand_in::Scenario scenario = monitor_cast();
  scenario.streamers[0].streams.clear();
  scenario.streamers[0].streams["fallback"].url = "http://127.0.0.1:9/gone.flv";
  MonitorWorld w(scenario);
  ASSERT_TRUE(w.started());

  const int row = w.add(kAlpha);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.ended_recordings().size() >= 3; }));
  for (const auto& r : w.ended_recordings()) EXPECT_EQ(utf8(r.end_state), "录制失败");
  w.monitor().toggle_monitor();
  w.monitor().wait_for_recorders();
  // Every start was followed by its end state; nothing is left running.
  EXPECT_EQ(utf8(w.state(row)), "录制失败");
  EXPECT_EQ(w.table_.get(row, StreamerField::recorder_handle), "");
  // Recordings that never received a byte leave no empty files behind.
  const fs::path folder = fs::path(w.home_.path()) / "download" / "阿尔法(alpha)";
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Monitor, AnEmptySaveFolderRecordsIntoTheDefaultFolder) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  w.settings_.set_save_folder("");
  const int row = w.add(kGamma);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
  EXPECT_EQ(fs::path(gbk_to_utf8(w.table_.get(row, StreamerField::record_path))).parent_path(),
            fs::path(w.home_.path()) / "download" / "Gamma(gamma)");
  EXPECT_EQ(w.settings_.save_folder(), "");
}

TEST(Monitor, TwoRecordingsInOneMinuteNeverShareAFile) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  // The stream ends every 100 KB, so the row is recorded again and again,
  // usually within the same minute.
  const int row = w.add(kAlpha);
  w.platform_.set_stream_fault(kAlpha.uid, {StreamFault::kEnd, 100'000});
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.ended_recordings().size() >= 3; }));
  w.monitor().toggle_monitor();
  w.monitor().wait_for_recorders();
  std::set<std::string> paths;
  for (const auto& r : w.recordings()) {
    EXPECT_TRUE(paths.insert(r.path).second) << "reused " << utf8(r.path);
    if (r.end_state == kRecordFinished) w.expect_whole_tags_of(r.path, kAlpha, "FULL_HD1");
    EXPECT_TRUE(is_recording_file_name(file_name_of(r.path))) << file_name_of(r.path);
  }
  (void)row;
}

// A status query or room fetch that gets no answer is not "not live": the row
// keeps what it last knew, its recording keeps showing its growing size, and
// the failure is counted. A real "not live" answer still reads "未开播".
TEST(Monitor, NoAnswerIsNotNotLive) {
  using stand_in::Endpoint;
  using stand_in::Malform;
  const struct {
    const char* name;
    Endpoint endpoint;
    Malform malform;
  } cases[] = {
      {"status query: server error", Endpoint::kLiveStatus, Malform::kServerError},
      {"status query: not JSON", Endpoint::kLiveStatus, Malform::kNotJson},
      {"room fetch: server error", Endpoint::kRoomInfo, Malform::kServerError},
      {"room fetch: not JSON", Endpoint::kRoomInfo, Malform::kNotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorWorld w;
    ASSERT_TRUE(w.started());
    const int row = w.add(kAlpha);
    w.monitor().toggle_monitor();
    ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
    const size_t live_writes = w.log_.writes(row, StreamerField::live_state).size();
    const size_t size_writes = w.log_.writes(row, StreamerField::recorded_size).size();
    w.platform_.set_malform(c.endpoint, c.malform);
    ASSERT_TRUE(w.wait_for_visits(kAlpha, 3));
    ASSERT_TRUE(w.wait_for_visits(kAlpha, 1));

    const auto live = w.log_.writes(row, StreamerField::live_state);
    for (size_t i = live_writes; i < live.size(); ++i) EXPECT_NE(utf8(live[i]), "未开播");
    EXPECT_EQ(utf8(w.get(row, StreamerField::live_state)), "直播中");
    EXPECT_EQ(w.state(row), kRecording);
    EXPECT_GE(w.log_.writes(row, StreamerField::recorded_size).size(), size_writes + 2);
    EXPECT_GE(w.monitor().query_failures().in_a_row, 3);

    // The platform answers again: a real "not live" is shown.
    w.platform_.set_malform(c.endpoint, Malform::kNone);
    w.platform_.set_live(kAlpha.uid, false);
    ASSERT_TRUE(eventually([&] { return utf8(w.get(row, StreamerField::live_state)) == "未开播"; }));
    EXPECT_EQ(w.monitor().query_failures().in_a_row, 0);
  }
}

// A save folder that cannot be written is said once, with the folder and the
// reason; no file is claimed and no stream asked for on every pass.
TEST(Monitor, AnUnwritableSaveFolderIsSaidOnceAndNotRetriedEveryPass) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  const std::string blocker = w.home_.file("not-a-folder");
  ASSERT_TRUE(os::write_file_atomically(blocker, "x"));
  w.settings_.set_save_folder(blocker);
  const int row = w.add(kAlpha);
  w.monitor().toggle_monitor();
  ASSERT_TRUE(w.wait_for_visits(kAlpha, 5));
  w.monitor().toggle_monitor();
  w.monitor().wait_for_recorders();

  const std::string notice = toast_text("警告", "无法录制到 " + blocker + "：不是文件夹");
  int told = 0;
  for (const std::string& t : w.log_.of_kind("toast")) told += utf8(t) == notice;
  EXPECT_EQ(told, 1);
  EXPECT_EQ(utf8(w.state(row)), "录制失败");
  EXPECT_TRUE(w.recordings().empty());
  // One room fetch per visit (the last visit may have been cut short by the
  // switch): the second, for a stream address, never came.
  const size_t rooms = w.platform_.requests_to("/webcast/room/reflow/info/").size();
  const size_t visits = w.platform_.requests_to("/webcast/distribution/check_user_live_status/").size();
  EXPECT_LE(rooms, visits);
  EXPECT_GE(rooms + 1, visits);

  // The setting changes to a folder that works: recording starts at once.
  w.settings_.set_save_folder(w.home_.file("good"));
  w.monitor().toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
}

// Below the free space the settings ask, running recordings end cleanly at a
// tag boundary ("无法录制"), nothing new starts, the folder and the space left
// are said once, and recording resumes by itself once space is back.
TEST(Monitor, LowDiskSpaceEndsRecordingsAndTheyResumeWhenSpaceIsBack) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  MonitorTiming timing = MonitorWorld::fast_timing();
  timing.folder_retry = milliseconds(300);
  const int row = w.add(kAlpha);
  w.monitor(timing).toggle_monitor();
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 100'000); }));

  w.settings_.set_min_free_megabytes(100'000'000);  // more than any test disk holds
  ASSERT_TRUE(eventually([&] { return utf8(w.state(row)) == "无法录制"; }));
  ASSERT_EQ(w.ended_recordings().size(), 1u);
  const RecordingJob::Summary ended = w.ended_recordings()[0];
  EXPECT_EQ(ended.reason, "disk_low");
  w.expect_whole_tags_of(ended.path, kAlpha, "FULL_HD1");
  // Several passes and retries later nothing new has started.
  ASSERT_TRUE(w.wait_for_visits(kAlpha, 4));
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(w.recordings().size(), 1u);
  int told = 0;
  for (const std::string& t : w.log_.of_kind("toast")) {
    const std::string text = utf8(t);
    if (text.find("无法录制到 " + utf8(w.settings_.recording_folder()) + "：磁盘空间不足，剩余 ") !=
        std::string::npos)
      ++told;
  }
  EXPECT_EQ(told, 1);

  w.settings_.set_min_free_megabytes(0);
  ASSERT_TRUE(eventually([&] { return w.recordings().size() == 2 && w.recording_with_bytes(row, 1); }));
}

}  // namespace
}  // namespace livekeep::test

namespace livekeep::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

MonitorTiming cool_down_timing() {
  MonitorTiming timing = MonitorWorld::fast_timing();
  // Long enough to see that nothing is asked meanwhile, short enough to wait.
  timing.cool_down_first = seconds(2);
  timing.cool_down_longest = seconds(3);
  return timing;
}

int api_requests(const MonitorWorld& w) {
  return static_cast<int>(w.platform_.requests_to(stand_in::kLiveStatusPath).size() +
                          w.platform_.requests_to(stand_in::kRoomInfoPath).size());
}

// A refusal (412, 429) or three failed queries in a row stop the queries for
// a while: the cool-down says so once, shows its time left, asks the
// platform nothing until it is over, keeps the recording's size current, and
// ends after a pass of clean answers.
TEST(MonitorCoolDown, StartsOnARefusalOrFailuresInARowAndEndsAfterACleanPass) {
  using stand_in::Endpoint;
  using stand_in::Malform;
  struct Case {
    const char* name;
    int refuse_with;  // 0: the live-status replies fail instead
    const char* toast_start;
  };
  const std::vector<Case> cases = {
      {"412", 412, "平台拒绝查询（HTTP 412），暂停查询 "},
      {"429", 429, "平台拒绝查询（HTTP 429），暂停查询 "},
      {"three failures", 0, "连续 3 次查询失败，暂停查询 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStream events;  // outlives the monitor, which publishes to it
    MonitorWorld w;
    ASSERT_TRUE(w.started());
    const int row = w.add(kAlpha);
    w.monitor(cool_down_timing(), {}, &events);
    w.monitor().toggle_monitor();
    ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
    EXPECT_FALSE(w.monitor().cool_down().active);

    if (c.refuse_with != 0) {
      w.platform_.refuse_api_requests(c.refuse_with, 1);
    } else {
      w.platform_.set_malform(Endpoint::kLiveStatus, Malform::kServerError);
    }
    ASSERT_TRUE(eventually([&] { return w.monitor().cool_down().active; }));
    if (c.refuse_with == 0) w.platform_.set_malform(Endpoint::kLiveStatus, Malform::kNone);
    const CoolDown cool = w.monitor().cool_down();
    EXPECT_EQ(cool.http_status, c.refuse_with);
    EXPECT_EQ(cool.round, 1);
    EXPECT_GT(cool.left, milliseconds(0));
    EXPECT_LE(cool.left, seconds(2));

    // Said once, as a warning and as an alert (told just after the
    // cool-down begins).
    auto warnings_told = [&w] {
      std::vector<std::string> warnings;
      for (const std::string& t : w.log_.of_kind("toast"))
        if (t.starts_with(std::string(kToastWarning) + "|"))
          warnings.push_back(utf8(t.substr(t.find('|') + 1)));
      return warnings;
    };
    ASSERT_TRUE(eventually([&] { return !warnings_told().empty(); }));
    const std::vector<std::string> warnings = warnings_told();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.toast_start)) << warnings[0];
    auto alerts_told = [&events] {
      std::vector<Event> alerts;
      for (const Event& e : events.after(0))
        if (event_kind::is_alert(e.kind)) alerts.push_back(e);
      return alerts;
    };
    ASSERT_TRUE(eventually([&] { return !alerts_told().empty(); }));
    const std::vector<Event> alerts = alerts_told();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].kind, event_kind::kAlertPlatformRefusing);
    EXPECT_NE(alerts[0].data_json.find("\"http_status\":" + std::to_string(c.refuse_with)),
              std::string::npos);

    // Nothing is asked while it lasts; the recording goes on and its size
    // keeps growing on the row.
    const int asked = api_requests(w);
    const size_t size_writes = w.log_.writes(row, StreamerField::recorded_size).size();
    std::this_thread::sleep_for(milliseconds(400));
    if (w.monitor().cool_down().left > milliseconds(100)) {
      EXPECT_EQ(api_requests(w), asked);
      EXPECT_GT(w.log_.writes(row, StreamerField::recorded_size).size(), size_writes);
    }
    EXPECT_EQ(w.state(row), kRecording);

    // Over once a pass is answered cleanly.
    ASSERT_TRUE(eventually([&] { return !w.monitor().cool_down().active; }));
    EXPECT_GT(api_requests(w), asked);
    // Said just after it ends.
    EXPECT_TRUE(eventually([&] {
      return w.log_.of_kind("toast").back() == toast_text(kToastNormal, kCoolDownOverNotice);
    }));
    EXPECT_EQ(w.monitor().cool_down().round, 0);
  }
}

// A platform that keeps refusing is left alone longer each time, never
// longer than the longest cool-down.
TEST(MonitorCoolDown, GrowsWhileThePlatformKeepsRefusingUpToTheLongest) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  MonitorTiming timing = MonitorWorld::fast_timing();
  timing.cool_down_first = milliseconds(200);
  timing.cool_down_longest = milliseconds(500);
  w.add(kDelta);
  w.platform_.refuse_api_requests(429, 1000);
  w.monitor(timing).toggle_monitor();
  std::set<int> rounds;
  ASSERT_TRUE(eventually([&] {
    const CoolDown cool = w.monitor().cool_down();
    EXPECT_LE(cool.left, milliseconds(500));
    if (cool.active) rounds.insert(cool.round);
    return cool.round >= 4;
  }));
  EXPECT_TRUE(rounds.contains(1) && rounds.contains(2)) << rounds.size();
  // One query per cool-down: a refusal ends the pass at once.
  const int asked = api_requests(w);
  EXPECT_LE(asked, w.monitor().cool_down().round + 1);
  w.platform_.refuse_api_requests(0, 0);
  ASSERT_TRUE(eventually([&] { return !w.monitor().cool_down().active; }));
  EXPECT_EQ(utf8(w.get(0, StreamerField::live_state)), "未开播");
}

TEST(MonitorCoolDown, NoticeNamesTheCauseAndWholeSeconds) {
  const struct {
    int status;
    int failures;
    milliseconds pause;
    const char* expected;
  } cases[] = {
      {429, 1, milliseconds(45'000), "平台拒绝查询（HTTP 429），暂停查询 45 秒"},
      {403, 0, milliseconds(1'500), "平台拒绝查询（HTTP 403），暂停查询 2 秒"},
      {0, 3, milliseconds(600'000), "连续 3 次查询失败，暂停查询 600 秒"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8(cool_down_notice(c.status, c.failures, c.pause)), c.expected);
  EXPECT_EQ(kCoolDownOverNotice, utf8_to_gbk("平台查询已恢复正常"));
  for (int status : {403, 412, 429}) EXPECT_TRUE(is_refusal_status(status)) << status;
  for (int status : {0, 200, 404, 500, 503}) EXPECT_FALSE(is_refusal_status(status)) << status;
}

// A recording that ended with its broadcast has its streamer asked again
// soon, not a whole pass later: here the passes are ten minutes apart, so
// only the recheck can start the second recording.
TEST(MonitorRecheck, ABroadcastThatEndedIsCheckedAgainSoon) {
  MonitorWorld w;
  ASSERT_TRUE(w.started());
  MonitorTiming timing = MonitorWorld::fast_timing();
  timing.pass_delay = std::chrono::minutes(10);
  EXPECT_LE(MonitorTiming{}.recheck_after, seconds(5));  // the program's own pacing
  const int row = w.add(kAlpha);
  w.platform_.set_stream_fault(kAlpha.uid, {StreamFault::kEnd, 200'000});
  w.monitor(timing).toggle_monitor();
  ASSERT_TRUE(eventually([&] { return !w.ended_recordings().empty(); }));
  EXPECT_EQ(utf8(w.ended_recordings().front().end_state), "录制完成");
  const int visits = w.visits(kAlpha);
  w.platform_.set_stream_fault(kAlpha.uid, {StreamFault::kNone, 0});
  ASSERT_TRUE(eventually([&] { return w.recordings().size() >= 2; }));
  EXPECT_GT(w.visits(kAlpha), visits);
  ASSERT_TRUE(eventually([&] { return w.recording_with_bytes(row, 1); }));
}

}  // namespace
}  // namespace livekeep::test
