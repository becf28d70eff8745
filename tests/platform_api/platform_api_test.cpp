/*
 * Drives PlatformApi against the local platform set up by PlatformFixture, whose platform_ records
 * each request's path, method, query, body and headers. set_malform makes it spoil one endpoint's
 * replies: bad status, missing members, non-JSON or a server error. Every query is checked for
 * three distinct results: live, not live (a JSON answer saying anything else) and failed (no
 * usable answer). The same split is checked through query_live_status, fetch_room_info,
 * lookup_profile, resolve_streamer_link and resolve_share_command. Tests also pin the exact
 * requests sent and that failures leave caller records as they were.
 */
#include "platform_api/platform_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "http/http_client.h"
#include "platform_api/platform_fixture.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using stand_in::Endpoint;
using stand_in::Malform;
using stand_in::Role;
using test::PlatformFixture;

// The User-Agent may be any entry of user_agents(), so tests check membership in that list rather
// than one fixed value.
bool is_one_of_the_user_agents(const std::string& text) {
  const auto& agents = user_agents();
  return std::find(agents.begin(), agents.end(), text) != agents.end();
}

class LiveStatusTest : public PlatformFixture {};

TEST_F(LiveStatusTest, LiveStreamerGivesTheRoomIdDigitForDigit) {
  // room_id is compared as a string, so any change to its digits fails the test.
  const LiveStatus status = api_->query_live_status(test::kLiveUid);
  EXPECT_TRUE(status.live);
  EXPECT_EQ(status.room_id, test::kLiveRoom);
  EXPECT_FALSE(status.failed);
  EXPECT_EQ(status.http_status, 200);

  const auto requests = platform_.requests_to(stand_in::kLiveStatusPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The status query is a POST with aid=1128 in the query and the user id in a form body.
  EXPECT_EQ(requests[0].query, "aid=1128");
  EXPECT_EQ(requests[0].body, std::string("user_ids=") + test::kLiveUid + "&distribution_scenes=1");
  EXPECT_TRUE(is_one_of_the_user_agents(requests[0].header("User-Agent")));
}

// An answer in JSON that is not "live" is "not live"; no answer at all (a
// server error, a reply that is not JSON) is a failure, which the monitor
// must not show as "not live".
TEST_F(LiveStatusTest, EveryOtherAnswerIsNotLiveAndNoAnswerIsAFailure) {
  struct Case {
    const char* name;
    std::string userid;
    Malform malform;
    bool failed;
    int http_status;
  };
  // Only the live case counts as live: a paused room with a room id, an unknown user, a non-zero
  // status_code and missing members all read as not live. Only non-JSON replies and server errors
  // set failed, and http_status carries 500 through.
  const std::vector<Case> cases = {
      {"offline streamer", test::kOfflineUid, Malform::kNone, false, 200},
      {"live_status 2 with a room id", test::kPausedUid, Malform::kNone, false, 200},
      {"unknown user", "1", Malform::kNone, false, 200},
      {"non-zero status_code", test::kLiveUid, Malform::kBadStatus, false, 200},
      {"members missing", test::kLiveUid, Malform::kMissingMembers, false, 200},
      {"not JSON", test::kLiveUid, Malform::kNotJson, true, 200},
      {"server error", test::kLiveUid, Malform::kServerError, true, 500},
  };
  for (const auto& c : cases) {
    // The malform stays set until changed, so each case sets its own, including kNone.
    platform_.set_malform(Endpoint::kLiveStatus, c.malform);
    const LiveStatus status = api_->query_live_status(c.userid);
    EXPECT_FALSE(status.live) << c.name;
    EXPECT_EQ(status.room_id, "") << c.name;
    EXPECT_EQ(status.failed, c.failed) << c.name;
    EXPECT_EQ(status.http_status, c.http_status) << c.name;
  }
}

TEST_F(LiveStatusTest, ARoomFetchWithNoAnswerIsAFailureNotNotLive) {
  struct Case {
    const char* name;
    Malform malform;
    bool failed;
  };
  const Case cases[] = {
      {"live room", Malform::kNone, false},
      {"non-zero status_code", Malform::kBadStatus, false},
      {"members missing", Malform::kMissingMembers, false},
      {"not JSON", Malform::kNotJson, true},
      {"server error", Malform::kServerError, true},
  };
  for (const Case& c : cases) {
    platform_.set_malform(Endpoint::kRoomInfo, c.malform);
    RoomInfo info;
    StreamerProfile owner;
    const RoomFetch fetch = api_->fetch_room_info(test::kLiveRoom, info, owner);
    EXPECT_EQ(fetch.failed, c.failed) << c.name;
    // Only an unspoiled reply gives a live room; spoiled JSON answers are not live but not failed
    // either.
    EXPECT_EQ(fetch.live, c.malform == Malform::kNone) << c.name;
  }
  // A host that cannot be reached at all.
  Endpoints unreachable = endpoints();
  unreachable.webcast_api = "127.0.0.1:1";
  PlatformApi api(unreachable, settings_);
  RoomInfo info;
  StreamerProfile owner;
  EXPECT_TRUE(api.fetch_room_info(test::kLiveRoom, info, owner).failed);
  EXPECT_TRUE(api.query_live_status(test::kLiveUid).failed);
}

TEST_F(LiveStatusTest, EmptyUseridIsStillSent) {
  EXPECT_FALSE(api_->query_live_status("").live);
  const auto requests = platform_.requests_to(stand_in::kLiveStatusPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "user_ids=&distribution_scenes=1");
}

TEST_F(LiveStatusTest, MissingHostFailsWithoutARequest) {
  // A default Endpoints has no hosts, so both calls fail before sending anything.
  Endpoints none;
  PlatformApi api(none, settings_);
  const LiveStatus status = api.query_live_status(test::kLiveUid);
  EXPECT_FALSE(status.live);
  EXPECT_TRUE(status.failed);
  StreamerProfile profile;
  EXPECT_FALSE(api.lookup_profile(test::kLiveSecUid, profile));
  EXPECT_TRUE(platform_.requests().empty());
}

class RoomInfoTest : public PlatformFixture {
 protected:
  // Expected stream and avatar URLs are built from the platform's CDN base, so they match whatever
  // port the platform took.
  std::string cdn() const { return platform_.base_url(Role::kCdn); }
  // A uid absent from the scenario gives a default ScenarioStreamer.
  stand_in::ScenarioStreamer streamer(const char* uid) const {
    for (const auto& s : platform_.scenario().streamers)
      if (s.uid == uid) return s;
    return {};
  }
};

TEST_F(RoomInfoTest, DefinitionPicksItsPairOrTheFallbackButNeverStepsDown) {
  const auto live = streamer(test::kLiveUid);
  struct Case {
    std::string definition_utf8;
    std::string key;  // the room offers FULL_HD1, SD1 and the fallback pair
  };
  // A definition whose pair the room offers picks it; one the room lacks, the empty one and an
  // unknown one all take the fallback pair rather than a lower quality such as SD1.
  const std::vector<Case> cases = {
      {"蓝光", "FULL_HD1"}, {"超清", "fallback"}, {"高清", "fallback"},
      {"标清", "SD1"},      {"", "fallback"},     {"4K", "fallback"},
  };
  for (const auto& c : cases) {
    // set_definition takes GBK text, so the UTF-8 literals are converted first.
    settings_.set_definition(utf8_to_gbk(c.definition_utf8));
    RoomInfo info;
    StreamerProfile owner;
    const RoomFetch fetch = api_->fetch_room_info(test::kLiveRoom, info, owner);
    EXPECT_TRUE(fetch.live) << c.definition_utf8;
    EXPECT_EQ(fetch.flv_url, stand_in::flv_url(live, c.key, cdn())) << c.definition_utf8;
    EXPECT_EQ(info.hls_url, stand_in::hls_url(live, c.key, cdn())) << c.definition_utf8;
  }
}

TEST_F(RoomInfoTest, LiveRoomFillsViewersStartTimeAndOwner) {
  RoomInfo info;
  StreamerProfile owner;
  ASSERT_TRUE(api_->fetch_room_info(test::kLiveRoom, info, owner).live);
  EXPECT_EQ(gbk_to_utf8(info.viewer_text), "在线人数 1234");
  // The start time is written as YYYY-MM-DD HH:MM:SS.
  EXPECT_EQ(info.start_text, "2024-03-05 21:07:05");
  EXPECT_EQ(gbk_to_utf8(owner.nickname), "小明");
  EXPECT_EQ(owner.userid, test::kLiveUid);
  EXPECT_EQ(owner.account, "xiaoming");
  EXPECT_EQ(owner.sec_uid, test::kLiveSecUid);
  EXPECT_EQ(owner.avatar, stand_in::avatar_url(streamer(test::kLiveUid), cdn()));

  const auto requests = platform_.requests_to(stand_in::kRoomInfoPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Rooms are fetched by GET with an empty sec_user_id and app_id=1128.
  EXPECT_EQ(requests[0].query, std::string("type_id=0&live_id=1&room_id=") + test::kLiveRoom +
                                   "&sec_user_id=&app_id=1128");
  EXPECT_TRUE(is_one_of_the_user_agents(requests[0].header("User-Agent")));
}

TEST_F(RoomInfoTest, NicknameIsCleanedAndTrimmedAndShortIdStandsInForTheAccount) {
  RoomInfo info;
  StreamerProfile owner;
  const RoomFetch fetch = api_->fetch_room_info(test::kMessyRoom, info, owner);
  EXPECT_TRUE(fetch.live);  // only the fallback pair exists
  // The expected nickname has stray characters removed and is trimmed, and the account is filled
  // from the short id.
  EXPECT_EQ(gbk_to_utf8(owner.nickname), "主播小红 说");
  EXPECT_EQ(owner.account, "55555");
}

TEST_F(RoomInfoTest, ChosenStreamWithoutHlsLeavesTheHlsAddressEmpty) {
  RoomInfo info;
  StreamerProfile owner;
  const RoomFetch fetch = api_->fetch_room_info(test::kNoHlsRoom, info, owner);
  EXPECT_EQ(fetch.flv_url, stand_in::flv_url(streamer(test::kNoHlsUid), "FULL_HD1", cdn()));
  // The FLV address is still chosen when the chosen stream has no HLS address.
  EXPECT_EQ(info.hls_url, "");
}

TEST_F(RoomInfoTest, RoomWithoutStreamsIsNotLiveButStillFillsTheRecords) {
  RoomInfo info;
  StreamerProfile owner;
  // A room without streams answers cleanly: not live, not failed, with owner and viewer text still
  // filled in.
  const RoomFetch fetch = api_->fetch_room_info(test::kOfflineRoom, info, owner);
  EXPECT_FALSE(fetch.live);
  EXPECT_FALSE(fetch.failed);
  EXPECT_EQ(fetch.flv_url, "");
  EXPECT_EQ(gbk_to_utf8(owner.nickname), "路人");
  EXPECT_EQ(owner.account, "987654");
  EXPECT_EQ(gbk_to_utf8(info.viewer_text), "在线人数 0");
}

TEST_F(RoomInfoTest, FailedRepliesLeaveTheRecordsAsTheyWere) {
  struct Case {
    const char* name;
    std::string room_id;
    Malform malform;
    bool failed;  // no answer at all, rather than "not live"
  };
  const std::vector<Case> cases = {
      {"unknown room", "1", Malform::kNone, false},
      {"non-zero status_code", test::kLiveRoom, Malform::kBadStatus, false},
      {"not JSON", test::kLiveRoom, Malform::kNotJson, true},
      {"server error", test::kLiveRoom, Malform::kServerError, true},
  };
  for (const auto& c : cases) {
    platform_.set_malform(Endpoint::kRoomInfo, c.malform);
    // Records start pre-filled so the test can tell untouched fields from cleared ones.
    RoomInfo info{"v", "s", "h"};
    StreamerProfile owner{"n", "a", "u", "av", "sec"};
    const RoomFetch fetch = api_->fetch_room_info(c.room_id, info, owner);
    EXPECT_FALSE(fetch.live) << c.name;
    EXPECT_EQ(fetch.flv_url, "") << c.name;
    EXPECT_EQ(fetch.failed, c.failed) << c.name;
    // Unknown rooms and non-zero status_code leave the records as they were, like failures do.
    EXPECT_EQ(info, (RoomInfo{"v", "s", "h"})) << c.name;
    EXPECT_EQ(owner, (StreamerProfile{"n", "a", "u", "av", "sec"})) << c.name;
  }
}

TEST_F(RoomInfoTest, StatusZeroWithoutMembersIsNotLiveWithEmptyOwner) {
  platform_.set_malform(Endpoint::kRoomInfo, Malform::kMissingMembers);
  RoomInfo info;
  StreamerProfile owner{"n", "a", "u", "av", "sec"};
  // Unlike a non-zero status, status_code 0 without members overwrites the records: the owner is
  // cleared and viewer_text is left as the bare prefix.
  const RoomFetch fetch = api_->fetch_room_info(test::kLiveRoom, info, owner);
  EXPECT_FALSE(fetch.live);
  EXPECT_FALSE(fetch.failed);
  EXPECT_EQ(owner, StreamerProfile{});
  EXPECT_EQ(info.viewer_text, kViewersPrefix);
}

TEST_F(RoomInfoTest, EmptyRoomIdIsStillSent) {
  RoomInfo info;
  StreamerProfile owner;
  // An empty room id is not rejected locally; it goes out as an empty room_id parameter.
  EXPECT_FALSE(api_->fetch_room_info("", info, owner).live);
  const auto requests = platform_.requests_to(stand_in::kRoomInfoPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "type_id=0&live_id=1&room_id=&sec_user_id=&app_id=1128");
}

class ProfileTest : public PlatformFixture {};

TEST_F(ProfileTest, LookupFillsEveryField) {
  StreamerProfile profile;
  ASSERT_TRUE(api_->lookup_profile(test::kLiveSecUid, profile));
  EXPECT_EQ(gbk_to_utf8(profile.nickname), "小明");
  EXPECT_EQ(profile.userid, test::kLiveUid);
  EXPECT_EQ(profile.account, "xiaoming");
  EXPECT_EQ(profile.sec_uid, test::kLiveSecUid);
  EXPECT_FALSE(profile.avatar.empty());

  const auto requests = platform_.requests_to(stand_in::kUserProfilePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The profile query carries only sec_uid.
  EXPECT_EQ(requests[0].query, std::string("sec_uid=") + test::kLiveSecUid);
  EXPECT_TRUE(is_one_of_the_user_agents(requests[0].header("User-Agent")));
}

TEST_F(ProfileTest, CleanedNicknameAndShortIdAccount) {
  StreamerProfile profile;
  ASSERT_TRUE(api_->lookup_profile(test::kMessySecUid, profile));
  EXPECT_EQ(gbk_to_utf8(profile.nickname), "主播小红 说");
  EXPECT_EQ(profile.account, "55555");
}

TEST_F(ProfileTest, FailuresLeaveTheProfileUntouched) {
  struct Case {
    const char* name;
    std::string sec_uid;
    Malform malform;
  };
  // Each case starts from a pre-filled profile, and every failure must leave it exactly as it was.
  const std::vector<Case> cases = {
      {"unknown user", "nobody", Malform::kNone},
      {"empty id", "", Malform::kNone},
      {"non-zero status_code", test::kLiveSecUid, Malform::kBadStatus},
      {"not JSON", test::kLiveSecUid, Malform::kNotJson},
  };
  for (const auto& c : cases) {
    platform_.set_malform(Endpoint::kUserProfile, c.malform);
    StreamerProfile profile{"n", "a", "u", "av", "sec"};
    EXPECT_FALSE(api_->lookup_profile(c.sec_uid, profile)) << c.name;
    EXPECT_EQ(profile, (StreamerProfile{"n", "a", "u", "av", "sec"})) << c.name;
  }
  // The empty id was asked for all the same.
  bool asked_empty = false;
  // The empty id is sent rather than rejected locally; the loop scans every profile request for
  // it.
  for (const auto& r : platform_.requests_to(stand_in::kUserProfilePath))
    asked_empty = asked_empty || r.query == "sec_uid=";
  EXPECT_TRUE(asked_empty);
}

class LinkResolutionTest : public PlatformFixture {};

TEST_F(LinkResolutionTest, EachKindOfLineEndsAtItsStreamer) {
  struct Case {
    const char* name;
    std::string line;
    bool resolved;
    std::string userid;
  };
  const std::string web = platform_.host(Role::kWeb);
  // Short links are followed through their redirect, to a user page or a live room; an ended room,
  // another target or an expired link resolves nothing. A scheme is optional and a link may sit
  // inside share text. Home pages lose their query, a share token may be followed by extra
  // letters, and a GBK full-width space with blanks around the line is trimmed.
  const std::vector<Case> cases = {
      {"short link to a user", short_link("toUser"), true, test::kLiveUid},
      {"short link to a live room", short_link("toLiveRoom"), true, test::kLiveUid},
      {"short link to an ended room", short_link("toOffRoom"), false, ""},
      {"short link elsewhere", short_link("elsewhere"), false, ""},
      {"expired short link", short_link("gone"), false, ""},
      {"short link without scheme", platform_.host(Role::kShortLink) + "/toUser/", true,
       test::kLiveUid},
      {"short link inside a share text",
       utf8_to_gbk("看看这个直播 " + short_link("toUser") + " 复制此链接"), true, test::kLiveUid},
      {"home page", home_page(test::kMessySecUid), true, test::kMessyUid},
      {"home page with query", home_page(test::kLiveSecUid) + "?from=share&enter=1", true,
       test::kLiveUid},
      {"share text", utf8_to_gbk("长按复制 " + std::string(test::kShareToken) + " 打开看看"), true,
       test::kLiveUid},
      {"share text with a 14-character run", "x " + std::string(test::kShareToken) + "xyz y", true,
       test::kLiveUid},
      {"blank-padded line", utf8_to_gbk("\u3000 ") + home_page(test::kLiveSecUid) + "  ", true,
       test::kLiveUid},
  };
  for (const auto& c : cases) {
    StreamerProfile profile;
    EXPECT_EQ(api_->resolve_streamer_link(c.line, profile), c.resolved) << c.name;
    if (c.resolved) {
      EXPECT_EQ(profile.userid, c.userid) << c.name;
    }
  }
}

TEST_F(LinkResolutionTest, ShortLinkToAUserPageWithoutQueryLooksUpAnEmptyId) {
  StreamerProfile profile;
  // The redirect lands on a user page with no query, so the lookup goes out with an empty sec_uid
  // and resolves nothing.
  EXPECT_FALSE(api_->resolve_streamer_link(short_link("toUserBare"), profile));
  const auto requests = platform_.requests_to(stand_in::kUserProfilePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "sec_uid=");
}

TEST_F(LinkResolutionTest, HomePageWithoutUserSlashLooksUpAnEmptyId) {
  StreamerProfile profile;
  // A path not under "user/" yields an empty id, which is still looked up.
  EXPECT_FALSE(
      api_->resolve_streamer_link("https://" + platform_.host(Role::kWeb) + "/userdata", profile));
  const auto requests = platform_.requests_to(stand_in::kUserProfilePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "sec_uid=");
}

TEST_F(LinkResolutionTest, ShareTextExchangeSendsTheTokenAndReadsTheSchema) {
  StreamerProfile profile;
  // The token is found within the surrounding text and sent alone as the command parameter.
  ASSERT_TRUE(api_->resolve_share_command("see " + std::string(test::kShareToken), profile));
  const auto exchanges = platform_.requests_to(stand_in::kShareCommandPath);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].query, std::string("command=") + test::kShareToken);
  EXPECT_TRUE(is_one_of_the_user_agents(exchanges[0].header("User-Agent")));

  // Each spoiled exchange reply resolves nothing and leaves the profile default.
  for (Malform m : {Malform::kBadStatus, Malform::kNotJson, Malform::kMissingMembers}) {
    platform_.set_malform(Endpoint::kShareCommand, m);
    StreamerProfile untouched;
    EXPECT_FALSE(api_->resolve_share_command(test::kShareToken, untouched));
    EXPECT_EQ(untouched, StreamerProfile{});
  }
}

TEST_F(LinkResolutionTest, TextWithoutATokenMakesNoRequest) {
  StreamerProfile profile;
  // Neither GBK prose nor a word like "short" holds a link or token, so no request is made at all.
  EXPECT_FALSE(
      api_->resolve_streamer_link(utf8_to_gbk("输入要监控的主播主页链接，一行一个"), profile));
  EXPECT_FALSE(api_->resolve_streamer_link("short abc", profile));
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(LinkResolutionTest, OnlyHttpAndHttpsAreFollowed) {
  // A short link whose redirect names another scheme resolves nothing.
  StreamerProfile profile;
  EXPECT_FALSE(api_->resolve_streamer_link(
      "file://" + platform_.host(Role::kShortLink) + "/etc/passwd", profile));
  EXPECT_FALSE(api_->resolve_streamer_link("ftp://" + platform_.host(Role::kShortLink) + "/toUser/",
                                           profile));
  EXPECT_EQ(profile, StreamerProfile{});
}

}  // namespace
}  // namespace livekeep
