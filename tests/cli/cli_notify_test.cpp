// livekeep-cli's webhooks, post-recording command and alert notices, as a
// process against the stand-in platform and a loopback webhook receiver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_process_fixture.h"
#include "notify/webhook_receiver.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLive = "7100000000000000051";

stand_in::Scenario cast() {
  stand_in::Scenario scenario;
  scenario.streamers.push_back(stand_in::make_streamer(
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {kLive, "sec-live", "主播 $(id)", "live", "9", true, "7200000000000000051"},
      stand_in::built_in_stream(stand_in::StreamMedia::kSynthetic, 4'000'000), {"FULL_HD1"}));
  scenario.short_links["live"] = {"sec-live", "", "", true};
  return scenario;
}

class CliNotify : public CliProcessTest {
 protected:
  CliNotify() : CliProcessTest(cast()) {}

  unsigned config_mode() const {
    struct stat st {};
    return ::stat((home_ / "config.json").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::vector<nlohmann::json> health_lines(std::string_view event) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(home_ / "recordings.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json["event"] == event) lines.push_back(std::move(json));
    }
    return lines;
  }
};

// The post command alone leaves config.json at 0644; once the webhooks are added it is 0600, and
// the token in the first URL is saved as typed.
TEST_F(CliNotify, WebhooksAndThePostCommandAreSetListedAndKeptOwnerOnly) {
  ASSERT_EQ(cli({"set", "post-command", "ffmpeg -nostdin -i {file} -c copy '{stem}.mp4'"}), 0)
      << errors_;
  // config_mode() is 0 when config.json is missing, so this also proves the first set command
  // created the file.
  EXPECT_EQ(config_mode(), 0644u);
  ASSERT_EQ(cli({"set", "webhook-add", "https://hooks.example/a?token=s3cret", "streamer_live",
                 "part_closed"}),
            0)
      << errors_;
  ASSERT_EQ(cli({"set", "webhook-add", "http://127.0.0.1:9/b"}), 0) << errors_;
  EXPECT_EQ(config_mode(), 0600u);
  EXPECT_NE(config().find("token=s3cret"), std::string::npos);

  // Refused on the command line: the file is not touched.
  const std::string before = config();
  // Each of these is refused while the command line is parsed, with exit status 2. The refusals
  // cover a file: URL, an ftp: URL, an event kind the program does not know, and a post command
  // with an open quote. bad[2] is the refused value, which names the case in a failure.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"set", "webhook-add", "file:///etc/passwd"},
        {"set", "webhook-add", "ftp://127.0.0.1/x"},
        {"set", "webhook-add", "https://h/", "no_such_kind"},
        {"set", "post-command", "unclosed 'quote"}}) {
    SCOPED_TRACE(bad[2]);
    EXPECT_EQ(cli(bad), 2);
  }
  // errors_ holds only the last refused command's message, so this checks the post command's.
  EXPECT_NE(errors_.find("unclosed quote"), std::string::npos) << errors_;
  // Removing a webhook that is not in config.json gets exit status 1 rather than 2, because the
  // command line itself is well formed.
  EXPECT_EQ(cli({"set", "webhook-remove", "https://nowhere/"}), 1);
  EXPECT_NE(errors_.find("no webhook posts to https://nowhere/"), std::string::npos) << errors_;
  EXPECT_EQ(config(), before);

  ASSERT_EQ(cli({"list"}), 0);
  EXPECT_NE(output_.find("post command: ffmpeg -nostdin -i {file} -c copy '{stem}.mp4'\n"),
            std::string::npos)
      << output_;
  // A webhook added with no event kinds is listed as taking every event.
  EXPECT_NE(output_.find("webhooks:    2\n"
                         "  https://hooks.example/a?token=s3cret  streamer_live part_closed\n"
                         "  http://127.0.0.1:9/b  every event\n"),
            std::string::npos)
      << output_;

  ASSERT_EQ(cli({"set", "webhook-remove", "https://hooks.example/a?token=s3cret"}), 0);
  ASSERT_EQ(cli({"set", "webhook-remove", "http://127.0.0.1:9/b"}), 0);
  ASSERT_EQ(cli({"set", "post-command", ""}), 0);
  // Removing both webhooks and setting an empty post command drops the keys from config.json
  // altogether and returns the file to 0644.
  EXPECT_EQ(config_mode(), 0644u);
  EXPECT_EQ(config().find("webhooks"), std::string::npos) << config();
  EXPECT_EQ(config().find("post_command"), std::string::npos) << config();
  ASSERT_EQ(cli({"list"}), 0);
  EXPECT_NE(output_.find("post command: (none)\nwebhooks:    (none)\n"), std::string::npos)
      << output_;
}

// One run against a loopback receiver covers webhook posts in order, a post command after each
// closed part, and the alert the cool-down raises.
TEST_F(CliNotify, RunPostsEventsRunsThePostCommandAndShowsAlerts) {
  WebhookReceiver receiver;
  ASSERT_TRUE(receiver.started());
  ASSERT_EQ(cli({"add", short_link("live")}), 0) << output_;
  ASSERT_EQ(cli({"set", "webhook-add", receiver.url()}), 0) << errors_;
  ASSERT_EQ(cli({"set", "post-command", "printf '%s|' {nickname} {file}"}), 0) << errors_;
  // A one-megabyte split closes parts soon after recording starts, so part_closed events and post
  // commands happen while the test watches.
  ASSERT_EQ(cli({"set", "split-megabytes", "1"}), 0) << errors_;

  ChildProcess run(cli_args({"run"}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.read_until("recording to ", 60s)) << run.output() << run.errors();
  ASSERT_TRUE(receiver.wait_for(3));  // live, started, a first part closed
  platform_.refuse_api_requests(429, 2);
  // The cool-down's own warning tells the alert, with the pause.
  const std::string alert = "[警告] 平台拒绝查询（HTTP 429），暂停查询 ";
  // read_until waits for a marker that never comes, so each pass is simply a 100 ms wait. The loop
  // gives up after 300 passes, about 30 seconds, or stops as soon as the alert shows in the
  // errors.
  for (int i = 0; i < 300 && run.errors().find(alert) == std::string::npos; ++i)
    run.read_until("\x01never", 100ms);
  EXPECT_NE(run.errors().find(alert), std::string::npos) << run.errors();
  ASSERT_TRUE(run.signal(SIGTERM));
  // Exit status 0 after SIGTERM shows an orderly end, which is when recording_ended is posted.
  EXPECT_EQ(run.wait_exit(30s), 0) << run.errors();

  // Every event reached the hook in order, the recording's end included.
  std::vector<std::string> kinds;
  // Sequence numbers must rise strictly from post to post; because last starts at 0, the first
  // post's sequence must be above 0.
  std::uint64_t last = 0;
  for (const ReceivedPost& post : receiver.posts()) {
    ASSERT_TRUE(post.json.is_object()) << post.body;
    EXPECT_GT(post.json["sequence"].get<std::uint64_t>(), last);
    last = post.json["sequence"].get<std::uint64_t>();
    kinds.push_back(post.kind);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "streamer_live");
  EXPECT_EQ(kinds.back(), "recording_ended") << run.errors();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "alert_platform_refusing"), kinds.end());

  // Each closed part ran the command, its outcome beside the part's record.
  const auto ends = health_lines("end");
  const auto commands = health_lines("post_command");
  ASSERT_GE(ends.size(), 1u);
  ASSERT_GE(commands.size(), 1u);
  // Each post_command record is matched to the end record with the same id and the same path.
  // printf '%s|' prints every argument followed by a bar, so "主播 $(id)|path|" shows that the
  // nickname reached the command as one argument with "$(id)" unexpanded; had it been split at the
  // space, the output would be "主播|$(id)|path|".
  for (const auto& command : commands) {
    const auto end = std::find_if(ends.begin(), ends.end(),
                                  [&](const auto& e) { return e["id"] == command["id"]; });
    ASSERT_NE(end, ends.end()) << command;
    EXPECT_EQ(command["path"], (*end)["path"]);
    EXPECT_EQ(command["exit_status"], 0) << command;
    EXPECT_EQ(command["output"], "主播 $(id)|" + command["path"].get<std::string>() + "|");
  }
}

}  // namespace
}  // namespace livekeep::test
