/*
 * Tests the command layer that works on the streamer table and the settings. command_request_error
 * is checked against a table of requests and expected error fragments. CommandQueue is checked to
 * run queued work on the thread that drains it and to release its waiters on close. The
 * FileCommands fixture builds a ProgramCore over a temporary home with one streamer and no
 * monitor. It counts saves through the core's save callback and calls each command function
 * directly with string streams.
 */
#include "service/program_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "common/temp_dir.h"
#include "streamers/state_texts.h"
#include "streamers/toasts.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;

// Streamer numbers count from 1: stop 0 gets the same refusal as no number or two numbers. record
// 12 passes because only the request is checked here and no table is consulted.
TEST(CommandRequest, ArgumentsMustFitTheCommand) {
  const struct {
    CommandRequest request;
    // When true, save-folder must be absolute; the same relative rec passes when it is false.
    bool absolute_folder;
    const char* error;  // part of it; empty: fits
  } cases[] = {
      {{"list", {}, ""}, false, ""},
      {{"list", {"x"}, ""}, false, "unexpected argument: x"},
      {{"add", {}, "links"}, false, ""},
      {{"remove", {"3"}, ""}, false, ""},
      {{"stop", {"1"}, ""}, false, ""},
      {{"record", {"12"}, ""}, false, ""},
      {{"stop", {"0"}, ""}, false, "needs one streamer number"},
      {{"record", {}, ""}, false, "needs one streamer number"},
      {{"remove", {"1", "2"}, ""}, false, "needs one streamer number"},
      {{"set", {"definition", "超清"}, ""}, false, ""},
      {{"set", {"definition", "4K"}, ""}, false, "蓝光, 超清, 高清, 标清"},
      {{"set", {"split-minutes", "-1"}, ""}, false, "whole number"},
      {{"set", {"save-folder", "rec"}, ""}, false, ""},
      {{"set", {"save-folder", "rec"}, ""}, true, "absolute path"},
      {{"set", {"save-folder", "/srv/rec"}, ""}, true, ""},
      {{"run", {}, ""}, false, "unknown command: run"},
      {{"", {}, ""}, false, "a command is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.command + " " +
                 (c.request.arguments.empty() ? "" : c.request.arguments[0]));
    // An empty fragment means the request must be accepted; otherwise the fragment must appear
    // somewhere in the error.
    const std::string error = command_request_error(c.request, c.absolute_folder);
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(CommandQueue, WorkRunsOnTheDrainingThreadAndCloseReleasesWaiters) {
  CommandQueue queue;
  std::atomic<int> wakeups{0};
  // Each queued run() signals the wakeup; the test waits on that count before draining, so the
  // work is queued by the time drain() is called.
  queue.set_wakeup([&] { ++wakeups; });
  std::thread::id ran_on;
  auto asked = std::async(std::launch::async,
                          [&] { return queue.run([&] { ran_on = std::this_thread::get_id(); }); });
  while (wakeups.load() == 0) std::this_thread::sleep_for(1ms);
  queue.drain();
  EXPECT_TRUE(asked.get());
  // drain() ran the work on the test thread, not on the async thread that queued it.
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  bool ran = false;
  auto waiting = std::async(std::launch::async, [&] { return queue.run([&] { ran = true; }); });
  while (wakeups.load() < 2) std::this_thread::sleep_for(1ms);
  // close() makes the waiting run() return false, and its work is dropped: no later drain runs it.
  queue.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(ran);
  // After close, run() refuses at once instead of waiting.
  EXPECT_FALSE(queue.run([&] { ran = true; }));
  queue.drain();
  EXPECT_FALSE(ran);
}

// The commands on the files, with no program running: the same core a
// running program uses, without a monitor.
class FileCommands : public ::testing::Test {
 protected:
  FileCommands() {
    settings_.apply_setting_defaults(home_.path());
    StreamerProfile p;
    p.nickname = utf8_to_gbk("小明");
    p.account = "xm";
    p.userid = "7100000000000000001";
    table_.add(p);
  }

  // Clears both streams before each call so a check sees only this command's output.
  int run(int (*command)(ProgramCore&, int, std::ostream&, std::ostream&), int number) {
    out_.str("");
    err_.str("");
    return command(core_, number, out_, err_);
  }

  TempDir home_;
  RecordingSettings settings_;
  StreamerTable table_;
  int saves_ = 0;
  // The save callback only counts its calls, so each test can tell whether a command saved. The
  // null monitor is what makes stop and record report that no program is running.
  ProgramCore core_{{home_.path(), home_ / "download", os::HomeRule::named, "named by --home"},
                    table_,
                    settings_,
                    Endpoints{},
                    nullptr,
                    [this](std::ostream&) {
                      ++saves_;
                      return true;
                    }};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(FileCommands, StopAndRecordSayThatNothingRuns) {
  // Both commands need a running program; without a monitor each exits 1, names the home folder
  // and writes nothing to out.
  for (auto command : {&stop_recording, &record_streamer}) {
    EXPECT_EQ(run(command, 1), 1);
    EXPECT_NE(err_.str().find("no LiveKeep program is running on the home folder " + home_.path()),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
  // The record state is still empty: the refused commands changed nothing.
  EXPECT_EQ(table_.get(0, StreamerField::record_state), "");
}

TEST_F(FileCommands, ListShowsNoRunningStateAndRemoveSaves) {
  std::ostringstream out, err;
  EXPECT_EQ(list_streamers(core_, out, err), 0);
  EXPECT_NE(out.str().find("home folder: " + home_.path() + " (named by --home)"),
            std::string::npos);
  EXPECT_NE(out.str().find("  1  小明(xm)  userid 7100000000000000001\n"), std::string::npos)
      << out.str();
  // With no monitor the list has neither running nor now lines.
  EXPECT_EQ(out.str().find("running:"), std::string::npos);
  EXPECT_EQ(out.str().find("now:"), std::string::npos);

  // Row 2 does not exist in a one-row table; this refusal comes before any save.
  EXPECT_EQ(run(&remove_streamer, 2), 1);
  EXPECT_EQ(err_.str(), "livekeep-cli: there is no streamer 2; the list has 1\n");
  EXPECT_EQ(saves_, 0);
  // A row whose record state is kRecording cannot be removed; the refusal is written to err with
  // exit 1.
  table_.set(0, StreamerField::record_state, kRecording);
  EXPECT_EQ(run(&remove_streamer, 1), 1);
  EXPECT_EQ(err_.str(), "[错误] 请先停止录制，再移除\n");
  EXPECT_EQ(saves_, 1) << "saved also when refused, as the window does";
  table_.set(0, StreamerField::record_state, "");
  EXPECT_EQ(run(&remove_streamer, 1), 0);
  EXPECT_EQ(out_.str(), "removed: 小明(xm)\n");
  EXPECT_EQ(table_.row_count(), 0);
}

}  // namespace
}  // namespace livekeep::test
