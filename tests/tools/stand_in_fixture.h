// A stand-in platform started on ephemeral loopback ports, with clients.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>

#include "stand_in_platform/stand_in_platform.h"

namespace livekeep::stand_in::testing {

// Provides an in-memory scenario and a gtest fixture that starts a StandInPlatform from that
// scenario before each test. The fixture also supplies helpers that build per-role HTTP clients
// and the requests the platform's endpoints accept. SetUp parses kTestScenario and starts
// platform_, and fails the test with the error text from either step. Every helper then works
// against that one running platform_. The scenario holds four streamers: a live one with three
// stream definitions, an offline one with an empty unique_id, a live one whose stream lasts half a
// second, and a live one with live_status 2 and no streams. It also holds short links and share
// tokens that point at these streamers.
inline constexpr const char* kTestScenario = R"({
  "streamers": [
    {"sec_uid": "sec-live", "uid": "1234567890123456789", "unique_id": "lively", "short_id": "11",
     "nickname": "小鹿/直播:间 ", "signature": "签名", "title": "夜读", "live": true,
     "room_id": "7312345678901234567", "user_count": 2345, "create_time": 1709643600,
     "streams": {"FULL_HD1": {"bitrate": 8000000, "media": "synthetic"},
                 "SD1": {"bitrate": 8000000, "hls": false, "media": "synthetic"},
                 "fallback": {"url": "http://127.0.0.1:9/outside.flv"}}},
    {"sec_uid": "sec-short", "uid": "9876543210987654321", "unique_id": "", "short_id": "271828182",
     "nickname": "　夜猫*电台?　", "live": false, "room_id": "7398765432109876543",
     "streams": {"HD1": {"media": "synthetic"}}},
    {"sec_uid": "sec-brief", "uid": "5555555555555555555", "unique_id": "brief", "short_id": "5",
     "nickname": "Brief", "live": true, "room_id": "7355555555555555555",
     "streams": {"HD1": {"bitrate": 4000000, "duration_s": 0.5, "media": "synthetic"}}},
    {"sec_uid": "sec-paused", "uid": "4444444444444444444", "unique_id": "paused", "short_id": "4",
     "nickname": "Paused", "live": true, "live_status": 2, "room_id": "7344444444444444444"}
  ],
  "short_links": {
    "uS3r": {"user": "sec-live"},
    "rO0m": {"room": "7312345678901234567"},
    "nOq": {"user": "sec-short", "query": false},
    "raw": {"location": "https://127.0.0.1:1/elsewhere"}
  },
  "share_tokens": {
    "Ab3dEf5hIj7": {"user": "sec-live"},
    "Sch3maT0ken": {"schema": "standin://user/profile/1?sec_uid=sec-short&extra=1"}
  }
})";

// These ids repeat values written in kTestScenario, so the two must be changed together.
inline constexpr const char* kLiveUid = "1234567890123456789";
inline constexpr const char* kLiveRoom = "7312345678901234567";
inline constexpr const char* kBriefUid = "5555555555555555555";

class StandInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto scenario = parse_scenario(kTestScenario, error);
    ASSERT_TRUE(scenario) << error;
    ASSERT_TRUE(platform_.start(std::move(*scenario), &error)) << error;
  }

  // A fresh client is built for each call. Certificate verification is off, and redirects are not
  // followed, so tests can read the 302 status and Location header themselves.
  httplib::Client client(Role role) const {
    httplib::Client cli(platform_.base_url(role));
    cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(10, 0);
    cli.set_follow_location(false);
    return cli;
  }

  // This is the default header for the get helper. Passing {} sends a request without this
  // User-Agent.
  static httplib::Headers agent() { return {{"User-Agent", "Mozilla/5.0 test"}}; }

  httplib::Result get(Role role, const std::string& target,
                      const httplib::Headers& headers = agent()) const {
    return client(role).Get(target, headers);
  }

  // Sends a form-encoded POST to the live status path with aid=1128 as the only query parameter.
  // The caller supplies the whole form body.
  httplib::Result post_live_status(const std::string& body) const {
    return client(Role::kWebcastApi)
        .Post("/webcast/distribution/check_user_live_status/?aid=1128", agent(), body,
              "application/x-www-form-urlencoded");
  }

  // sec_user_id is present but empty on purpose, because the platform tests expect 400 both when
  // it is missing and when it has a value.
  static std::string room_target(const std::string& room_id) {
    return "/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=" + room_id +
           "&sec_user_id=&app_id=1128";
  }

  StandInPlatform platform_;
};

}  // namespace livekeep::stand_in::testing
