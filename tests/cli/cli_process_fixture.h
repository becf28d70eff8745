// livekeep-cli run as a process against the stand-in platform: the platform
// plays the test's cast, the home folder's endpoints.json points at it, and
// cli() runs one command to its end and keeps what it said.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/eventually.h"
#include "common/temp_dir.h"
#include "os/os.h"
#include "stand_in_platform/stand_in_platform.h"
#include "support/child_process.h"

namespace livekeep::test {

class CliProcessTest : public ::testing::Test {
 protected:
  explicit CliProcessTest(stand_in::Scenario cast) : cast_(std::move(cast)) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform_.start(cast_, &error)) << error;
    ASSERT_TRUE(platform_.write_endpoints_json(home_ / "endpoints.json"));
  }

  // The command line of livekeep-cli with this home folder and `args`.
  std::vector<std::string> cli_args(std::vector<std::string> args) const {
    args.insert(args.begin(), {LIVEKEEP_CLI_COMMAND, "--home", home_.path()});
    return args;
  }

  // Runs a command to its end and returns its exit status; what it wrote is
  // in output_ and errors_.
  int cli(std::vector<std::string> args, std::string input = {}) {
    ChildProcess child(cli_args(std::move(args)), input);
    EXPECT_TRUE(child.started());
    const int status = child.wait_exit(std::chrono::seconds(60));
    output_ = child.output();
    errors_ = child.errors();
    return status;
  }

  std::string short_link(const std::string& token) const {
    return platform_.base_url(stand_in::Role::kShortLink) + "/" + token + "/";
  }
  std::string config() const { return os::read_file(home_ / "config.json").value_or(""); }

  TempDir home_;
  stand_in::StandInPlatform platform_;
  std::string output_;
  std::string errors_;

 private:
  stand_in::Scenario cast_;
};

}  // namespace livekeep::test
