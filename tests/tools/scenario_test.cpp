#include "stand_in_platform/scenario.h"

#include <gtest/gtest.h>

namespace livekeep::stand_in {
namespace {

TEST(Scenario, KeepsEveryDigitOfIdsGivenAsNumbersOrTexts) {
  std::string error;
  auto scenario = parse_scenario(R"({
    "streamers": [{
      "sec_uid": "sec-a", "uid": 9999999999999999999, "short_id": "0012",
      "nickname": "小鹿/直播", "live": true, "room_id": "7312345678901234567",
      "streams": {"HD1": {"bitrate": 900000, "duration_s": 1.5, "hls": false},
                  "fallback": {"url": "http://127.0.0.1:1/x.flv"}}
    }],
    "short_links": {"abc": {"room": 7312345678901234567, "query": false}},
    "share_tokens": {"Ab3dEf5hIj7": {"user": "sec-a"}}
  })",
                                 error);
  ASSERT_TRUE(scenario) << error;
  ASSERT_EQ(scenario->streamers.size(), 1u);
  const auto& s = scenario->streamers[0];
  EXPECT_EQ(s.uid, "9999999999999999999");
  EXPECT_EQ(s.short_id, "0012");
  EXPECT_EQ(s.room_id, "7312345678901234567");
  EXPECT_EQ(s.nickname, "小鹿/直播");
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.streams.at("HD1").bitrate_bps, 900000);
  EXPECT_EQ(s.streams.at("HD1").duration_ms, 1500);
  EXPECT_FALSE(s.streams.at("HD1").hls);
  EXPECT_EQ(s.streams.at("fallback").url, "http://127.0.0.1:1/x.flv");
  EXPECT_EQ(scenario->short_links.at("abc").room, "7312345678901234567");
  EXPECT_FALSE(scenario->short_links.at("abc").with_query);
  EXPECT_EQ(scenario->share_tokens.at("Ab3dEf5hIj7").user, "sec-a");
}

TEST(Scenario, RefusesWhatTheServerCouldNotServeSafely) {
  struct Case {
    const char* what;
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {"not JSON", "{", "not valid JSON"},
      {"not an object", "[]", "object"},
      {"twenty digits", R"({"streamers":[{"sec_uid":"a","uid":"12345678901234567890"}]})", "19"},
      {"negative id", R"({"streamers":[{"sec_uid":"a","uid":-5}]})", "uid"},
      {"no uid", R"({"streamers":[{"sec_uid":"a"}]})", "uid is required"},
      {"sec_uid with a slash", R"({"streamers":[{"sec_uid":"../x","uid":"1"}]})", "sec_uid"},
      {"unknown definition",
       R"({"streamers":[{"sec_uid":"a","uid":"1","room_id":"2","streams":{"UHD":{}}}]})", "UHD"},
      {"streams without room", R"({"streamers":[{"sec_uid":"a","uid":"1","streams":{"HD1":{}}}]})",
       "room_id"},
      {"file url",
       R"({"streamers":[{"sec_uid":"a","uid":"1","room_id":"2","streams":{"HD1":{"url":"file:///etc/passwd"}}}]})",
       "http"},
      {"zero bitrate",
       R"({"streamers":[{"sec_uid":"a","uid":"1","room_id":"2","streams":{"HD1":{"bitrate":0}}}]})",
       "bitrate"},
      {"duplicate uid", R"({"streamers":[{"sec_uid":"a","uid":"1"},{"sec_uid":"b","uid":"1"}]})",
       "duplicate uid"},
      {"short token", R"({"share_tokens":{"abc":{"user":"a"}}})", "11"},
      {"short link with two targets", R"({"short_links":{"x":{"user":"a","room":"1"}}})",
       "exactly one"},
      {"wrong type", R"({"streamers":[{"sec_uid":"a","uid":"1","live":"yes"}]})", "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(parse_scenario(c.json, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(Scenario, DemoScenarioLoadsWithALiveStreamer) {
  std::string error;
  auto scenario = load_scenario_file(LIVEKEEP_DEMO_SCENARIO, error);
  ASSERT_TRUE(scenario) << error;
  bool any_live = false;
  for (const auto& s : scenario->streamers) any_live = any_live || (s.live && !s.streams.empty());
  EXPECT_TRUE(any_live);
  EXPECT_FALSE(scenario->short_links.empty());
  EXPECT_FALSE(scenario->share_tokens.empty());

  EXPECT_FALSE(load_scenario_file("/nonexistent/scenario.json", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace livekeep::stand_in
