// livekeep-cli as a user or a service runs it, against the stand-in platform.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_process_fixture.h"
#include "common/final_metadata.h"
#include "os/os.h"
#include "support/flv_frames.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stand_in::Role;

constexpr const char* kLiveOne = "7100000000000000011";
constexpr const char* kLiveTwo = "7100000000000000012";
constexpr const char* kOffline = "7100000000000000013";

stand_in::Scenario cast() {
  const stand_in::StreamerBasics members[] = {
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {kLiveOne, "sec-one", "一号/主播", "one", "9", true, "7200000000000000001"},
      {kLiveTwo, "sec-two", "Two", "two", "9", true, "7200000000000000002"},
      {kOffline, "sec-off", "休息中", "off", "9", false, "7200000000000000003"},
  };
  stand_in::Scenario scenario;
  for (const auto& m : members) {
    // Recordings are compared byte for byte.
    stand_in::ScenarioStreamer s = stand_in::make_streamer(
        m, stand_in::built_in_stream(stand_in::StreamMedia::kSynthetic, 4'000'000), {"FULL_HD1"});
    // A recording a player must play.
    s.streams["HD1"] = stand_in::built_in_stream(stand_in::StreamMedia::kBroadcast, 4'000'000);
    scenario.streamers.push_back(s);
  }
  scenario.short_links["one"] = {"sec-one", "", "", true};
  scenario.short_links["two"] = {"sec-two", "", "", true};
  scenario.share_tokens["Ab3dEf5hIj7"] = {"sec-off", ""};
  return scenario;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until a file in the folder holds at least `bytes`.
bool eventually_file_grows(const fs::path& folder, std::uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.file_size(error) >= bytes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class LivekeepCli : public CliProcessTest {
 protected:
  LivekeepCli() : CliProcessTest(cast()) {}
};

TEST_F(LivekeepCli, ABadCommandLineGetsUsageAndStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"bogus"}, {"remove", "x"}, {"set", "definition", "4K"}, {"list", "extra"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(cli(args), 2);
    EXPECT_NE(errors_.find("usage: livekeep-cli"), std::string::npos) << errors_;
  }
  EXPECT_EQ(cli({"--help"}), 0);
  EXPECT_NE(output_.find("usage: livekeep-cli"), std::string::npos);
  EXPECT_EQ(cli({"--version"}), 0);
  EXPECT_TRUE(std::regex_search(output_, std::regex(R"(^livekeep-cli \d+\.\d+\.\d+\n$)")))
      << output_;
}

TEST_F(LivekeepCli, AddListSetAndRemoveKeepConfigJson) {
  // Links as arguments; each line says what became of it.
  EXPECT_EQ(cli({"add", short_link("one"), "no link here"}), 1);
  EXPECT_NE(output_.find("added: 一号主播(one)"), std::string::npos) << output_;
  EXPECT_NE(output_.find("not resolved: no link here"), std::string::npos) << output_;
  // One per line on standard input, share texts included.
  EXPECT_EQ(cli({"add"}, short_link("two") + "\n" + short_link("one") +
                             "\r\n\n看看这个主播 Ab3dEf5hIj7 复制打开\n"),
            0);
  EXPECT_NE(output_.find("added: Two(two)"), std::string::npos) << output_;
  EXPECT_NE(output_.find("already in the list: 一号主播(one)"), std::string::npos) << output_;
  EXPECT_NE(output_.find("added: 休息中(off)"), std::string::npos) << output_;

  EXPECT_EQ(cli({"set", "definition", "超清"}), 0);
  fs::create_directory(home_ / "work");
  fs::current_path(home_ / "work");
  EXPECT_EQ(cli({"set", "save-folder", "rec"}), 0);  // relative to where it is said
  fs::current_path(home_.path());
  EXPECT_TRUE(fs::is_directory(home_ / "work/rec"));
  EXPECT_NE(config().find("\"save\":\"" + home_ / "work/rec" + "\""), std::string::npos)
      << config();
  EXPECT_NE(config().find("\"definition\":\"超清\""), std::string::npos) << config();

  EXPECT_EQ(cli({"list"}), 0);
  EXPECT_NE(output_.find("definition:  超清"), std::string::npos) << output_;
  EXPECT_NE(output_.find("1  一号主播(one)  userid " + std::string(kLiveOne)), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("3  休息中(off)"), std::string::npos) << output_;

  EXPECT_EQ(cli({"remove", "4"}), 1);
  EXPECT_NE(errors_.find("there is no streamer 4"), std::string::npos) << errors_;
  EXPECT_EQ(cli({"remove", "1"}), 0);
  EXPECT_NE(output_.find("removed: 一号主播(one)"), std::string::npos) << output_;
  EXPECT_EQ(config().find(kLiveOne), std::string::npos);
  EXPECT_NE(config().find(kLiveTwo), std::string::npos);
}

TEST_F(LivekeepCli, AnotherProcessOnTheSameHomeIsRefused) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0);
  const std::string before = config();
  {
    os::ProcessLock held = os::ProcessLock::try_acquire_folder(home_.path());
    ASSERT_TRUE(held.acquired());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", short_link("two")},
                                                 {"remove", "1"},
                                                 {"set", "definition", "高清"},
                                                 {"run"}}) {
      SCOPED_TRACE(args[0]);
      EXPECT_EQ(cli(args), 1);
      EXPECT_NE(errors_.find("another LiveKeep process (pid " + std::to_string(getpid()) + ")"),
                std::string::npos)
          << errors_;
    }
    EXPECT_EQ(config(), before);
    // Reading is fine.
    EXPECT_EQ(cli({"list"}), 0);
  }
  EXPECT_EQ(cli({"add", short_link("two")}), 0);
}

TEST_F(LivekeepCli, AnUntrustedCertificateIsRefusedAndSaidOncePerHost) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0);
  // The same hosts, but nothing says to trust the stand-in's certificate.
  nlohmann::json hosts = nlohmann::json::parse(platform_.endpoints_json());
  ASSERT_EQ(hosts.erase("ca_file"), 1u);
  const std::string endpoints = hosts.dump();
  ASSERT_TRUE(os::write_file_atomically(home_ / "endpoints.json", endpoints));

  ChildProcess run(cli_args({"run"}));
  ASSERT_TRUE(run.started());
  // Several visits of the row, each refused. A refused channel is no answer,
  // so the row never claims the streamer is not live.
  ASSERT_TRUE(run.read_until("monitoring 1 streamers", 60s)) << run.output() << run.errors();
  std::this_thread::sleep_for(6s);  // a few passes
  ASSERT_TRUE(run.signal(SIGTERM));
  EXPECT_EQ(run.wait_exit(30s), 0);
  const std::string webcast = platform_.host(Role::kWebcastApi);
  const std::string notice = "[警告] 无法验证 " + webcast + " 的证书：";
  size_t count = 0;
  for (size_t at = run.errors().find(notice); at != std::string::npos;
       at = run.errors().find(notice, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << run.errors();
  EXPECT_NE(run.errors().find("self-signed"), std::string::npos) << run.errors();
  EXPECT_EQ(run.output().find("未开播"), std::string::npos) << run.output();
  // Nothing reached the stand-in's live-status handler over a refused channel.
  EXPECT_TRUE(platform_.requests_to("/webcast/distribution/check_user_live_status/").empty());
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "download" / "一号主播(one)"));
}

TEST_F(LivekeepCli, RunWithNothingToMonitorEndsAtOnce) {
  EXPECT_EQ(cli({"run"}), 1);
  EXPECT_NE(errors_.find("先添加要监控的主播"), std::string::npos) << errors_;
}

TEST_F(LivekeepCli, RunRecordsEveryLiveStreamerUntilSigterm) {
  ASSERT_EQ(cli({"add", short_link("one"), short_link("two"), "x Ab3dEf5hIj7"}), 0) << output_;

  ChildProcess run(cli_args({"run"}));
  ASSERT_TRUE(run.started());
  // Not a terminal: one line per change, a file for each live streamer.
  ASSERT_TRUE(run.read_until("recording to ", 60s, 2)) << run.output() << run.errors();
  ASSERT_TRUE(platform_.wait_for_active_streams(2, 30s));
  ASSERT_TRUE(run.read_until("休息中(off)  未开播", 30s)) << run.output();
  std::this_thread::sleep_for(1s);  // let the recordings grow a little

  ASSERT_TRUE(run.signal(SIGTERM));
  EXPECT_EQ(run.wait_exit(30s), 0) << run.errors();
  const std::string out = run.output();
  EXPECT_NE(run.errors().find("[普通] 已停止直播监控录制"), std::string::npos) << run.errors();

  // One file per live streamer, each the stream's first whole tags, and a
  // summary line for each naming file, size and end state.
  const struct {
    const char* uid;
    const char* folder;
  } live[] = {{kLiveOne, "一号主播(one)"}, {kLiveTwo, "Two(two)"}};
  for (const auto& l : live) {
    SCOPED_TRACE(l.folder);
    const fs::path folder = fs::path(home_.path()) / "download" / l.folder;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = os::read_file(utf8_to_gbk(files[0].string())).value_or("");
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == as_finished(platform_.expected_stream_bytes(l.uid, "FULL_HD1", bytes.size())));
    EXPECT_NE(out.find("  " + files[0].string() + "  "), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "download" / "休息中(off)"));
  const std::regex summary_line(R"(\.flv  [0-9.]+ [KMG]?B  [0-9]+:[0-9]{2}  停止录制 \(stopped\))");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), summary_line),
                          std::sregex_iterator()),
            2)
      << out;
  // The home is free again for the next command.
  EXPECT_TRUE(os::ProcessLock::try_acquire_folder(home_.path()).acquired());
}

// A service manager's stop, Ctrl-C and a dropped terminal all end `run` the
// same clean way: every recording writes its end state and is trimmed whole.
TEST_F(LivekeepCli, EveryStopSignalEndsRunCleanly) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << output_;
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess run(cli_args({"run"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until("recording to ", 60s)) << run.output() << run.errors();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(run.signal(c.signal));
    EXPECT_EQ(run.wait_exit(30s), 0) << run.errors();
    EXPECT_NE(run.output().find("  停止录制"), std::string::npos) << run.output();
    EXPECT_TRUE(os::ProcessLock::try_acquire_folder(home_.path()).acquired());
  }
  // Every file ends on a whole tag.
  const fs::path folder = fs::path(home_.path()) / "download" / "一号主播(one)";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    const std::string bytes = os::read_file(utf8_to_gbk(entry.path().string())).value_or("");
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_TRUE(bytes == as_finished(platform_.expected_stream_bytes(kLiveOne, "FULL_HD1", bytes.size())))
        << entry.path();
  }
  EXPECT_GE(files, 1);
}

// A kill (or a power cut) leaves a recording without its end: the next run
// repairs the file before it records anything, writes the missing end line
// and says what it kept; `list` then shows each streamer's last recording.
TEST_F(LivekeepCli, ARunRepairsWhatAKillLeftAndKeepsAHealthRecord) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << output_;
  const fs::path folder = fs::path(home_.path()) / "download" / "一号主播(one)";
  std::string killed_file;
  {
    ChildProcess run(cli_args({"run"}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.read_until("recording to ", 60s)) << run.output() << run.errors();
    // Let more than one flush reach the file, then die without a word.
    ASSERT_TRUE(eventually_file_grows(folder, 200'000));
    ASSERT_TRUE(run.signal(SIGKILL));
    run.wait_exit(30s);
    for (const auto& entry : fs::directory_iterator(folder)) killed_file = entry.path().string();
  }
  ASSERT_FALSE(killed_file.empty());
  // What a power cut leaves: the file's last blocks never written.
  { std::ofstream(killed_file, std::ios::app | std::ios::binary) << std::string(8192, '\0'); }

  ChildProcess again(cli_args({"run"}));
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.read_until("recording to ", 60s)) << again.output() << again.errors();
  ASSERT_TRUE(again.signal(SIGTERM));
  EXPECT_EQ(again.wait_exit(30s), 0);
  EXPECT_NE(again.errors().find("[警告] 已修复录制文件 " + killed_file + "：保留 "),
            std::string::npos)
      << again.errors();
  const std::string repaired = os::read_file(utf8_to_gbk(killed_file)).value_or("");
  ASSERT_GT(repaired.size(), 13u);
  EXPECT_TRUE(repaired == platform_.expected_stream_bytes(kLiveOne, "FULL_HD1", repaired.size()));

  // Every recording has its open and end lines; nothing is left open.
  const std::string log = os::read_file(home_ / "recordings.jsonl").value_or("");
  EXPECT_EQ(count_of(log, "\"event\":\"open\""), 2) << log;
  EXPECT_EQ(count_of(log, "\"event\":\"end\""), 2) << log;
  EXPECT_EQ(count_of(log, "\"reason\":\"recovered\""), 1) << log;
  EXPECT_EQ(count_of(log, "\"reason\":\"stopped\""), 1) << log;
  ASSERT_EQ(cli({"list"}), 0);
  EXPECT_NE(output_.find("     last: "), std::string::npos) << output_;
  EXPECT_NE(output_.find("停止录制 (stopped)"), std::string::npos) << output_;
}

}  // namespace
}  // namespace livekeep::test

namespace livekeep::test {
namespace {

TEST_F(LivekeepCli, ARecordedBroadcastPlaysWithEveryFrameInOrder) {
  LIVEKEEP_SKIP_WITHOUT_FFMPEG();
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << output_;
  ASSERT_EQ(cli({"set", "definition", "超清"}), 0) << errors_;  // the HD1 stream: a broadcast

  ChildProcess run(cli_args({"run"}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until("recording to ", 60s)) << run.output() << run.errors();
  ASSERT_TRUE(platform_.wait_for_active_streams(1, 30s));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(run.signal(SIGTERM));
  EXPECT_EQ(run.wait_exit(30s), 0) << run.errors();

  std::vector<fs::path> files;
  for (const auto& entry :
       fs::directory_iterator(fs::path(home_.path()) / "download" / "一号主播(one)"))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const auto frames = read_flv_frames_file(files[0].string());
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->error, "");
  ASSERT_GT(frames->frame_numbers.size(), 25u);
  EXPECT_TRUE(frame_run(frames->frame_numbers).continuous());
  EXPECT_EQ(frames->frame_numbers.front() % 50, 0);  // joined at a keyframe
  EXPECT_EQ(frames->video_timestamps.front(), frames->frame_numbers.front() * 40);
  EXPECT_EQ(ffmpeg_decode_errors(files[0].string()), "");
}

// A disk that really fills: a 3 MB file system of its own (a tmpfs in a
// mount namespace, where this machine allows one) as the save folder. The
// recording ends "无法录制" once the disk refuses a write, keeps what it
// wrote as whole tags, is not retried in a loop, and config.json and
// recordings.jsonl (on the home's disk) stay whole.
TEST_F(LivekeepCli, AFullDiskEndsTheRecordingCleanly) {
  const std::string small = home_ / "small";
  const std::string out = home_ / "out";
  fs::create_directories(small);
  fs::create_directories(out);
  {
    ChildProcess probe({"/usr/bin/unshare", "--map-root-user", "--mount", "sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs \"$0\"", small});
    if (!probe.started() || probe.wait_exit(30s) != 0)
      GTEST_SKIP() << "this machine lets no test mount a small file system of its own";
  }
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << output_;
  ASSERT_EQ(cli({"set", "save-folder", small}), 0) << errors_;
  ASSERT_EQ(cli({"set", "min-free-megabytes", "0"}), 0) << errors_;
  const std::string config_before = config();

  // The run sees the small disk; what it recorded is copied out before the
  // namespace, and the disk with it, goes away.
  const std::string script =
      "mount -t tmpfs -o size=3m tmpfs \"$1\" || exit 90\n"
      "\"$2\" --home \"$3\" run & pid=$!\n"
      "trap 'kill -TERM $pid' TERM\n"
      "wait $pid; wait $pid; status=$?\n"
      "cp -a \"$1\"/. \"$4\"/\n"
      "exit $status\n";
  ChildProcess run({"/usr/bin/unshare", "--map-root-user", "--mount", "sh", "-c", script, "sh", small,
                    LIVEKEEP_CLI_COMMAND, home_.path(), out});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until("无法录制", 60s)) << run.output() << run.errors();
  std::this_thread::sleep_for(3s);  // a few passes: nothing is tried again meanwhile
  ASSERT_TRUE(run.signal(SIGTERM));
  EXPECT_EQ(run.wait_exit(30s), 0) << run.errors();
  EXPECT_NE(run.errors().find("磁盘已满"), std::string::npos) << run.errors();
  EXPECT_NE(run.output().find("(disk_full)"), std::string::npos) << run.output();

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "one recording, not one per pass";
  const std::string bytes = os::read_file(utf8_to_gbk(files[0].string())).value_or("");
  EXPECT_GT(bytes.size(), 1'000'000u);
  EXPECT_LE(bytes.size(), 3u * 1024 * 1024);
  EXPECT_TRUE(bytes == as_finished(platform_.expected_stream_bytes(kLiveOne, "FULL_HD1", bytes.size())));
  EXPECT_EQ(config(), config_before);
  const std::string log = os::read_file(home_ / "recordings.jsonl").value_or("");
  EXPECT_NE(log.find("\"reason\":\"disk_full\""), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace livekeep::test
