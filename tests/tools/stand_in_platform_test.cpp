/*
 * Tests StandInPlatform through real HTTP requests made by the fixture's per-role clients. The
 * tests cover live status, room info, share commands, profiles, short links, the web pages they
 * lead to, avatars and the update role. They also check that misbuilt requests are refused and
 * that each endpoint can be switched into a malformed reply and back. The control API is tested
 * both over HTTP and through platform_.control with a chosen peer address. Further tests cover
 * request recording, endpoints.json with its PEM certificate, and stopping and restarting on new
 * ports. Every test starts from the fixture's scenario, so state changed through the control calls
 * stays inside one test.
 */
#include "stand_in_platform/stand_in_platform.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/stand_in_fixture.h"

namespace livekeep::stand_in {
namespace {

using nlohmann::json;
using testing::kLiveRoom;
using testing::kLiveUid;
using testing::StandInFixture;

using StandInPlatformTest = StandInFixture;

// Parsing with exceptions disabled yields a discarded value for a body that is not JSON, and a
// null json when the request failed. Either way, is_object checks fail cleanly instead of
// throwing.
json parse(const httplib::Result& res) {
  if (!res) return json();
  return json::parse(res->body, nullptr, false);
}

// Only an unsigned integer is printed; a string, a double or a missing member gives "not a
// number". A 19-digit id such as 7312345678901234567 is above 2^53, so it survives only when
// parsed as an integer and not as a floating value.
std::string digits(const json& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>()) : "not a number";
}

TEST_F(StandInPlatformTest, LiveStatusAnswersPerUserWithRoomIdsAsWholeNumbers) {
  struct Case {
    std::string user_ids;
    int status_code;
    int entries;      // elements of data[0].user_live, -1 when data is absent
    int live_status;  // of the first entry
    std::string room_id;
  };
  // Every case expects HTTP 200. Errors show only in status_code, and an entries value of -1 marks
  // replies that must have no data member.
  const Case cases[] = {
      {kLiveUid, 0, 1, 1, kLiveRoom},
      {"9876543210987654321", 0, 1, 0, "0"},                    // has a room but is not live
      {"4444444444444444444", 0, 1, 2, "7344444444444444444"},  // a status set by the scenario
      {"1111111111111111111", 0, 0, 0, ""},                     // unknown user
      {"", kStatusNotFound, -1, 0, ""},                         // well built, but no id
      {"12ab", kStatusBadRequest, -1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_ids);
    auto res = post_live_status("user_ids=" + c.user_ids + "&distribution_scenes=1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Content-Type").find("application/json"), std::string::npos);
    json body = parse(res);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["status_code"], c.status_code);
    // Error replies are checked for a missing data member and nothing else.
    if (c.entries < 0) {
      EXPECT_FALSE(body.contains("data"));
      continue;
    }
    const json& user_live = body["data"][0]["user_live"];
    ASSERT_EQ(user_live.size(), static_cast<std::size_t>(c.entries));
    if (c.entries == 0) continue;
    EXPECT_EQ(user_live[0]["live_status"], c.live_status);
    // digits also fails if room_id arrives as a JSON string. "0" is the room id expected for a
    // user who is not live.
    EXPECT_EQ(digits(user_live[0]["room_id"]), c.room_id);
    // Written digit for digit, never through a double.
    EXPECT_NE(res->body.find("\"room_id\":" + c.room_id + ","), std::string::npos);
  }
}

TEST_F(StandInPlatformTest, RoomInfoOffersTheRoomsDefinitionsAndOwner) {
  auto res = get(Role::kWebcastApi, room_target(kLiveRoom));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json body = parse(res);
  ASSERT_EQ(body["status_code"], 0);
  const json& room = body["data"]["room"];
  EXPECT_EQ(digits(room["id"]), kLiveRoom);
  EXPECT_EQ(room["user_count"], 2345);
  EXPECT_EQ(room["create_time"], 1709643600);
  const json& owner = room["owner"];
  EXPECT_EQ(digits(owner["id"]), kLiveUid);
  // This raw-text search checks that the owner id is written as a bare number, with no quotes
  // around it.
  EXPECT_NE(res->body.find(std::string("\"id\":") + kLiveUid), std::string::npos);
  EXPECT_EQ(owner["nickname"], "小鹿/直播:间 ");
  EXPECT_EQ(owner["display_id"], "lively");
  EXPECT_EQ(owner["sec_uid"], "sec-live");
  EXPECT_EQ(owner["avatar_thumb"]["url_list"][0],
            platform_.base_url(Role::kCdn) + "/avatar/" + kLiveUid + ".png");

  // Stream URLs are built from the CDN base plus /live/<room>/. FULL_HD1 appears in both the FLV
  // and HLS maps. SD1, which has "hls": false, appears only among FLV URLs. The fallback entry's
  // outside url becomes rtmp_pull_url, while hls_pull_url still points at the CDN's fallback path.
  const json& streams = room["stream_url"];
  std::string cdn = platform_.base_url(Role::kCdn) + "/live/" + kLiveRoom;
  EXPECT_EQ(streams["flv_pull_url"],
            json({{"FULL_HD1", cdn + "/FULL_HD1.flv"}, {"SD1", cdn + "/SD1.flv"}}));
  EXPECT_EQ(streams["hls_pull_url_map"], json({{"FULL_HD1", cdn + "/FULL_HD1/index.m3u8"}}));
  EXPECT_EQ(streams["rtmp_pull_url"], "http://127.0.0.1:9/outside.flv");
  EXPECT_EQ(streams["hls_pull_url"], cdn + "/fallback/index.m3u8");
  // stream_url on the platform must give the same FLV address that the room info reply advertises.
  EXPECT_EQ(platform_.stream_url(kLiveUid, "FULL_HD1"), cdn + "/FULL_HD1.flv");
}

TEST_F(StandInPlatformTest, RoomInfoOfAnOfflineOrUnknownRoom) {
  auto offline = parse(get(Role::kWebcastApi, room_target("7398765432109876543")));
  ASSERT_EQ(offline["status_code"], 0);
  const json& room = offline["data"]["room"];
  // An offline room still has an owner but no stream_url member. An owner with an empty unique_id
  // gets an empty display_id, and the short_id is sent as a number.
  EXPECT_FALSE(room.contains("stream_url"));
  EXPECT_EQ(room["owner"]["display_id"], "");
  EXPECT_EQ(digits(room["owner"]["short_id"]), "271828182");
  EXPECT_EQ(room["owner"]["nickname"], "　夜猫*电台?　");

  // An empty id, an unknown id and a non-numeric id all get HTTP 200 with kStatusNotFound in the
  // body. They are not rejected as bad requests.
  for (std::string room_id : {"", "1", "73abc"}) {
    SCOPED_TRACE(room_id);
    auto res = get(Role::kWebcastApi, room_target(room_id));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse(res)["status_code"], kStatusNotFound);
  }
}

TEST_F(StandInPlatformTest, RequestsBuiltWronglyAreRefused) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string live_body = std::string("user_ids=") + kLiveUid + "&distribution_scenes=1";
  struct Case {
    const char* what;
    Role role;
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    std::string user_agent;
    int status;
  };
  const std::string status_path = "/webcast/distribution/check_user_live_status/";
  // Wrong method gives 405, and a wrong path or wrong host role gives 404. Parameter problems give
  // 400: missing, wrong, repeated or extra query values, form data in the query, a JSON content
  // type and a missing user agent.
  const Case cases[] = {
      {"live status as built", Role::kWebcastApi, "POST", status_path + "?aid=1128", live_body,
       form, "UA", 200},
      {"live status by GET", Role::kWebcastApi, "GET", status_path + "?aid=1128", "", "", "UA",
       405},
      {"no aid", Role::kWebcastApi, "POST", status_path, live_body, form, "UA", 400},
      {"wrong aid", Role::kWebcastApi, "POST", status_path + "?aid=1129", live_body, form, "UA",
       400},
      {"no slash at the end", Role::kWebcastApi, "POST",
       "/webcast/distribution/check_user_live_status?aid=1128", live_body, form, "UA", 404},
      {"json body", Role::kWebcastApi, "POST", status_path + "?aid=1128", live_body,
       "application/json", "UA", 400},
      {"scenes missing", Role::kWebcastApi, "POST", status_path + "?aid=1128",
       std::string("user_ids=") + kLiveUid, form, "UA", 400},
      {"scenes wrong", Role::kWebcastApi, "POST", status_path + "?aid=1128",
       std::string("user_ids=") + kLiveUid + "&distribution_scenes=2", form, "UA", 400},
      {"ids in the query", Role::kWebcastApi, "POST", status_path + "?aid=1128&user_ids=1",
       live_body, form, "UA", 400},
      {"no user agent", Role::kWebcastApi, "POST", status_path + "?aid=1128", live_body, form, "",
       400},
      {"room info as built", Role::kWebcastApi, "GET", room_target(kLiveRoom), "", "", "UA", 200},
      {"room info by POST", Role::kWebcastApi, "POST", room_target(kLiveRoom), "x=1", form, "UA",
       405},
      {"no sec_user_id", Role::kWebcastApi, "GET",
       std::string("/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=") + kLiveRoom +
           "&app_id=1128",
       "", "", "UA", 400},
      {"sec_user_id filled", Role::kWebcastApi, "GET",
       std::string("/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=") + kLiveRoom +
           "&sec_user_id=x&app_id=1128",
       "", "", "UA", 400},
      {"no app_id", Role::kWebcastApi, "GET",
       std::string("/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=") + kLiveRoom +
           "&sec_user_id=",
       "", "", "UA", 400},
      {"room id twice", Role::kWebcastApi, "GET", room_target(kLiveRoom) + "&room_id=1", "", "",
       "UA", 400},
      {"share as built", Role::kShareApi, "GET",
       "/aweme/v2/platform/share/command/trans/?command=Ab3dEf5hIj7", "", "", "UA", 200},
      {"share without command", Role::kShareApi, "GET", "/aweme/v2/platform/share/command/trans/",
       "", "", "UA", 400},
      {"share on the web API host", Role::kWebApi, "GET",
       "/aweme/v2/platform/share/command/trans/?command=Ab3dEf5hIj7", "", "", "UA", 404},
      {"profile as built", Role::kWebApi, "GET", "/web/api/v2/user/info/?sec_uid=sec-live", "", "",
       "UA", 200},
      {"profile without sec_uid", Role::kWebApi, "GET", "/web/api/v2/user/info/", "", "", "UA",
       400},
      {"profile with an extra parameter", Role::kWebApi, "GET",
       "/web/api/v2/user/info/?sec_uid=sec-live&x=1", "", "", "UA", 400},
      {"profile without user agent", Role::kWebApi, "GET",
       "/web/api/v2/user/info/?sec_uid=sec-live", "", "", "", 400},
      {"short link without user agent", Role::kShortLink, "GET", "/uS3r/", "", "", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets its own User-Agent value in place of the fixture's default. The "no user
    // agent" cases pass an empty value.
    httplib::Headers headers = {{"User-Agent", c.user_agent}};
    auto cli = client(c.role);
    httplib::Result res = c.method == "GET" ? cli.Get(c.target, headers)
                                            : cli.Post(c.target, headers, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Only 400 replies are required to carry a JSON body with kStatusBadRequest. The bodies of 404
    // and 405 replies are not checked.
    if (c.status == 400) {
      EXPECT_EQ(parse(res)["status_code"], kStatusBadRequest);
    }
  }
}

TEST_F(StandInPlatformTest, ShareCommandsGiveAnAppLinkEndingInTheSecUid) {
  struct Case {
    std::string command;
    int status_code;
    std::string schema;
  };
  // A token mapped to a user gives a profile schema built from that user's uid and sec_uid. A
  // token mapped to a schema returns that text exactly. An unknown token of the same form gives
  // kStatusNotFound, while "short" and an empty command give kStatusBadRequest.
  const Case cases[] = {
      {"Ab3dEf5hIj7", 0, "standin://user/profile/1234567890123456789?refer=share&sec_uid=sec-live"},
      {"Sch3maT0ken", 0, "standin://user/profile/1?sec_uid=sec-short&extra=1"},
      {"Zz9zZz9zZz9", kStatusNotFound, ""},
      {"short", kStatusBadRequest, ""},
      {"", kStatusBadRequest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    json body =
        parse(get(Role::kShareApi, "/aweme/v2/platform/share/command/trans/?command=" + c.command));
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["status_code"], c.status_code);
    // The schema member must be present exactly when a schema is expected, and absent on every
    // failure.
    if (!c.schema.empty()) {
      EXPECT_EQ(body["schema"], c.schema);
    }
    if (c.schema.empty()) {
      EXPECT_FALSE(body.contains("schema"));
    }
  }
}

TEST_F(StandInPlatformTest, ProfilesCarryTheIdentityFields) {
  json live = parse(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live"));
  ASSERT_EQ(live["status_code"], 0);
  const json& user = live["user_info"];
  EXPECT_EQ(digits(user["uid"]), kLiveUid);
  EXPECT_EQ(user["unique_id"], "lively");
  EXPECT_EQ(user["nickname"], "小鹿/直播:间 ");
  EXPECT_EQ(user["sec_uid"], "sec-live");
  EXPECT_EQ(user["avatar_thumb"]["url_list"][0],
            platform_.base_url(Role::kCdn) + "/avatar/" + kLiveUid + ".png");

  // A streamer without a unique_id still gets a profile, with an empty unique_id and a numeric
  // short_id.
  json short_only = parse(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-short"));
  ASSERT_EQ(short_only["status_code"], 0);
  EXPECT_EQ(short_only["user_info"]["unique_id"], "");
  EXPECT_EQ(digits(short_only["user_info"]["short_id"]), "271828182");

  // An empty or unknown sec_uid is "not found". A missing sec_uid parameter is refused with 400 in
  // RequestsBuiltWronglyAreRefused.
  for (std::string sec_uid : {"", "nobody"}) {
    json missing = parse(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=" + sec_uid));
    EXPECT_EQ(missing["status_code"], kStatusNotFound);
    EXPECT_FALSE(missing.contains("user_info"));
  }
}

TEST_F(StandInPlatformTest, ShortLinksRedirectToSharePagesOnTheWebHost) {
  const std::string web = "https://" + platform_.host(Role::kWeb);
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // The trailing slash is optional. A link marked "query": false drops the from and u_code
  // parameters, and a "location" link is returned as given. An extra path segment or an unknown
  // code gives 404 with no Location header.
  const Case cases[] = {
      {"/uS3r/", 302, web + "/share/user/sec-live?from=short_link&u_code=standin"},
      {"/uS3r", 302, web + "/share/user/sec-live?from=short_link&u_code=standin"},
      {"/rO0m/", 302, web + "/webcast/reflow/" + kLiveRoom + "?from=short_link&u_code=standin"},
      {"/nOq/", 302, web + "/share/user/sec-short"},
      {"/raw/", 302, "https://127.0.0.1:1/elsewhere"},
      {"/gone/", 404, ""},
      {"/uS3r/more/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(Role::kShortLink, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  // The targets exist on the web host.
  for (std::string page :
       {std::string("/share/user/sec-live"), std::string("/webcast/reflow/") + kLiveRoom,
        std::string("/user/sec-live")}) {
    auto res = get(Role::kWeb, page);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << page;
    EXPECT_NE(res->body.find("小鹿/直播:间"), std::string::npos);
  }
  EXPECT_EQ(get(Role::kWeb, "/user/nobody")->status, 404);
}

// call issues one well-built request per endpoint. The return after the switch runs only for an
// Endpoint value that none of the cases names.
class MalformedTest : public StandInFixture {
 protected:
  httplib::Result call(Endpoint endpoint) {
    switch (endpoint) {
      case Endpoint::kLiveStatus:
        return post_live_status(std::string("user_ids=") + kLiveUid + "&distribution_scenes=1");
      case Endpoint::kRoomInfo:
        return get(Role::kWebcastApi, room_target(kLiveRoom));
      case Endpoint::kShareCommand:
        return get(Role::kShareApi, "/aweme/v2/platform/share/command/trans/?command=Ab3dEf5hIj7");
      case Endpoint::kUserProfile:
        return get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live");
      case Endpoint::kShortLink:
        return get(Role::kShortLink, "/uS3r/");
    }
    return get(Role::kWeb, "/");
  }
};

TEST_F(MalformedTest, EachEndpointTurnsMalformedOnRequestAndBack) {
  for (Endpoint endpoint : kAllEndpoints) {
    SCOPED_TRACE(std::string(endpoint_name(endpoint)));
    bool short_link = endpoint == Endpoint::kShortLink;
    // kNone comes last, so each endpoint is checked to return to normal replies after the
    // malformed kinds.
    for (Malform kind : {Malform::kNotJson, Malform::kBadStatus, Malform::kMissingMembers,
                         Malform::kServerError, Malform::kNone}) {
      SCOPED_TRACE(std::string(malform_name(kind)));
      platform_.set_malform(endpoint, kind);
      auto res = call(endpoint);
      ASSERT_TRUE(res);
      json body = parse(res);
      switch (kind) {
        case Malform::kNotJson:
          EXPECT_EQ(res->status, 200);
          // A short-link reply is not JSON even when healthy, so only API endpoints must produce
          // an unparsable body here.
          EXPECT_TRUE(body.is_discarded() || short_link);
          EXPECT_FALSE(res->has_header("Location"));
          break;
        case Malform::kBadStatus:
          // For short links, a bad status shows up as a 404. For API endpoints it shows up as
          // status_code kStatusMalformed, with the other members still present.
          if (short_link) {
            EXPECT_EQ(res->status, 404);
          } else {
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(body["status_code"], kStatusMalformed);
            EXPECT_GT(body.size(), 1u);  // the rest of the reply is still there
          }
          break;
        case Malform::kMissingMembers:
          // A "missing members" reply keeps only what marks it as a success. For short links that
          // is a 302 with no Location; for API endpoints it is a body holding only status_code 0.
          if (short_link) {
            EXPECT_EQ(res->status, 302);
            EXPECT_FALSE(res->has_header("Location"));
          } else {
            EXPECT_EQ(body, json({{"status_code", 0}}));
          }
          break;
        case Malform::kServerError:
          EXPECT_EQ(res->status, 500);
          break;
        case Malform::kNone:
          EXPECT_EQ(res->status, short_link ? 302 : 200);
          if (!short_link) {
            EXPECT_EQ(body["status_code"], 0);
          }
          break;
      }
    }
  }
}

TEST_F(StandInPlatformTest, ControlEndpointChangesTheWorldForLoopbackPeersOnly) {
  auto control = client(Role::kControl);
  // Returns -1 when no reply arrived, so a transport failure cannot be mistaken for any HTTP
  // status.
  auto post = [&](const std::string& path, const std::string& body) {
    auto res = control.Post(path, body, "application/json");
    return res ? res->status : -1;
  };
  // A streamer can be named by uid; later calls name the same one by sec_uid. Going offline must
  // show both in live status and in room info losing stream_url.
  EXPECT_EQ(
      post("/control/live", std::string(R"({"streamer":")") + kLiveUid + R"(","live":false})"),
      200);
  json status =
      parse(post_live_status(std::string("user_ids=") + kLiveUid + "&distribution_scenes=1"));
  EXPECT_EQ(status["data"][0]["user_live"][0]["live_status"], 0);
  EXPECT_FALSE(
      parse(get(Role::kWebcastApi, room_target(kLiveRoom)))["data"]["room"].contains("stream_url"));

  // By sec_uid this time, and the viewers follow.
  EXPECT_EQ(post("/control/live", R"({"streamer":"sec-live","live":true})"), 200);
  EXPECT_EQ(post("/control/viewers", R"({"streamer":"sec-live","user_count":77})"), 200);
  EXPECT_EQ(parse(get(Role::kWebcastApi, room_target(kLiveRoom)))["data"]["room"]["user_count"],
            77);

  // The endpoint value "all" covers every endpoint. In /control/state the profile endpoint is
  // listed under the name "profile", and /control/reset clears both the malformed kinds and the
  // stream fault.
  EXPECT_EQ(post("/control/malform", R"({"endpoint":"all","kind":"server_error"})"), 200);
  EXPECT_EQ(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live")->status, 500);
  EXPECT_EQ(post("/control/stream", R"({"streamer":"sec-live","fault":"stall","after_bytes":10})"),
            200);
  json state = parse(control.Get("/control/state"));
  EXPECT_EQ(state["malformed"]["profile"], "server_error");
  EXPECT_EQ(state["streamers"][0]["fault"], "stall");
  EXPECT_EQ(post("/control/reset", ""), 200);
  EXPECT_EQ(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live")->status, 200);
  EXPECT_EQ(parse(control.Get("/control/state"))["streamers"][0]["fault"], "none");

  struct Case {
    std::string path, body;
    int status;
  };
  // Bad JSON, a wrongly typed value, an unknown fault or endpoint name, and a negative byte count
  // get 400. An unknown streamer or control path gets 404.
  const Case refused[] = {
      {"/control/live", "not json", 400},
      {"/control/live", R"({"streamer":"nobody","live":true})", 404},
      {"/control/live", R"({"streamer":"sec-live","live":"yes"})", 400},
      {"/control/stream", R"({"streamer":"sec-live","fault":"melt"})", 400},
      {"/control/stream", R"({"streamer":"sec-live","fault":"cut","after_bytes":-1})", 400},
      {"/control/malform", R"({"endpoint":"nowhere","kind":"not_json"})", 400},
      {"/control/nothing", "{}", 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post(c.path, c.body), c.status);
  }

  // The same handler refuses any peer that is not loopback, and changes nothing.
  for (std::string peer : {"192.168.1.20", "10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1", ""}) {
    SCOPED_TRACE(peer);
    auto reply =
        platform_.control(peer, "POST", "/control/live", R"({"streamer":"sec-live","live":false})");
    EXPECT_EQ(reply.status, 403);
  }
  EXPECT_TRUE(platform_.scenario().streamers[0].live);
  EXPECT_EQ(
      platform_
          .control("127.0.0.1", "POST", "/control/live", R"({"streamer":"sec-live","live":false})")
          .status,
      200);
  EXPECT_FALSE(platform_.scenario().streamers[0].live);
}

TEST(LoopbackAddress, OnlyLoopbackPeersPass) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true},
        Case{"::ffff:127.0.0.1", true}, Case{"128.0.0.1", false}, Case{"0.0.0.0", false},
        Case{"::", false}, Case{"::ffff:192.168.0.1", false}, Case{"localhost", false},
        Case{"127.0.0.1 ", false}, Case{"", false}}) {
    EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
  }
}

TEST_F(StandInPlatformTest, RecordsTheRequestsAsTheyArrived) {
  // The list is cleared first, so only the two requests below are counted.
  platform_.clear_requests();
  std::string body = std::string("user_ids=") + kLiveUid + "&distribution_scenes=1";
  ASSERT_TRUE(post_live_status(body));
  ASSERT_TRUE(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live"));
  // The test waits until the profile request has been recorded before reading the list.
  ASSERT_TRUE(platform_.wait_for_request("/web/api/v2/user/info/", std::chrono::seconds(5)));

  auto status = platform_.requests_to(kLiveStatusPath);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].role, "webcast_api");
  EXPECT_EQ(status[0].method, "POST");
  EXPECT_EQ(status[0].query, "aid=1128");
  EXPECT_EQ(status[0].body, body);
  // header() finds "user-agent" even though it was sent as "User-Agent", so lookup here does not
  // depend on case.
  EXPECT_EQ(status[0].header("user-agent"), "Mozilla/5.0 test");
  EXPECT_EQ(status[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(status[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(platform_.requests().size(), 2u);

  // The control listing keeps arrival order: entry 0 is the live status POST and entry 1 is the
  // profile GET.
  json listed = parse(client(Role::kControl).Get("/control/requests"));
  ASSERT_EQ(listed["requests"].size(), 2u);
  EXPECT_EQ(listed["requests"][1]["query"], "sec_uid=sec-live");
  platform_.clear_requests();
  EXPECT_TRUE(platform_.requests().empty());
  // wait_for_request returns false when the timeout passes without a matching request.
  EXPECT_FALSE(platform_.wait_for_request("/never/", std::chrono::milliseconds(10)));
}

TEST_F(StandInPlatformTest, EndpointsJsonNamesADistinctHostPerRole) {
  auto dir = std::filesystem::temp_directory_path() / ("standin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "endpoints.json").string();
  ASSERT_TRUE(platform_.write_endpoints_json(path));
  std::ifstream in(path);
  json endpoints = json::parse(in, nullptr, false);
  // The certificate the program is to trust lies beside it, as PEM.
  std::ifstream pem_in(dir / kCertificateFileName, std::ios::binary);
  // The directory is removed right after both files are read, so a failed assertion below leaves
  // nothing behind.
  const std::string pem((std::istreambuf_iterator<char>(pem_in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(endpoints.is_object());
  // The seven members are the six role hosts checked below plus ca_file.
  EXPECT_EQ(endpoints.size(), 7u);
  EXPECT_EQ(endpoints["ca_file"], std::string(kCertificateFileName));
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem;
  EXPECT_EQ(pem, platform_.certificate_pem());
  std::set<std::string> hosts;
  for (Role role : {Role::kWebcastApi, Role::kShareApi, Role::kWebApi, Role::kWeb, Role::kShortLink,
                    Role::kUpdate}) {
    std::string name(role_name(role));
    EXPECT_EQ(endpoints[name], platform_.host(role)) << name;
    hosts.insert(platform_.host(role));
  }
  // No host text contains another, so a link is classified by one role only.
  for (const auto& a : hosts) {
    for (const auto& b : hosts) {
      if (a != b) {
        EXPECT_EQ(a.find(b), std::string::npos) << a << " holds " << b;
      }
    }
  }
  // Writing fails, and returns false, when the target directory does not exist.
  EXPECT_FALSE(platform_.write_endpoints_json("/nonexistent-dir/endpoints.json"));
}

TEST_F(StandInPlatformTest, AvatarsAreValidPngImages) {
  json profile = parse(get(Role::kWebApi, "/web/api/v2/user/info/?sec_uid=sec-live"));
  std::string url = profile["user_info"]["avatar_thumb"]["url_list"][0];
  std::string base = platform_.base_url(Role::kCdn);
  ASSERT_EQ(url.rfind(base, 0), 0u);
  // The CDN path is the avatar URL with its base_url prefix removed, and it is requested without
  // the fixture's User-Agent.
  auto res = get(Role::kCdn, url.substr(base.size()), {});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  const std::string& png = res->body;
  // The reply must begin with the 8-byte PNG signature before the chunks are walked.
  ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  // Walk the chunks, checking each CRC and inflating the image data.
  std::size_t pos = 8;
  std::string idat;
  std::uint32_t width = 0, height = 0;
  // Reads a 32-bit big-endian value, the form PNG uses for lengths, CRCs and dimensions.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  std::string last;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 + length bytes
  // in all. The CRC covers the type and the data, which is length + 4 bytes. For example, IHDR
  // with length 13 takes 25 bytes.
  while (pos + 12 <= png.size()) {
    std::uint32_t length = be32(pos);
    ASSERT_LE(pos + 12 + length, png.size());
    std::string type = png.substr(pos + 4, 4);
    auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), length + 4);
    EXPECT_EQ(crc, be32(pos + 8 + length)) << type;
    // Width and height are the first two fields of the IHDR data, which starts at pos + 8.
    if (type == "IHDR") width = be32(pos + 8), height = be32(pos + 12);
    if (type == "IDAT") idat += png.substr(pos + 8, length);
    last = type;
    pos += 12 + length;
  }
  // The last chunk must be IEND, and no bytes may follow it.
  EXPECT_EQ(last, "IEND");
  EXPECT_EQ(pos, png.size());
  ASSERT_EQ(width, 64u);
  ASSERT_EQ(height, 64u);
  // Each row is one filter byte plus 3 bytes per pixel, so (3·64+1)·64 = 12352 bytes. The single
  // spare byte lets the raw_size check catch data one byte too long, while longer data makes
  // uncompress fail.
  std::string raw((3 * width + 1) * height + 1, '\0');
  uLongf raw_size = raw.size();
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  EXPECT_EQ(raw_size, (3 * width + 1) * height);

  // A uid that no streamer has gets 404 for its avatar.
  EXPECT_EQ(get(Role::kCdn, "/avatar/1.png", {})->status, 404);
}

TEST_F(StandInPlatformTest, UpdateRoleAnswersOtherPathsNotFoundAndDefersToAHandler) {
  // Before a handler is installed, every path on the update role gets 404.
  EXPECT_EQ(get(Role::kUpdate, "/anything")->status, 404);
  platform_.set_update_handler([](const RecordedRequest& request) {
    // The handler receives the recorded request, and its Reply is sent back exactly as given.
    return Reply{200, "application/json", R"({"path":")" + request.path + "\"}", {}};
  });
  auto res = get(Role::kUpdate, "/check");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"path":"/check"})");
}

TEST_F(StandInPlatformTest, StopsAndStartsAgainOnNewPorts) {
  int old_port = platform_.port(Role::kWebcastApi);
  EXPECT_GT(old_port, 0);
  std::string error;
  // start fails while the platform is already running, and reports the reason through error.
  EXPECT_FALSE(platform_.start(Scenario{}, &error));  // already running
  EXPECT_EQ(error, "already running");
  platform_.stop();
  EXPECT_FALSE(platform_.running());
  // After stop, a role's port reads 0, and a second stop has no effect.
  EXPECT_EQ(platform_.port(Role::kWebcastApi), 0);
  platform_.stop();  // twice is harmless
  // The scenario was moved into the first start, so a fresh one is parsed for the restart.
  auto scenario = parse_scenario(testing::kTestScenario, error);
  ASSERT_TRUE(platform_.start(std::move(*scenario), &error)) << error;
  auto res = get(Role::kWebcastApi, room_target(kLiveRoom));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace livekeep::stand_in
