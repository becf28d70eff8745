// Following recordings.jsonl for the tooltips: whole lines only, each once,
// through a rotation; and the window's cache of each streamer's last record.
#include "shell/health_records.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "common/temp_dir.h"
#include "os/os.h"
#include "shell/shell_fixture.h"
#include "shell/worker_threads.h"

namespace livekeep::shell::test {
namespace {

RecordingHealth record(const std::string& id, const std::string& userid,
                       std::uint64_t bytes = 1000) {
  RecordingHealth h;
  h.id = id;
  h.userid = userid;
  h.path = "/rec/" + id + ".flv";
  h.bytes = bytes;
  h.end_state = "x";
  h.reason = "stream_ended";
  return h;
}

// Writes bytes at the end of a file as they are, torn lines included.
void append_raw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class HealthLogFollowerTest : public ::testing::Test {
 protected:
  // The ids of the ended records the next read gives.
  std::vector<std::string> read_ids() {
    std::vector<std::string> ids;
    follower_.read_new([&ids](RecordingHealth&& h) { ids.push_back(h.id); });
    return ids;
  }
  void end(const std::string& id, const std::string& userid = "u") {
    ASSERT_TRUE(log_.append("end", record(id, userid)));
  }

  livekeep::test::TempDir home_;
  HealthLog log_{home_.path()};
  HealthLogFollower follower_{log_};
};

using Ids = std::vector<std::string>;

TEST_F(HealthLogFollowerTest, ReadsEndsOnceEachAndOnlyWhatWasAppended) {
  EXPECT_EQ(read_ids(), Ids{});  // no file yet
  ASSERT_TRUE(log_.append("open", record("a", "u")));
  end("a");
  end("b", "v");
  EXPECT_EQ(read_ids(), (Ids{"a", "b"}));
  EXPECT_EQ(read_ids(), Ids{});
  ASSERT_TRUE(log_.append("open", record("c", "u")));
  EXPECT_EQ(read_ids(), Ids{});  // an opening is no end
  end("c");
  EXPECT_EQ(read_ids(), Ids{"c"});
}

TEST_F(HealthLogFollowerTest, ALineStillBeingWrittenIsTakenOnceWhole) {
  end("a");
  const std::string line = health_line("end", record("b", "u")) + "\n";
  append_raw(log_.path(), line.substr(0, line.size() / 2));
  EXPECT_EQ(read_ids(), Ids{"a"});
  append_raw(log_.path(), line.substr(line.size() / 2));
  EXPECT_EQ(read_ids(), Ids{"b"});
  EXPECT_EQ(read_ids(), Ids{});
}

TEST_F(HealthLogFollowerTest, PassesOverWhatIsNoLine) {
  append_raw(log_.path(), "not json\n{\"event\":\"end\"\n\n");
  end("a");
  // A line far longer than any record, then a good one.
  append_raw(log_.path(), std::string(HealthLogFollower::kMaxLineBytes + 4096, 'z') + "\n");
  end("b");
  EXPECT_EQ(read_ids(), (Ids{"a", "b"}));
}

TEST_F(HealthLogFollowerTest, ReadsTheRotatedFileFirstAtStart) {
  const std::string previous = health_line("end", record("old", "u")) + "\n" +
                               health_line("end", record("older-u2", "u2")) + "\n";
  ASSERT_TRUE(os::write_file_atomically(log_.previous_path(), previous));
  end("new");
  EXPECT_EQ(read_ids(), (Ids{"old", "older-u2", "new"}));
}

TEST_F(HealthLogFollowerTest, FollowsTheLogThroughARotation) {
  end("a");
  EXPECT_EQ(read_ids(), Ids{"a"});
  end("b");  // written to the file that is about to be rotated, not read yet
  ASSERT_EQ(std::rename(log_.path().c_str(), log_.previous_path().c_str()), 0);
  EXPECT_EQ(read_ids(), Ids{"b"});  // no current file for a moment
  end("c");
  end("d");
  EXPECT_EQ(read_ids(), (Ids{"c", "d"}));
  end("e");
  ASSERT_EQ(std::rename(log_.path().c_str(), log_.previous_path().c_str()), 0);
  end("f");
  EXPECT_EQ(read_ids(), (Ids{"e", "f"}));
  EXPECT_EQ(read_ids(), Ids{});
}

TEST_F(HealthLogFollowerTest, AFileReplacedByAShorterOneIsReadFromItsStart) {
  end("a");
  end("b");
  EXPECT_EQ(read_ids(), (Ids{"a", "b"}));
  // Replaced in place (same file, cut short) by hand.
  ASSERT_EQ(::truncate(log_.path().c_str(), 0), 0);
  end("c");
  EXPECT_EQ(read_ids(), Ids{"c"});
}

class HealthRecordsTest : public HealthLogFollowerTest {};

TEST_F(HealthRecordsTest, KeepsEachStreamersLastEndedRecording) {
  ASSERT_TRUE(log_.append("end", record("a1", "A", 100)));
  ASSERT_TRUE(log_.append("end", record("b1", "B", 200)));
  ASSERT_TRUE(log_.append("end", record("a2", "A", 300)));
  HealthRecords records(log_, std::chrono::milliseconds(20));
  QSignalSpy changed(&records, &HealthRecords::changed);
  EXPECT_FALSE(records.loaded());
  ASSERT_TRUE(records.start());
  ASSERT_TRUE(run_until([&] { return records.loaded(); }));
  ASSERT_NE(records.last_ended("A"), nullptr);
  EXPECT_EQ(records.last_ended("A")->id, "a2");
  EXPECT_EQ(records.last_ended("A")->bytes, 300u);
  ASSERT_NE(records.last_ended("B"), nullptr);
  EXPECT_EQ(records.last_ended("B")->id, "b1");
  EXPECT_EQ(records.last_ended("C"), nullptr);

  // A recording ends: the record is there soon after, without a new start.
  const int before = changed.count();
  ASSERT_TRUE(log_.append("open", record("b2", "B")));
  ASSERT_TRUE(log_.append("end", record("b2", "B", 400)));
  ASSERT_TRUE(run_until([&] { return changed.count() > before; }));
  EXPECT_EQ(records.last_ended("B")->id, "b2");
  EXPECT_EQ(records.last_ended("A")->id, "a2");
}

TEST_F(HealthRecordsTest, AnEmptyLogLoadsAsNoRecords) {
  HealthRecords records(log_, std::chrono::milliseconds(20));
  ASSERT_TRUE(records.start());
  ASSERT_TRUE(run_until([&] { return records.loaded(); }));
  EXPECT_EQ(records.last_ended("A"), nullptr);
}

TEST_F(HealthRecordsTest, ARefusedThreadReadsNothing) {
  RefuseThreadStarts refused(ThreadPurpose::health_read);
  HealthRecords records(log_);
  EXPECT_FALSE(records.start());
  EXPECT_FALSE(records.running());
}

}  // namespace
}  // namespace livekeep::shell::test
