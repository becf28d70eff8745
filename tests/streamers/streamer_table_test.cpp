/*
 * Exercises StreamerTable through its public calls: the text constants it stores for states,
 * adding rows from profiles, rejecting a repeated userid, bounds checks on get, set and remove,
 * the rules that refuse a removal, and the order of observer notifications. Several tests run
 * adds, writes and reads on separate threads and check that each userid lands once and that every
 * read returns a whole value. Observers are attached only after setup, so the events they record
 * come from the call under test.
 */
#include "streamers/streamer_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

StreamerProfile profile(const std::string& userid) {
  return {"nick" + userid, "acc" + userid, userid, "http://a/" + userid + ".png", "sec" + userid};
}

// Records every notification as a line, and re-reads the table from inside
// each call as a view would.
class RecordingObserver : public StreamerTableObserver {
 public:
  explicit RecordingObserver(const StreamerTable& table) : table_(table) {}
  void row_added(int row) override { events.push_back("add " + std::to_string(row)); }
  void row_removed(int row) override { events.push_back("remove " + std::to_string(row)); }
  // Reads the field back through get while the notification runs, so the event holds the value the
  // table exposes at that moment; the expected "set 1 4 v" shows the new value is already stored
  // and that get may be called from inside a callback.
  void field_changed(int row, StreamerField field) override {
    events.push_back("set " + std::to_string(row) + " " + std::to_string(static_cast<int>(field)) +
                     " " + table_.get(row, field));
  }
  std::vector<std::string> events;

 private:
  // A reference, so the table must outlive every call made on this observer.
  const StreamerTable& table_;
};

// Each state and message constant must be the GBK bytes of its UTF-8 text, as utf8_to_gbk produces
// them; the UTF-8 text is streamed on failure so the message stays readable.
TEST(StreamerTable, TextsOfTheStatesAreTheGbkForms) {
  struct Case {
    std::string_view constant;
    const char* utf8;
  };
  const Case cases[] = {
      {kNotYetMonitored, "尚未监控"},
      {kLive, "直播中"},
      {kNotLive, "未开播"},
      {kLiveEnded, "直播已结束"},
      {kRecording, "录制中"},
      {kManuallyStopped, "手动停止"},
      {kAutoRecord, "自动录制"},
      {kRecordFinished, "录制完成"},
      {kRecordStopped, "停止录制"},
      {kCannotRecord, "无法录制"},
      {kInvalidResource, "资源无效"},
      {kRecordFailed, "录制失败"},
      {kFault, "异常"},
      {kFetchFailed, "获取失败"},
      {kStopBeforeRemoving, "请先停止录制，再移除"},
      {kRecordingStillEnding, "正在结束录制，请稍后再移除"},
      {kMonitorOffCaption, "监控录制"},
      {kMonitorOnCaption, "停止监控"},
      {kTrayTipMonitoringSuffix, "\r\n监控录制中"},
      {kAddStreamersFirst, "先添加要监控的主播"},
      {kMonitorStartFailed, "监控启动失败"},
      {kMonitoringStopped, "已停止直播监控录制"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, utf8_to_gbk(c.utf8)) << c.utf8;
}

TEST(StreamerTable, AddFillsTheIdentityAndStartsNotYetMonitored) {
  StreamerTable table;
  ASSERT_TRUE(table.add(profile("7")));
  ASSERT_EQ(table.row_count(), 1);
  const Streamer row = table.row(0);
  // Fields run from 1 to kStreamerFieldCount; 0 is outside the range, as the out-of-range test
  // shows. Only the five identity fields and live_state are filled by add, and every other field
  // must start empty.
  for (int f = 1; f <= kStreamerFieldCount; ++f) {
    const auto field = static_cast<StreamerField>(f);
    switch (field) {
      case StreamerField::nickname:
        EXPECT_EQ(row[field], "nick7");
        break;
      case StreamerField::account:
        EXPECT_EQ(row[field], "acc7");
        break;
      case StreamerField::userid:
        EXPECT_EQ(row[field], "7");
        break;
      case StreamerField::avatar:
        EXPECT_EQ(row[field], "http://a/7.png");
        break;
      case StreamerField::sec_uid:
        EXPECT_EQ(row[field], "sec7");
        break;
      case StreamerField::live_state:
        EXPECT_EQ(row[field], kNotYetMonitored);
        break;
      default:
        EXPECT_EQ(row[field], "") << "field " << f;
    }
  }
  EXPECT_EQ(table.profiles(), std::vector<StreamerProfile>{profile("7")});
}

TEST(StreamerTable, RepeatedUseridChangesNothing) {
  StreamerTable table;
  RecordingObserver observer(table);
  table.add(profile("1"));
  table.set(0, StreamerField::record_state, kRecording);
  // Attached after the setup writes, so any event recorded would come from the rejected add.
  table.add_observer(&observer);
  StreamerProfile same_user = profile("9");
  // Same userid as row 0 but a different nickname: add must return false and leave nickname
  // "nick1" and the record state untouched.
  same_user.userid = "1";
  EXPECT_FALSE(table.add(same_user));
  EXPECT_EQ(table.row_count(), 1);
  EXPECT_EQ(table.get(0, StreamerField::nickname), "nick1");
  EXPECT_EQ(table.get(0, StreamerField::record_state), kRecording);
  EXPECT_TRUE(observer.events.empty());
}

TEST(StreamerTable, AddRunsAtOnceNeverAddAUserTwice) {
  // Several add workers resolve overlapping lists at the same time.
  StreamerTable table;
  constexpr int kWorkers = 6;
  constexpr int kUsers = 200;
  std::atomic<int> added{0};
  std::vector<std::thread> workers;
  // Worker w starts at id (w*37) % 200 and walks all 200 ids, so every worker tries every id in a
  // different order; worker 1, for instance, begins at 37. Exactly one add per id may succeed,
  // which holds only if the duplicate check and the insertion happen as one step.
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kUsers; ++i) {
        if (table.add(profile(std::to_string((i + w * 37) % kUsers)))) ++added;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(added.load(), kUsers);
  ASSERT_EQ(table.row_count(), kUsers);
  std::set<std::string> ids;
  for (const auto& p : table.profiles()) ids.insert(p.userid);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kUsers));
}

TEST(StreamerTable, OutOfRangeReadsEmptyAndWritesNothing) {
  StreamerTable table;
  table.add(profile("1"));
  // With one row, rows 1 and -1 lie outside the table, and fields 0 and 20 fall outside
  // 1..kStreamerFieldCount; reads give "" and writes and removals report failure.
  EXPECT_EQ(table.get(1, StreamerField::nickname), "");
  EXPECT_EQ(table.get(-1, StreamerField::nickname), "");
  EXPECT_EQ(table.get(0, static_cast<StreamerField>(0)), "");
  EXPECT_EQ(table.get(0, static_cast<StreamerField>(20)), "");
  EXPECT_FALSE(table.set(1, StreamerField::nickname, "x"));
  EXPECT_FALSE(table.set(0, static_cast<StreamerField>(20), "x"));
  EXPECT_EQ(table.remove(1), RemoveResult::no_such_row);
}

TEST(StreamerTable, RemoveIsRefusedOnlyWhileRecording) {
  struct Case {
    std::string_view record_state;
    RemoveResult expected;
  };
  // Only kRecording refuses the removal; an empty record state and every other listed state remove
  // the row. Each case uses a fresh table so one removal cannot affect the next.
  const std::vector<Case> cases = {
      {kRecording, RemoveResult::refused_recording}, {"", RemoveResult::removed},
      {kManuallyStopped, RemoveResult::removed},     {kAutoRecord, RemoveResult::removed},
      {kRecordFinished, RemoveResult::removed},      {kRecordStopped, RemoveResult::removed},
      {kRecordFailed, RemoveResult::removed},        {kFault, RemoveResult::removed},
  };
  for (const auto& c : cases) {
    StreamerTable table;
    table.add(profile("1"));
    table.set(0, StreamerField::record_state, c.record_state);
    // gbk_to_utf8 keeps the failure label readable.
    EXPECT_EQ(table.remove(0), c.expected) << gbk_to_utf8(c.record_state);
    EXPECT_EQ(table.row_count(), c.expected == RemoveResult::removed ? 0 : 1);
  }
}

TEST(StreamerTable, RemoveIsRefusedWhileARecorderAtOrAfterTheRowStillRuns) {
  StreamerTable table;
  for (const char* id : {"1", "2", "3"}) table.add(profile(id));
  // Row 1 was stopped by the user, but its recorder has not noticed yet.
  table.set(1, StreamerField::record_state, kManuallyStopped);
  // Any non-empty recorder_handle counts as a recorder still running, even though the record state
  // already says manually stopped.
  table.set(1, StreamerField::recorder_handle, "140");
  // Removing row 0 would shift row 1 to a new position and removing row 1 would drop it, so both
  // are refused while its recorder runs; row 2 lies after it and can go.
  EXPECT_EQ(table.remove(0), RemoveResult::refused_winding_down);
  EXPECT_EQ(table.remove(1), RemoveResult::refused_winding_down);
  // A later row's position does not depend on row 1.
  EXPECT_EQ(table.remove(2), RemoveResult::removed);
  table.set(1, StreamerField::recorder_handle, "");
  // With the handle cleared the removal goes through; rows were "1" and "2", so userid "2" moves
  // up to row 0.
  EXPECT_EQ(table.remove(0), RemoveResult::removed);
  EXPECT_EQ(table.get(0, StreamerField::userid), "2");
}

TEST(StreamerTable, ObserversHearEveryChangeInOrder) {
  StreamerTable table;
  RecordingObserver observer(table);
  table.add_observer(&observer);
  table.add(profile("1"));
  table.add(profile("2"));
  table.set(1, StreamerField::viewer_text, "v");
  // Each remove(0) reports row 0: the first removes userid 1, which moves userid 2 up to row 0 for
  // the second.
  table.remove(0);
  table.remove(0);
  table.remove_observer(&observer);
  table.add(profile("3"));
  // Row 1's viewer_text change shows as field number 4. Nothing after remove_observer is recorded,
  // though the add of "3" still happens, as row_count 1 shows.
  const std::vector<std::string> expected = {"add 0", "add 1", "set 1 4 v", "remove 0", "remove 0"};
  EXPECT_EQ(observer.events, expected);
  EXPECT_EQ(table.row_count(), 1);
}

TEST(StreamerTable, ConcurrentReadersSeeOnlyWholeTexts) {
  StreamerTable table;
  for (int i = 0; i < 4; ++i) table.add(profile(std::to_string(i)));
  // Two values of different lengths, so a read that mixed them or caught one half-written would
  // match neither.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        // (i + w) % 2 makes the writers disagree about which value to store on the same row at the
        // same time.
        table.set(i % 4, StreamerField::record_url, (i + w) % 2 ? a : b);
        table.set(i % 4, StreamerField::recorded_size, std::to_string(i));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        const std::string text = table.get(i % 4, StreamerField::record_url);
        // Empty is allowed because a row's record_url stays empty until its first write. A row's
        // userid must match its index even while rows are appended, so appending never moves
        // earlier rows.
        if (!text.empty() && text != a && text != b) torn = true;
        if (table.row(i % 4)[StreamerField::userid] != std::to_string(i % 4)) torn = true;
      }
    });
  }
  // Rows appended while others are written, as the add worker does.
  threads.emplace_back([&] {
    for (int i = 4; i < 200; ++i) table.add(profile(std::to_string(i)));
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  // Four rows from setup plus the 196 ids 4 to 199 appended by the last thread.
  EXPECT_EQ(table.row_count(), 200);
}

}  // namespace
}  // namespace livekeep
