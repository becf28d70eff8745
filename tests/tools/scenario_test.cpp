#include "stand_in_platform/scenario.h"

#include <gtest/gtest.h>

#include <tuple>

namespace livekeep::stand_in {
namespace {

// The uid 9999999999999999999 is above the signed 64-bit maximum, and the short link's room
// 7312345678901234567 is above 2^53, where doubles lose digits. Numbers must therefore keep their
// written text. The short id 0012 keeps its leading zeros, and the nickname keeps its slash.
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
  // duration_s 1.5 is stored as 1500 ms.
  EXPECT_EQ(s.streams.at("HD1").duration_ms, 1500);
  EXPECT_FALSE(s.streams.at("HD1").hls);
  EXPECT_EQ(s.streams.at("fallback").url, "http://127.0.0.1:1/x.flv");
  EXPECT_EQ(scenario->short_links.at("abc").room, "7312345678901234567");
  // The JSON member query is stored as with_query.
  EXPECT_FALSE(scenario->short_links.at("abc").with_query);
  EXPECT_EQ(scenario->share_tokens.at("Ab3dEf5hIj7").user, "sec-a");
}

TEST(Scenario, RefusesWhatTheServerCouldNotServeSafely) {
  struct Case {
    const char* what;
    const char* json;
    const char* error_part;
  };
  // Refused inputs include a 20-digit uid, a negative uid, a sec_uid with a slash, an unknown
  // definition, streams without a room_id, a file: url, a zero bitrate and a repeated uid. Also
  // refused are a share token not 11 long, a short link with both user and room, misspelt or
  // wrongly typed members, and fault values out of range.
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
      {"update not an object", R"({"update":"9.9.9"})", "update must be an object"},
      {"update member misspelt", R"({"update":{"version":"9.9.9"}})", "update.version"},
      {"update member of another type", R"({"update":{"force":true}})", "update.force"},
      {"update member an array", R"({"update":{"msg":["a"]}})", "update.msg"},
      {"unknown media",
       R"({"streamers":[{"sec_uid":"a","uid":"1","room_id":"2","streams":{"HD1":{"media":"noise"}}}]})",
       "media"},
      {"unknown codec",
       R"({"streamers":[{"sec_uid":"a","uid":"1","room_id":"2","streams":{"HD1":{"codec":"vp9"}}}]})",
       "codec"},
      {"fault member misspelt",
       R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"sped":0.5}}]})", "sped"},
      {"codec switch in a scenario",
       R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"codec":"hevc"}}]})", "codec"},
      {"speed zero", R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"speed":0}}]})", "speed"},
      {"after_s without a fault",
       R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"after_s":20}}]})", "go with fault"},
      {"jump time without a jump",
       R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"jump_at_s":2}}]})", "jump_ms"},
      {"negative garbage",
       R"({"streamers":[{"sec_uid":"a","uid":"1","faults":{"garbage_bytes":-1}}]})",
       "garbage_bytes"},
  };
  // Both the false result and the error text are checked, so a case refused for an unrelated
  // reason still fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(parse_scenario(c.json, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(Scenario, ReadsMediaCodecsAndStreamFaults) {
  std::string error;
  auto scenario = parse_scenario(R"({"streamers": [{
      "sec_uid": "a", "uid": "1", "room_id": "2", "live": true,
      "streams": {"HD1": {}, "SD1": {"media": "synthetic"}, "SD2": {"codec": "hevc_enhanced"}},
      "faults": {"fault": "cut", "after_s": 20, "speed": 0.5, "replay_gop": true,
                 "garbage_bytes": 64, "garbage_after_bytes": 1000, "not_flv": false,
                 "jump_ms": -3000, "jump_at_s": 6, "switch_resolution_at_s": 4.5}}]})",
                                 error);
  ASSERT_TRUE(scenario) << error;
  const auto& s = scenario->streamers[0];
  // HD1 names no media or codec, so these values are the defaults.
  EXPECT_EQ(s.streams.at("HD1").media, StreamMedia::kBroadcast);  // the default
  EXPECT_EQ(s.streams.at("HD1").codec, VideoForm::kAvc);
  EXPECT_EQ(s.streams.at("SD1").media, StreamMedia::kSynthetic);
  EXPECT_EQ(s.streams.at("SD2").codec, VideoForm::kHevcEnhanced);
  const StreamFaultChange& f = s.faults;
  ASSERT_TRUE(f.fault);
  EXPECT_EQ(f.fault->fault, StreamFault::kCut);
  // Seconds become milliseconds: after_s 20 is 20000, jump_at_s 6 is 6000, and
  // switch_resolution_at_s 4.5 is 4500 and also sets switch_resolution.
  EXPECT_EQ(f.fault->after_ms, 20'000);
  EXPECT_EQ(f.speed, 0.5);
  EXPECT_EQ(f.replay_gop, true);
  EXPECT_EQ(f.garbage_bytes, 64u);
  EXPECT_EQ(f.garbage_after_bytes, 1000u);
  EXPECT_EQ(f.not_flv, false);
  EXPECT_EQ(f.jump_ms, -3000);
  EXPECT_EQ(f.jump_at_ms, 6000);
  EXPECT_TRUE(f.switch_resolution);
  EXPECT_EQ(f.switch_resolution_at_ms, 4500);
  // Scenario faults carry no codec, and a scenario that gives one is refused above.
  EXPECT_FALSE(f.codec);

  // The control endpoint's body: "streamer" is skipped and "codec" allowed.
  auto change = parse_stream_fault_change(
      R"({"streamer": "a", "codec": "hevc", "fault": "stall", "after_bytes": 5, "for_s": 2})", true,
      error);
  // The true argument allows codec. for_s 2 becomes stall_ms 2000, and members absent from the
  // body stay unset.
  ASSERT_TRUE(change) << error;
  EXPECT_EQ(change->codec, VideoForm::kHevc);
  EXPECT_EQ(change->fault->stall_ms, 2000);
  EXPECT_EQ(change->fault->after_bytes, 5u);
  EXPECT_FALSE(change->speed);
  EXPECT_FALSE(change->switch_resolution);
}

TEST(Scenario, ReadsTheUpdateOfferWithNumbersAsTheirText) {
  struct Case {
    const char* what;
    const char* json;
    UpdateOfferSetting expected;
  };
  // Numbers keep their text: 0, 2.5, 20261201 and 1. When an update object leaves members out or
  // sets them to null, status reads 1, force reads 0 and the rest are empty. An absent, null or
  // empty update equals the default setting.
  const Case cases[] = {
      {"absent", "{}", {}},
      {"null", R"({"update":null})", {}},
      {"empty", R"({"update":{}})", {}},
      {"every member as text",
       R"({"update":{"status":"1","ver":"9.9.9","update":"2026-12-01","msg":"新功能",
                     "downUrl":"https://127.0.0.1:1/d","force":"1"}})",
       {"1", "9.9.9", "2026-12-01", "新功能", "https://127.0.0.1:1/d", "1"}},
      {"numbers",
       R"({"update":{"status":0,"ver":2.5,"update":20261201,"force":1}})",
       {"0", "2.5", "20261201", "", "", "1"}},
      {"some members, the rest default",
       R"({"update":{"ver":"1.2.3","msg":null}})",
       {"1", "1.2.3", "", "", "", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto scenario = parse_scenario(c.json, error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_EQ(scenario->update, c.expected);
  }
}

TEST(Scenario, MergingAnUpdateOfferReplacesOnlyTheGivenMembers) {
  struct Case {
    const char* json;
    bool ok;
    UpdateOfferSetting expected;
  };
  // Every case starts from this offer, so a refused merge can be shown to leave it unchanged.
  const UpdateOfferSetting start{"1", "1.0", "d", "m", "https://127.0.0.1:1/", "0"};
  // Given members replace their old values and the others stay. Any fault refuses the whole merge:
  // ver is not applied when force is a boolean. An unknown member, a non-object or broken JSON
  // also leave the offer as it was.
  const Case cases[] = {
      {R"({"ver":"2.0"})", true, {"1", "2.0", "d", "m", "https://127.0.0.1:1/", "0"}},
      {R"({"force":1,"msg":""})", true, {"1", "1.0", "d", "", "https://127.0.0.1:1/", "1"}},
      {"{}", true, start},
      {R"({"ver":"2.0","force":false})", false, start},  // all or nothing
      {R"({"ver":"2.0","extra":1})", false, start},
      {"[]", false, start},
      {"{", false, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    UpdateOfferSetting offer = start;
    std::string error;
    EXPECT_EQ(merge_update_offer(c.json, offer, error), c.ok);
    // The error is set exactly when the merge fails.
    EXPECT_EQ(error.empty(), c.ok) << error;
    EXPECT_EQ(offer, c.expected);
  }
}

TEST(Scenario, DemoScenarioLoadsWithALiveStreamer) {
  std::string error;
  // LIVEKEEP_DEMO_SCENARIO names the demo file. It must hold a live streamer with streams, plus
  // short links and share tokens.
  auto scenario = load_scenario_file(LIVEKEEP_DEMO_SCENARIO, error);
  ASSERT_TRUE(scenario) << error;
  bool any_live = false;
  for (const auto& s : scenario->streamers) any_live = any_live || (s.live && !s.streams.empty());
  EXPECT_TRUE(any_live);
  EXPECT_FALSE(scenario->short_links.empty());
  EXPECT_FALSE(scenario->share_tokens.empty());

  // A path that cannot be read fails with an error containing "cannot read".
  EXPECT_FALSE(load_scenario_file("/nonexistent/scenario.json", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// Tests write their casts in code; a streamer made there must be the one a
// scenario file with the same values gives, members left out included.
void expect_same_streamer(const ScenarioStreamer& made, const ScenarioStreamer& read) {
  // std::tie makes tuples of references, so the ten streamer members compare in one EXPECT_EQ and
  // a mismatch prints both tuples. Faults are not compared.
  const auto members = [](const ScenarioStreamer& s) {
    return std::tie(s.uid, s.sec_uid, s.nickname, s.unique_id, s.short_id, s.live, s.live_status,
                    s.room_id, s.user_count, s.create_time);
  };
  const auto source_members = [](const StreamSource& source) {
    return std::tie(source.url, source.bitrate_bps, source.duration_ms, source.hls, source.media,
                    source.codec);
  };
  EXPECT_EQ(members(made), members(read));
  ASSERT_EQ(made.streams.size(), read.streams.size()) << made.uid;
  // With the sizes equal, finding every key of read in made means both hold the same keys. Each
  // source is then compared member by member.
  for (const auto& [key, source] : read.streams) {
    ASSERT_TRUE(made.streams.contains(key)) << made.uid << " " << key;
    EXPECT_EQ(source_members(made.streams.at(key)), source_members(source))
        << made.uid << " " << key;
  }
}

TEST(Scenario, AStreamerMadeInCodeIsTheOneAFileWithTheSameValuesGives) {
  std::string error;
  auto file = parse_scenario(R"({"streamers": [
    {"uid": "7100000000000000001", "sec_uid": "sec-one", "nickname": "一号", "unique_id": "one",
     "short_id": "9", "live": true, "room_id": "7200000000000000001",
     "streams": {"FULL_HD1": {"media": "synthetic", "bitrate": 2000000},
                 "HD1": {"media": "synthetic", "bitrate": 2000000}}},
    {"uid": "7100000000000000002", "sec_uid": "sec-two", "nickname": "Two",
     "room_id": "7200000000000000002", "streams": {"fallback": {}}},
    {"uid": "7100000000000000003", "sec_uid": "sec-off", "nickname": "休息", "unique_id": "off"}
  ]})",
                             error);
  ASSERT_TRUE(file) << error;
  ASSERT_EQ(file->streamers.size(), 3u);

  // The second streamer lists fallback twice yet must equal the file's single fallback entry, so a
  // repeated definition makes one stream, and StreamSource{} must equal an empty JSON source. The
  // third leaves live false and room_id empty, matching a file entry that omits them.
  const ScenarioStreamer made[] = {
      // uid, sec_uid, nickname, account, short_id, live, room_id
      make_streamer(
          {"7100000000000000001", "sec-one", "一号", "one", "9", true, "7200000000000000001"},
          built_in_stream(StreamMedia::kSynthetic, 2'000'000), {"FULL_HD1", "HD1"}),
      make_streamer({.uid = "7100000000000000002",
                     .sec_uid = "sec-two",
                     .nickname = "Two",
                     .room_id = "7200000000000000002"},
                    StreamSource{}, {"fallback", "fallback"}),
      make_streamer({"7100000000000000003", "sec-off", "休息", "off", "", false, ""}),
  };
  // Streamers are compared by index, so parsing must keep the file's order.
  for (std::size_t i = 0; i < std::size(made); ++i)
    expect_same_streamer(made[i], file->streamers[i]);
}

}  // namespace
}  // namespace livekeep::stand_in
