// A second livekeep-cli talking to a running `livekeep-cli run`: the commands
// are the running program's to apply, over the control socket in the home
// folder; the status API and page with --listen. Against the stand-in
// platform, every address loopback.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_process_fixture.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOne = "7100000000000000021";
constexpr const char* kTwo = "7100000000000000022";

stand_in::Scenario cast() {
  const stand_in::StreamerBasics members[] = {
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {kOne, "sec-one", "一号", "one", "9", true, "7200000000000000021"},
      {kTwo, "sec-two", "Two", "two", "9", true, "7200000000000000022"},
  };
  stand_in::Scenario scenario;
  for (const auto& m : members) {
    scenario.streamers.push_back(stand_in::make_streamer(
        m, stand_in::built_in_stream(stand_in::StreamMedia::kSynthetic, 2'000'000), {"FULL_HD1"}));
  }
  scenario.short_links["one"] = {"sec-one", "", "", true};
  scenario.short_links["two"] = {"sec-two", "", "", true};
  return scenario;
}

class RunningProgram : public CliProcessTest {
 protected:
  RunningProgram() : CliProcessTest(cast()) {}
  void TearDown() override {
    if (run_) {
      run_->signal(SIGTERM);
      run_->wait_exit(30s);
    }
  }

  // Starts `run` and waits until it records `recordings` streamers.
  void start_run(std::vector<std::string> extra = {}, int recordings = 1) {
    std::vector<std::string> args = cli_args({"run"});
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = std::make_unique<ChildProcess>(args);
    ASSERT_TRUE(run_->started());
    ASSERT_TRUE(run_->read_until("recording to ", 60s, recordings))
        << run_->output() << run_->errors();
  }
  // The `now:` line `list` shows for streamer N of a running program.
  std::string now_of(int number) {
    if (cli({"list"}) != 0) return "";
    const std::regex line("\\n  " + std::to_string(number) + "  [^\\n]*\\n     now: ([^\\n]*)");
    std::smatch match;
    return std::regex_search(output_, match, line) ? match[1].str() : "";
  }  // Whether the `now:` line of streamer N comes to hold `text` (each look
  // runs `list`, so they are spaced out).
  bool now_comes_to_hold(int number, const std::string& text) {
    return eventually([&] { return now_of(number).find(text) != std::string::npos; }, 60s, 100ms);
  }


  std::unique_ptr<ChildProcess> run_;
};

// Added while a recording runs: the running program saves it and records it
// on its next pass; stop and record act on its rows; what cannot be done
// says why with the exit status the command has on the files.
TEST_F(RunningProgram, TheCommandsAreTheRunningProgramsToApply) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << errors_;
  start_run();

  // The socket is this user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat((home_ / ".livekeep.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  ASSERT_EQ(cli({"add", short_link("two")}), 0) << errors_;
  EXPECT_EQ(output_, "added: Two(two)\n");
  EXPECT_NE(config().find(kTwo), std::string::npos) << "saved by the running program";
  ASSERT_TRUE(now_comes_to_hold(2, "录制中")) << output_;
  EXPECT_NE(output_.find("running:     pid " + std::to_string(run_->pid()) + ", monitoring"),
            std::string::npos)
      << output_;
  EXPECT_NE(now_of(1).find("直播中  录制中"), std::string::npos) << output_;

  // Links on standard input travel with the request.
  EXPECT_EQ(cli({"add"}, short_link("one") + "\n"), 0);
  EXPECT_EQ(output_, "already in the list: 一号(one)\n");

  EXPECT_EQ(cli({"remove", "1"}), 1);
  EXPECT_EQ(errors_, "[错误] 请先停止录制，再移除\n");
  EXPECT_EQ(cli({"stop", "3"}), 1);
  EXPECT_EQ(errors_, "livekeep-cli: there is no streamer 3; the list has 2\n");

  ASSERT_EQ(cli({"stop", "2"}), 0) << errors_;
  EXPECT_EQ(output_, "stopped: Two(two)\n");
  ASSERT_TRUE(now_comes_to_hold(2, "手动停止")) << output_;
  EXPECT_EQ(cli({"stop", "2"}), 1);
  EXPECT_NE(errors_.find("Two(two) is not recording (手动停止)"), std::string::npos) << errors_;
  ASSERT_EQ(cli({"record", "2"}), 0) << errors_;
  EXPECT_EQ(output_, "will record: Two(two) (when live)\n");
  ASSERT_TRUE(now_comes_to_hold(2, "录制中")) << output_;

  // A relative save folder means the folder where the command was typed.
  fs::create_directory(home_ / "work");
  fs::current_path(home_ / "work");
  EXPECT_EQ(cli({"set", "save-folder", "rec"}), 0) << errors_;
  fs::current_path(home_.path());
  EXPECT_TRUE(fs::is_directory(home_ / "work/rec"));
  EXPECT_NE(config().find("\"save\":\"" + home_ / "work/rec" + "\""), std::string::npos);
  EXPECT_EQ(cli({"set", "split-minutes", "30"}), 0);
  EXPECT_NE(config().find("\"split_minutes\":30"), std::string::npos) << config();
  EXPECT_EQ(cli({"set", "definition", "超清"}), 1);
  EXPECT_NE(errors_.find("cannot change while monitoring"), std::string::npos);
  // Settings of several words, as the running program takes them: the file
  // turns owner-only with the first webhook.
  EXPECT_EQ(cli({"set", "webhook-add", "http://127.0.0.1:9/hook", "part_closed", "streamer_live"}),
            0)
      << errors_;
  EXPECT_NE(output_.find("http://127.0.0.1:9/hook  part_closed streamer_live"), std::string::npos)
      << output_;
  EXPECT_EQ(fs::status(home_ / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cli({"set", "post-command", "echo {file}"}), 0) << errors_;
  EXPECT_NE(config().find("echo {file}"), std::string::npos) << config();
  EXPECT_EQ(cli({"set", "webhook-remove", "http://127.0.0.1:9/other"}), 1);
  EXPECT_NE(errors_.find("no webhook posts to http://127.0.0.1:9/other"), std::string::npos)
      << errors_;

  // Gone with the program; the files are the commands' again.
  ASSERT_TRUE(run_->signal(SIGTERM));
  EXPECT_EQ(run_->wait_exit(30s), 0) << run_->errors();
  run_.reset();
  EXPECT_FALSE(fs::exists(home_ / ".livekeep.sock"));
  EXPECT_EQ(cli({"stop", "1"}), 1);
  EXPECT_NE(errors_.find("no LiveKeep program is running on the home folder"), std::string::npos);
  EXPECT_EQ(cli({"list"}), 0);
  EXPECT_EQ(output_.find("now:"), std::string::npos);
  EXPECT_EQ(cli({"remove", "2"}), 0) << errors_;
  EXPECT_EQ(config().find(kTwo), std::string::npos);
}

// A socket a killed program left behind: the next commands work on the
// files, and the next run takes the socket's place.
TEST_F(RunningProgram, AKilledProgramsSocketIsNoObstacle) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << errors_;
  start_run();
  ASSERT_TRUE(run_->signal(SIGKILL));
  run_->wait_exit(30s);
  run_.reset();
  ASSERT_TRUE(fs::exists(home_ / ".livekeep.sock"));
  EXPECT_EQ(cli({"add", short_link("two")}), 0) << errors_;
  EXPECT_EQ(cli({"record", "1"}), 1);
  start_run({}, 2);
  EXPECT_EQ(cli({"list"}), 0);
  EXPECT_NE(output_.find("running:"), std::string::npos) << output_;
}

// --listen serves the API; any address but loopback needs a key, and a key
// must then come with every request (asked over loopback only).
TEST_F(RunningProgram, ListenServesTheApiAndOtherAddressesNeedAKey) {
  ASSERT_EQ(cli({"add", short_link("one")}), 0) << errors_;
  EXPECT_EQ(cli({"run", "--listen", "0.0.0.0:0"}), 1);
  EXPECT_NE(errors_.find("refusing to listen on 0.0.0.0:0 without an API key"), std::string::npos)
      << errors_;
  EXPECT_EQ(cli({"list", "--listen", "127.0.0.1:0"}), 2);

  std::string text = config();
  text.erase(text.rfind('}'));
  ASSERT_TRUE(os::write_file_atomically(home_ / "config.json", text + ",\"api_key\":\"k-123\"}"));
  start_run({"--listen", "0.0.0.0:0"});
  ASSERT_TRUE(run_->read_until("status page and API on http://", 30s)) << run_->output();
  std::smatch port;
  const std::string out = run_->output();
  ASSERT_TRUE(std::regex_search(out, port, std::regex(R"(http://0\.0\.0\.0:(\d+)/)"))) << out;
  httplib::Client client("127.0.0.1", std::stoi(port[1].str()));
  EXPECT_EQ(client.Get("/api/streamers")->status, 401);
  const auto reply = client.Get("/api/streamers", {{"Authorization", "Bearer k-123"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["monitoring"], true);
  EXPECT_EQ(body["streamers"][0]["nickname"], "一号");
  // The key made config.json the owner's alone, and the running program
  // keeps it through its saves.
  EXPECT_EQ(static_cast<unsigned>(fs::status(home_ / "config.json").permissions()) & 0777, 0600u);
  ASSERT_EQ(cli({"set", "split-minutes", "10"}), 0);
  EXPECT_NE(config().find("\"api_key\":\"k-123\""), std::string::npos) << config();
  EXPECT_EQ(static_cast<unsigned>(fs::status(home_ / "config.json").permissions()) & 0777, 0600u);
}

}  // namespace
}  // namespace livekeep::test
