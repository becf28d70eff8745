// A stand-in platform on loopback with a small cast of streamers, and a
// platform client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/scoped_env.h"
#include "common/stand_in_endpoints.h"
#include "config/recording_settings.h"
#include "platform_api/platform_api.h"
#include "stand_in_platform/stand_in_platform.h"

namespace livekeep::test {

// Ids of the cast. Room and user ids are 19 digits, beyond a double's reach.
inline constexpr const char* kLiveUid = "7300000000000000001";
inline constexpr const char* kLiveSecUid = "MS4wLjABAAAAlive_one";
inline constexpr const char* kLiveRoom = "7400000000000000001";
inline constexpr const char* kOfflineUid = "7300000000000000002";
inline constexpr const char* kOfflineSecUid = "MS4wLjABAAAAoffline";
inline constexpr const char* kOfflineRoom = "7400000000000000002";
inline constexpr const char* kMessyUid = "7300000000000000003";
inline constexpr const char* kMessySecUid = "MS4wLjABAAAAmessy";
inline constexpr const char* kMessyRoom = "7400000000000000003";
inline constexpr const char* kNoHlsUid = "7300000000000000004";
inline constexpr const char* kNoHlsRoom = "7400000000000000004";
inline constexpr const char* kPausedUid = "7300000000000000005";
inline constexpr const char* kShareToken = "AbCdEfGhIjK";

inline stand_in::Scenario cast() {
  using stand_in::ScenarioStreamer;
  using stand_in::StreamSource;
  stand_in::Scenario scenario;

  // uid, sec_uid, nickname, account, short_id, live, room_id
  ScenarioStreamer live =
      stand_in::make_streamer({kLiveUid, kLiveSecUid, "小明", "xiaoming", "12345", true, kLiveRoom},
                              StreamSource{}, {"FULL_HD1", "SD1", "fallback"});
  live.user_count = 1234;
  live.create_time = 1709644025;  // 2024-03-05 21:07:05 on the UTC+8 clock
  scenario.streamers.push_back(live);

  // No public account name.
  scenario.streamers.push_back(stand_in::make_streamer(
      {kOfflineUid, kOfflineSecUid, "路人", "", "987654", false, kOfflineRoom}, StreamSource{},
      {"FULL_HD1"}));

  // Full-width and ASCII blanks around, forbidden characters inside.
  const char* messy_nickname = "\u3000 主播/小:红 *说\"? \u3000";
  scenario.streamers.push_back(stand_in::make_streamer(
      {kMessyUid, kMessySecUid, messy_nickname, "", "55555", true, kMessyRoom}, StreamSource{},
      {"fallback"}));

  ScenarioStreamer no_hls = stand_in::make_streamer(
      {kNoHlsUid, "MS4wLjABAAAAnohls", "nohls", "nohls", "", true, kNoHlsRoom}, StreamSource{},
      {"fallback"});
  no_hls.streams["FULL_HD1"].hls = false;  // an FLV address without its HLS pair
  scenario.streamers.push_back(no_hls);

  // Live status 2 (paused) comes with a room id; only 1 means live.
  ScenarioStreamer paused = live;
  paused.sec_uid = "MS4wLjABAAAApaused";
  paused.uid = kPausedUid;
  paused.room_id = "7400000000000000005";
  paused.live_status = 2;
  scenario.streamers.push_back(paused);

  scenario.short_links["toUser"] = {kLiveSecUid, "", "", true};
  scenario.short_links["toUserBare"] = {kLiveSecUid, "", "", false};
  scenario.short_links["toLiveRoom"] = {"", kLiveRoom, "", true};
  scenario.short_links["toOffRoom"] = {"", kOfflineRoom, "", true};
  scenario.short_links["elsewhere"] = {"", "", "https://127.0.0.1:9/somewhere/else", true};
  scenario.share_tokens[kShareToken] = {kLiveSecUid, ""};
  return scenario;
}

class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform_.start(cast(), &error)) << error;
    api_ = std::make_unique<PlatformApi>(endpoints(), settings_);
    settings_.set_definition(kDefinitionBluRay);
  }
  void TearDown() override { platform_.stop(); }

  Endpoints endpoints() const { return endpoints_of(platform_); }

  std::string short_link(const std::string& token) const {
    return "http://" + platform_.host(stand_in::Role::kShortLink) + "/" + token + "/";
  }
  std::string home_page(const std::string& sec_uid) const {
    return "https://" + platform_.host(stand_in::Role::kWeb) + "/user/" + sec_uid;
  }

  ScopedEnv clock_{"LC_ALL", "C"};  // a 24-hour locale for start times
  stand_in::StandInPlatform platform_;
  RecordingSettings settings_;
  std::unique_ptr<PlatformApi> api_;
};

}  // namespace livekeep::test
