/*
 * Tests the post-recording command from the line the user sets to the finished process.
 * split_command_line breaks the line into words. post_command_arguments fills the placeholders
 * from a closed part. run_command starts the program directly, with no shell, in the given folder
 * and under time, output and stop limits. PostCommandRunner reads part_closed events from an
 * EventStream, reads the setting as each part closes, runs the command and appends a post_command
 * line to the HealthLog. post_command_notice turns an outcome into the text of a notice.
 */
#include "notify/post_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "notify/webhook_receiver.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Everything a shell would act on, in one nickname.
constexpr const char* kHostileNickname =
    "$(touch pwned); `touch pwned2` & rm -rf canary > out 'a\"b' * ~ \\$HOME\n|| true";

// A line with an unclosed quote becomes the single word "<unclosed>", so a failed split shows up
// in a comparison instead of throwing.
std::vector<std::string> words(std::string_view line) {
  return split_command_line(line).value_or(std::vector<std::string>{"<unclosed>"});
}

// Single quotes keep backslashes as they are. Inside double quotes, a backslash escapes only a
// quote, a backslash or a dollar sign, and "\n" stays as two characters. Backslash-newline joins
// two lines, and quoted pieces next to each other make one word ('it''s' gives its). Operators,
// globs, a tilde and variables are plain words. An unclosed quote or a trailing backslash gives
// nullopt.
TEST(PostCommand, TheLineIsSplitLikeAShellSplitsWordsAndNothingMore) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> words;
  };
  using W = std::vector<std::string>;
  const Case cases[] = {
      {"", W{}},
      {"   \t ", W{}},
      {"ffmpeg -i {file} -c copy {stem}.mp4",
       W{"ffmpeg", "-i", "{file}", "-c", "copy", "{stem}.mp4"}},
      {"a  'b c'  \"d e\"", W{"a", "b c", "d e"}},
      {"one\\ word 'it''s' \"\"", W{"one word", "its", ""}},
      {R"("a \"q\" \\ \$x \n")", W{R"(a "q" \ $x \n)"}},
      {R"('no \escape here')", W{R"(no \escape here)"}},
      {"x;y && z | w $(v) `u` > f", W{"x;y", "&&", "z", "|", "w", "$(v)", "`u`", ">", "f"}},
      {"~/bin/convert *.flv $HOME", W{"~/bin/convert", "*.flv", "$HOME"}},
      {"line\\\ncontinued", W{"linecontinued"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

// Placeholders are filled inside a word: {stem} is the path without its extension and {folder} is
// its parent. A line with no known placeholder gets the path, nickname, account and userid
// appended. {unknown} and the unclosed "{file" do not count as placeholders, so they stay as they
// are and the values are appended.
TEST(PostCommand, PlaceholdersFillInsideWordsAndTheirValuesStayWhole) {
  const ClosedPart part{"id-1", "/rec/小明(xm)/2024-03-05 2107.flv", kHostileNickname, "xm", "123"};
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"ffmpeg -i {file} -c copy {stem}.mp4",
       {"ffmpeg", "-i", part.path, "-c", "copy", "/rec/小明(xm)/2024-03-05 2107.mp4"}},
      {"tool --who={nickname} {account}/{userid} {folder} {id}",
       {"tool", std::string("--who=") + kHostileNickname, "xm/123", "/rec/小明(xm)", "id-1"}},
      {"notify-me", {"notify-me", part.path, kHostileNickname, "xm", "123"}},
      {"'/opt/my tools/run' --flag",
       {"/opt/my tools/run", "--flag", part.path, kHostileNickname, "xm", "123"}},
      {"echo {unknown} {file",
       {"echo", "{unknown}", "{file", part.path, kHostileNickname, "xm", "123"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(post_command_arguments(words(c.line), part), c.argv) << c.line;

  // A value holding a placeholder's name is never filled in again.
  const ClosedPart tricky{"i", "/rec/{nickname}.flv", "boom", "a", "u"};
  // Filling happens in a single pass, so "{nickname}" inside the filled path stays literal text.
  EXPECT_EQ(post_command_arguments(words("x {file}"), tricky),
            (std::vector<std::string>{"x", "/rec/{nickname}.flv"}));
}

// The canary folder makes a stray rm -rf visible. Every run here starts in dir_.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ / "canary"); }
  CommandOutcome run(const std::vector<std::string>& argv, CommandLimits limits = {},
                     const std::stop_token& stop = {}) {
    return run_command(argv, dir_.path(), limits, stop);
  }
  TempDir dir_;
};

// The nickname passes as one argv word, so printf brackets it whole. No file appears that a shell
// would have made, and canary survives.
TEST_F(RunCommand, AHostileNicknameIsOneArgumentAndNoShellActsOnIt) {
  const ClosedPart part{"id", dir_ / "a.flv", kHostileNickname, "acc", "1"};
  const auto argv = post_command_arguments(words("printf '[%s]\\n' {nickname} {file}"), part);
  const CommandOutcome outcome = run(argv);
  EXPECT_TRUE(outcome.succeeded()) << outcome.output;
  EXPECT_EQ(outcome.output, "[" + std::string(kHostileNickname) + "]\n[" + part.path + "]\n");
  EXPECT_TRUE(fs::exists(dir_ / "canary"));
  for (const char* made : {"pwned", "pwned2", "out"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
}

// Standard error is merged into the output. A command killed by a signal reports exit_status -1
// along with that signal. cat finishing with no output shows that standard input gives it nothing
// to read. A 200 ms time limit ends sleep with SIGTERM and sets timed_out.
TEST_F(RunCommand, ExitStatusSignalAndOutputAreWhatTheCommandDid) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    CommandLimits limits;
    bool stop;
    int exit_status;
    int signal;
    bool timed_out;
    std::string output;
  };
  CommandLimits quick;
  quick.time_limit = milliseconds(200);
  const Case cases[] = {
      {"success", {"sh", "-c", "echo out; echo err >&2"}, {}, false, 0, 0, false, "out\nerr\n"},
      {"failure", {"sh", "-c", "echo partial; exit 3"}, {}, false, 3, 0, false, "partial\n"},
      {"runs in the part's folder",
       {"sh", "-c", "ls -d canary"},
       {},
       false,
       0,
       0,
       false,
       "canary\n"},
      {"reads nothing", {"cat"}, {}, false, 0, 0, false, ""},
      {"over its time", {"sleep", "30"}, quick, false, -1, SIGTERM, true, ""},
      {"the program stops", {"sleep", "30"}, {}, true, -1, SIGTERM, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // The stop is requested before the run. start_error 0 and SIGTERM show the program still
    // starts and is then ended.
    if (c.stop) stop.request_stop();
    const CommandOutcome outcome = run(c.argv, c.limits, stop.get_token());
    EXPECT_EQ(outcome.start_error, 0);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.stopped, c.stop);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_GE(outcome.ended_unix_ms, outcome.started_unix_ms);
  }
}

// With a 200 ms kill_grace, a program that ignores SIGTERM is ended with SIGKILL.
TEST_F(RunCommand, OneDeafToSigtermIsKilledAfterTheGrace) {
  CommandLimits limits;
  limits.kill_grace = milliseconds(200);
  std::stop_source stop;
  // Stopped only once it ignores SIGTERM (and so does its sleep, which
  // inherits that).
  std::jthread stopper([&] {
    // Waiting for "deaf" makes sure the trap is in place before the stop arrives. The jthread is
    // joined when it goes out of scope.
    eventually([&] { return fs::exists(dir_ / "deaf"); });
    stop.request_stop();
  });
  const CommandOutcome outcome =
      run({"sh", "-c", "trap '' TERM; touch deaf; sleep 30"}, limits, stop.get_token());
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.exit_status, -1);
}

// 100,003 bytes are written, and exactly the last 4096 are kept, so the output ends in "aEND".
TEST_F(RunCommand, OnlyTheLastOutputIsKept) {
  CommandLimits limits;
  limits.output_bytes = 4096;
  const CommandOutcome outcome =
      run({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; printf END"}, limits);
  ASSERT_EQ(outcome.output.size(), 4096u);
  EXPECT_EQ(outcome.output.substr(outcome.output.size() - 4), "aEND");
}

// An absolute path that is missing, a name found nowhere on the search path, a missing working
// folder and an empty argv each report ENOENT.
TEST_F(RunCommand, AProgramThatCannotStartSaysWhy) {
  EXPECT_EQ(run({"/nonexistent/convert"}).start_error, ENOENT);
  EXPECT_EQ(run({"livekeep-no-such-program-anywhere"}).start_error, ENOENT);
  EXPECT_EQ(run_command({"true"}, dir_ / "no-such-folder", {}).start_error, ENOENT);
  EXPECT_EQ(run({}).start_error, ENOENT);
}

// A runner following a stream, with a part file to work on.
class Runner : public ::testing::Test {
 protected:
  // Writes a small file, so the part exists when its command runs.
  void SetUp() override {
    part_ = dir_ / "2024-03-05 2107.flv";
    std::ofstream(part_) << "FLV";
  }
  // Publishes a part_closed event like the recorder's: the hostile nickname as the streamer, the
  // path as the detail and the part's id in the data.
  void close_part(const std::string& path, const std::string& id = "part-1") {
    stream_.publish(event_kind::kPartClosed, {"123", kHostileNickname, "acc"}, path,
                    R"({"event":"end","id":")" + id + R"(","bytes":3})");
  }
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir_ / "recordings.jsonl");
    // Parses without catching exceptions, so a malformed line fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  TempDir dir_;
  std::string part_;
  EventStream stream_;
  HealthLog log_{dir_.path()};
};

// The script gets the filled values as "$@" and exits 4. The recording_started event is ignored.
// The second part's file does not exist, so it is logged with an error and a null exit_status, and
// the callback still hears of it.
TEST_F(Runner, EachClosedPartRunsTheCommandAndItsOutcomeJoinsTheHealthRecord) {
  std::mutex mutex;
  std::vector<std::pair<ClosedPart, CommandOutcome>> told;
  std::string command = "sh -c 'printf \"%s|\" \"$@\"; exit 4' sh {nickname} {file} {id}";
  PostCommandRunner runner(
      stream_, [&] { return command; }, &log_,
      [&](const ClosedPart& part, const CommandOutcome& outcome) {
        std::lock_guard lock(mutex);
        told.emplace_back(part, outcome);
      });
  ASSERT_TRUE(runner.running());
  stream_.publish(event_kind::kRecordingStarted, {}, part_);  // not a closed part
  close_part(part_);
  close_part(dir_ / "gone.flv", "part-2");
  ASSERT_TRUE(eventually([&] { return runner.finished() == 2; }));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json& ran = lines[0];
  EXPECT_EQ(ran["event"], "post_command");
  EXPECT_EQ(ran["id"], "part-1");
  EXPECT_EQ(ran["path"], part_);
  EXPECT_EQ(ran["exit_status"], 4);
  EXPECT_EQ(ran["signal"], 0);
  EXPECT_EQ(ran["timed_out"], false);
  EXPECT_EQ(ran["output"], std::string(kHostileNickname) + "|" + part_ + "|part-1|");
  // Index 4 is the nickname: argv is sh, -c, the script, sh, then the values.
  EXPECT_EQ(ran["command"][4], kHostileNickname);
  EXPECT_FALSE(ran.contains("error"));
  EXPECT_EQ(lines[1]["id"], "part-2");
  EXPECT_EQ(lines[1]["error"], "the file is gone");
  EXPECT_TRUE(lines[1]["exit_status"].is_null());

  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first.nickname, kHostileNickname);
  EXPECT_EQ(gbk_to_utf8(post_command_notice(told[0].first, told[0].second)),
            "录制后命令失败（退出码 4）：" + part_);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// A post_command line is appended after the recording's open and end lines. last_ended still reads
// the end reason, and the recording does not count as unfinished.
TEST_F(Runner, ItsLinesLeaveTheRecordingsOwnRecordAlone) {
  RecordingHealth ended;
  ended.id = "part-1";
  ended.userid = "123";
  ended.path = part_;
  ended.reason = "stream_ended";
  ASSERT_TRUE(log_.append("open", ended));
  ASSERT_TRUE(log_.append("end", ended));
  {
    // The inner scope destroys the runner before the log is read.
    PostCommandRunner runner(
        stream_, [] { return std::string("true"); }, &log_);
    close_part(part_);
    ASSERT_TRUE(eventually([&] { return runner.finished() == 1; }));
  }
  ASSERT_EQ(log_lines().size(), 3u);
  const auto last = log_.last_ended("123");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, "stream_ended");
  EXPECT_TRUE(log_.unfinished().empty());
}

// The setting is read once for each part, when that part closes. close_with waits for that read
// before changing the command for the next part.
TEST_F(Runner, TheSettingAsItIsWhenThePartClosesDecides) {
  std::mutex mutex;
  std::string command;
  int asked = 0;
  PostCommandRunner runner(
      stream_,
      [&] {
        std::lock_guard lock(mutex);
        ++asked;
        return command;
      },
      &log_);
  // Each part is looked at before the setting changes for the next.
  auto close_with = [&](std::string text, const std::string& id) {
    int before;
    {
      std::lock_guard lock(mutex);
      command = std::move(text);
      before = asked;
    }
    close_part(part_, id);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return asked > before;
    }));
  };
  close_with("", "none-set");
  close_with("'unclosed", "bad-line");
  close_with("true", "ran");
  // An empty setting runs nothing, logs nothing and is not counted. That is why three parts give
  // two lines and finished() reaches 2.
  ASSERT_TRUE(eventually([&] { return runner.finished() == 2; }));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], "bad-line");
  EXPECT_EQ(lines[0]["error"], "the command line has an unclosed quote");
  EXPECT_EQ(lines[1]["id"], "ran");
  EXPECT_EQ(lines[1]["exit_status"], 0);
  // "true" has no placeholders, so path, nickname, account and userid are appended.
  EXPECT_EQ(lines[1]["command"], (nlohmann::json{"true", part_, kHostileNickname, "acc", "123"}));
}

// Destroying the runner while sleep runs ends it with SIGTERM, and the line records it as stopped.
TEST_F(Runner, StoppingEndsTheCommandThatRuns) {
  {
    PostCommandRunner runner(
        stream_, [] { return std::string("sh -c 'touch started; sleep 30'"); }, &log_);
    close_part(part_);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); }));
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stopped"], true);
  EXPECT_EQ(lines[0]["signal"], SIGTERM);
}

// Exit 0 reads as done. A non-zero exit shows its code and a signal shows its number. A timeout is
// named instead of its signal. A start error shows the system's message for that error number, and
// not_run shows its own text.
TEST(PostCommandNotice, SaysWhatBecameOfThePart) {
  const ClosedPart part{"i", "/rec/小明/a.flv", "n", "a", "u"};
  struct Case {
    CommandOutcome outcome;
    std::string notice;
  };
  CommandOutcome ok;
  ok.exit_status = 0;
  CommandOutcome failed;
  failed.exit_status = 1;
  CommandOutcome killed;
  killed.signal = 9;
  CommandOutcome late;
  late.signal = 15;
  late.timed_out = true;
  CommandOutcome missing;
  missing.start_error = ENOENT;
  CommandOutcome refused;
  refused.not_run = "too many parts waiting";
  const Case cases[] = {
      {ok, "录制后命令完成：/rec/小明/a.flv"},
      {failed, "录制后命令失败（退出码 1）：/rec/小明/a.flv"},
      {killed, "录制后命令失败（信号 9）：/rec/小明/a.flv"},
      {late, "录制后命令失败（超时）：/rec/小明/a.flv"},
      {missing, "录制后命令失败（No such file or directory）：/rec/小明/a.flv"},
      {refused, "录制后命令失败（too many parts waiting）：/rec/小明/a.flv"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gbk_to_utf8(post_command_notice(part, c.outcome)), c.notice);
}

}  // namespace
}  // namespace livekeep::test
