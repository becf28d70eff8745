// The stand_in_platform command: starts from a scenario file, writes
// endpoints.json, serves, and stops cleanly on SIGTERM.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace livekeep::stand_in {
namespace {

using namespace std::chrono_literals;

using Command = test::ChildProcess;

std::string url_of(const std::string& output, const std::string& role) {
  auto at = output.find(role + " ");
  if (at == std::string::npos) return {};
  auto start = output.find("http", at);
  return output.substr(start, output.find('\n', start) - start);
}

TEST(StandInCommand, ServesTheScenarioAndStopsCleanlyOnSigterm) {
  // The directory name carries the test's pid, so runs that happen at the same time write separate
  // endpoints.json files.
  auto dir = std::filesystem::temp_directory_path() / ("standin-cmd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string endpoints = (dir / "endpoints.json").string();
  Command command(
      {LIVEKEEP_STAND_IN_COMMAND, "--scenario", LIVEKEEP_DEMO_SCENARIO, "--endpoints", endpoints});
  ASSERT_GT(command.pid(), 0);
  ASSERT_TRUE(command.read_until("running", 20s)) << command.output();

  std::ifstream in(endpoints);
  auto json = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ("http://" + json["short_link"].get<std::string>(),
            url_of(command.output(), "short_link"));

  httplib::Client control(url_of(command.output(), "control"));
  control.set_connection_timeout(2, 0);
  control.set_read_timeout(5, 0);
  auto state = control.Get("/control/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("7312345678901234567"), std::string::npos);

  ASSERT_EQ(kill(command.pid(), SIGTERM), 0);
  // A clean SIGTERM shutdown is expected to exit with status 0 within 20 s, and only after that is
  // the "stopped" line read.
  EXPECT_EQ(command.wait_exit(20s), 0);
  EXPECT_TRUE(command.read_until("stopped", 5s)) << command.output();
  std::filesystem::remove_all(dir);
}

TEST(StandInCommand, RefusesABadCommandLineOrScenario) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{LIVEKEEP_STAND_IN_COMMAND}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--scenario"}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--bogus", "x"}, 2},
      {{LIVEKEEP_STAND_IN_COMMAND, "--scenario", "/nonexistent/scenario.json"}, 1},
  };
  for (const Case& c : cases) {
    // Failures are labelled by argument count, which is the same for the last two cases.
    SCOPED_TRACE(c.args.size());
    Command command(c.args);
    ASSERT_GT(command.pid(), 0);
    EXPECT_EQ(command.wait_exit(20s), c.status);
  }
}

}  // namespace
}  // namespace livekeep::stand_in
