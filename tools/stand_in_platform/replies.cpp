#include "stand_in_platform/replies.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "stand_in_platform/png_image.h"

namespace livekeep::stand_in {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

std::string dump(const Json& value) {
  // Texts echoed from requests may hold broken UTF-8; never let that throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::uint64_t id_number(const std::string& digits) {
  // An empty id gives 0; otherwise the text is read with std::stoull, so ids are sent as decimal
  // numbers.
  return digits.empty() ? 0 : std::stoull(digits);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Error bodies carry both an HTTP status and the platform's own status_code and message.
Reply json_error(int http_status, int status_code, const std::string& message) {
  Json body;
  body["status_code"] = status_code;
  body["status_msg"] = message;
  return {http_status, kJsonType, dump(body), {}};
}

Reply bad_request(const std::string& message) {
  return json_error(400, kStatusBadRequest, message);
}

Reply not_found() {
  return json_error(404, kStatusNotFound, "no such path");
}

Reply wrong_method(const RecordedRequest& request, const char* allowed) {
  Reply reply = json_error(405, kStatusBadRequest, request.method + " is not served here");
  // Allow names the method the 405 expects, so a client can tell which one to use.
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

// The usual reply, or the malformed one the control operations asked for.
Reply json_reply(Endpoint endpoint, Json body, const ReplyContext& context) {
  // kBadStatus keeps the body and overwrites status_code, kMissingMembers replaces the whole body
  // with status_code 0, and the other two return fixed non-JSON replies without using the body.
  switch (context.state.malform(endpoint)) {
    case Malform::kNone:
      break;
    case Malform::kNotJson:
      return {200, kHtmlType, "<html><body><h1>Service busy</h1></body></html>", {}};
    case Malform::kBadStatus:
      body["status_code"] = kStatusMalformed;
      break;
    case Malform::kMissingMembers:
      body = Json{{"status_code", 0}};
      break;
    case Malform::kServerError:
      return {500, "text/plain", "internal error", {}};
  }
  return {200, kJsonType, dump(body), {}};
}

// Checks that the query holds exactly the expected names, each once, and
// that fixed values match. `expected` maps a name to its fixed value, or to
// nothing when any value is accepted.
std::optional<std::string> check_params(
    const NameValues& params,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& expected) {
  // Unknown names are reported before duplicates and wrong values, and missing names only after
  // every given one passed. Example: aid=1128&aid=1128 fails with "parameter aid given twice"; an
  // empty query checked against aid gives "missing parameter aid".
  std::set<std::string> seen;
  for (const auto& [name, value] : params) {
    auto it = std::find_if(expected.begin(), expected.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it == expected.end()) return "unexpected parameter " + name;
    if (!seen.insert(name).second) return "parameter " + name + " given twice";
    if (it->second && *it->second != value) return "parameter " + name + " must be " + *it->second;
  }
  for (const auto& [name, value] : expected) {
    if (!seen.count(name)) return "missing parameter " + name;
  }
  return std::nullopt;
}

std::string param(const NameValues& params, std::string_view name) {
  // Returns the first value for the name, or an empty string when it is absent; check_params has
  // already ruled out duplicates for the names looked up.
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> check_user_agent(const RecordedRequest& request) {
  // Only presence is checked; any non-empty User-Agent passes.
  if (request.header("User-Agent").empty()) return std::string("missing User-Agent");
  return std::nullopt;
}

Json avatar_json(const ScenarioStreamer& s, const std::string& cdn_base) {
  Json avatar;
  avatar["uri"] = "avatar/" + s.uid;
  avatar["url_list"] = Json::array({avatar_url(s, cdn_base)});
  return avatar;
}

Json owner_json(const ScenarioStreamer& s, const std::string& cdn_base) {
  Json owner;
  // An empty uid or short_id is sent as the number 0, while id_str keeps the text.
  owner["id"] = id_number(s.uid);
  owner["id_str"] = s.uid;
  owner["sec_uid"] = s.sec_uid;
  owner["nickname"] = s.nickname;
  owner["display_id"] = s.unique_id;
  owner["short_id"] = id_number(s.short_id);
  owner["signature"] = s.signature;
  owner["avatar_thumb"] = avatar_json(s, cdn_base);
  return owner;
}

Json stream_url_json(const ScenarioStreamer& s, const std::string& cdn_base) {
  Json flv = Json::object();
  Json hls = Json::object();
  // Walks kDefinitionKeys in order and lists only the definitions the streamer has; an HLS entry
  // appears only where hls is set.
  for (auto key : kDefinitionKeys) {
    auto it = s.streams.find(std::string(key));
    if (it == s.streams.end()) continue;
    flv[std::string(key)] = flv_url(s, key, cdn_base);
    if (it->second.hls) hls[std::string(key)] = hls_url(s, key, cdn_base);
  }
  Json out;
  out["flv_pull_url"] = flv;
  out["hls_pull_url_map"] = hls;
  // The fallback stream's FLV address is sent as rtmp_pull_url, and hls_pull_url is empty when
  // that stream has no HLS.
  if (auto it = s.streams.find(std::string(kFallbackKey)); it != s.streams.end()) {
    out["rtmp_pull_url"] = flv_url(s, kFallbackKey, cdn_base);
    out["hls_pull_url"] = it->second.hls ? hls_url(s, kFallbackKey, cdn_base) : "";
  }
  // ordered_json keeps insertion order, so the default is the first key of kDefinitionKeys the
  // streamer has; with none, default_resolution is left out.
  if (!flv.empty()) out["default_resolution"] = flv.begin().key();
  return out;
}

// ---- webcast API -------------------------------------------------------

Reply live_status(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "POST") return wrong_method(request, "POST");
  // The query must be exactly aid=1128 and the form exactly user_ids plus distribution_scenes=1;
  // the query is checked before the Content-Type and the form.
  if (auto error = check_params(parse_form(request.query), {{"aid", "1128"}}))
    return bad_request(*error);
  // rfind at position 0 is a prefix test, so a Content-Type with a charset parameter still passes.
  if (request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return bad_request("the body must be application/x-www-form-urlencoded");
  }
  NameValues form = parse_form(request.body);
  if (auto error = check_params(form, {{"user_ids", std::nullopt}, {"distribution_scenes", "1"}})) {
    return bad_request("form: " + *error);
  }
  if (auto error = check_user_agent(request)) return bad_request(*error);

  std::string ids = param(form, "user_ids");
  // An empty user_ids still gets a JSON reply, with kStatusNotFound, which can be malformed like
  // any other.
  if (ids.empty())
    return json_reply(Endpoint::kLiveStatus,
                      Json{{"status_code", kStatusNotFound}, {"status_msg", "user_ids is empty"}},
                      context);
  Json data = Json::array();
  std::size_t start = 0;
  // Looping while start <= size also visits the piece after a trailing comma: "1,2," yields "1",
  // "2" and "", each checked by is_decimal_id, and the first piece that fails turns the whole
  // reply into an error.
  while (start <= ids.size()) {
    std::size_t comma = ids.find(',', start);
    std::string id =
        ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? ids.size() + 1 : comma + 1;
    if (!is_decimal_id(id)) {
      return json_reply(Endpoint::kLiveStatus,
                        Json{{"status_code", kStatusBadRequest}, {"status_msg", "invalid user id"}},
                        context);
    }
    Json user_live = Json::array();
    // Each id adds one element to data, with an empty user_live for an unknown user, so data stays
    // in step with user_ids.
    if (auto s = context.state.by_uid(id)) {
      const bool live = s->live && !s->room_id.empty();
      // A scenario live_status of 0 or more replaces the computed one, and the room is reported
      // when the streamer is live or overridden, provided it has a room id. Example: live false,
      // live_status 2 and a room id give live_status 2 with that room.
      const bool overridden = s->live_status >= 0;
      const bool with_room = (live || overridden) && !s->room_id.empty();
      Json entry;
      entry["live_status"] = overridden ? s->live_status : (live ? 1 : 0);
      entry["room_id"] = with_room ? id_number(s->room_id) : 0;
      entry["room_id_str"] = with_room ? s->room_id : "0";
      entry["user_id"] = id_number(s->uid);
      entry["user_id_str"] = s->uid;
      user_live.push_back(entry);
    }
    data.push_back(Json{{"user_live", user_live}});
  }
  Json body;
  body["data"] = data;
  body["extra"] = Json{{"now", now_ms()}};
  body["status_code"] = 0;
  return json_reply(Endpoint::kLiveStatus, body, context);
}

Reply room_info(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  NameValues params = parse_form(request.query);
  // room_id accepts any value, sec_user_id must be present and empty, and the other three must
  // carry their fixed values.
  if (auto error = check_params(params, {{"type_id", "0"},
                                         {"live_id", "1"},
                                         {"room_id", std::nullopt},
                                         {"sec_user_id", ""},
                                         {"app_id", "1128"}})) {
    return bad_request(*error);
  }
  if (auto error = check_user_agent(request)) return bad_request(*error);
  auto s = context.state.by_room(param(params, "room_id"));
  if (!s) {
    return json_reply(
        Endpoint::kRoomInfo,
        Json{{"data", Json{{"message", "room not found"}}}, {"status_code", kStatusNotFound}},
        context);
  }
  Json room;
  room["id"] = id_number(s->room_id);
  room["id_str"] = s->room_id;
  room["status"] = s->live ? 2 : 4;  // 2 broadcasting, 4 ended
  room["title"] = s->title;
  // An ended room reports 0 viewers and carries no stream_url.
  room["user_count"] = s->live ? s->user_count : 0;
  room["create_time"] = s->create_time;
  room["owner"] = owner_json(*s, context.cdn_base);
  if (s->live) room["stream_url"] = stream_url_json(*s, context.cdn_base);
  Json body;
  body["data"] = Json{{"room", room}};
  body["extra"] = Json{{"now", now_ms()}};
  body["status_code"] = 0;
  return json_reply(Endpoint::kRoomInfo, body, context);
}

// ---- share and web API -------------------------------------------------

bool is_share_token(const std::string& text) {
  // A share token is exactly 11 ASCII letters or digits; anything else gets kStatusBadRequest
  // before the token table is consulted.
  if (text.size() != 11) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Reply share_command(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  NameValues params = parse_form(request.query);
  if (auto error = check_params(params, {{"command", std::nullopt}})) return bad_request(*error);
  if (auto error = check_user_agent(request)) return bad_request(*error);
  std::string token = param(params, "command");
  if (!is_share_token(token)) {
    return json_reply(
        Endpoint::kShareCommand,
        Json{{"status_code", kStatusBadRequest}, {"status_msg", "not a share command"}}, context);
  }
  auto share = context.state.share_token(token);
  if (!share) {
    return json_reply(
        Endpoint::kShareCommand,
        Json{{"status_code", kStatusNotFound}, {"status_msg", "share command expired"}}, context);
  }
  std::string schema = share->schema;
  // Without a stored schema, a profile schema is built from the share's user taken as a sec_uid,
  // with uid 0 when no streamer has that sec_uid.
  if (schema.empty()) {
    auto s = context.state.by_sec_uid(share->user);
    std::string uid = s ? s->uid : "0";
    schema = "standin://user/profile/" + uid + "?refer=share&sec_uid=" + share->user;
  }
  Json body;
  body["schema"] = schema;
  body["status_code"] = 0;
  body["status_msg"] = "";
  return json_reply(Endpoint::kShareCommand, body, context);
}

Reply user_profile(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  NameValues params = parse_form(request.query);
  if (auto error = check_params(params, {{"sec_uid", std::nullopt}})) return bad_request(*error);
  if (auto error = check_user_agent(request)) return bad_request(*error);
  auto s = context.state.by_sec_uid(param(params, "sec_uid"));
  if (!s) {
    return json_reply(Endpoint::kUserProfile,
                      Json{{"status_code", kStatusNotFound}, {"status_msg", "user not found"}},
                      context);
  }
  Json user;
  user["uid"] = id_number(s->uid);
  user["uid_str"] = s->uid;
  user["sec_uid"] = s->sec_uid;
  user["short_id"] = id_number(s->short_id);
  user["unique_id"] = s->unique_id;
  user["nickname"] = s->nickname;
  user["signature"] = s->signature;
  user["avatar_thumb"] = avatar_json(*s, context.cdn_base);
  user["avatar_medium"] = avatar_json(*s, context.cdn_base);
  // Live counts only with a room id, as in live_status.
  bool live = s->live && !s->room_id.empty();
  user["room_id"] = live ? id_number(s->room_id) : 0;
  user["live_status"] = live ? 1 : 0;
  Json body;
  body["extra"] = Json{{"now", now_ms()}};
  body["status_code"] = 0;
  body["user_info"] = user;
  return json_reply(Endpoint::kUserProfile, body, context);
}

// ---- web pages and short links ----------------------------------------

std::string html_escape(const std::string& text) {
  // Escapes the four characters that matter in element text and double-quoted attributes; its
  // output is used in both places.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Reply page(const std::string& title, const std::string& text) {
  std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     html_escape(title) + "</title></head><body><h1>" + html_escape(title) +
                     "</h1><p>" + html_escape(text) + "</p></body></html>";
  return {200, kHtmlType, body, {}};
}

// Accepts exactly one path segment after the prefix, dropping one trailing slash: "/user/abc/"
// gives "abc", while "/user/" and "/user/a/b" give nothing.
std::optional<std::string> after_prefix(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string rest(path.substr(prefix.size()));
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return rest;
}

}  // namespace

Reply reply_webcast_api(const RecordedRequest& request, const ReplyContext& context) {
  // Dispatch is by exact path; any other path gets the JSON 404.
  if (request.path == kLiveStatusPath) return live_status(request, context);
  if (request.path == kRoomInfoPath) return room_info(request, context);
  return not_found();
}

Reply reply_share_api(const RecordedRequest& request, const ReplyContext& context) {
  if (request.path == kShareCommandPath) return share_command(request, context);
  return not_found();
}

Reply reply_web_api(const RecordedRequest& request, const ReplyContext& context) {
  if (request.path == kUserProfilePath) return user_profile(request, context);
  return not_found();
}

Reply reply_web(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  // Where the update offer sends a user by default.
  if (request.path == "/download") return page("Download", "The newest version of the program.");
  // /user/ and /share/user/ both look up a sec_uid; a reflow path looks up a room and answers on
  // its own, so an unknown room falls through to the 404.
  std::optional<ScenarioStreamer> s;
  if (auto id = after_prefix(request.path, "/user/")) s = context.state.by_sec_uid(*id);
  if (auto id = after_prefix(request.path, "/share/user/")) s = context.state.by_sec_uid(*id);
  if (auto id = after_prefix(request.path, "/webcast/reflow/")) {
    s = context.state.by_room(*id);
    if (s) return page(s->nickname, s->live ? s->title : "The broadcast has ended.");
  }
  if (!s) return {404, kHtmlType, "<html><body>Not found</body></html>", {}};
  return page(s->nickname, s->signature);
}

Reply reply_short_link(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  if (auto error = check_user_agent(request)) return bad_request(*error);
  // The token is the single segment after the leading slash.
  auto token = after_prefix(request.path, "/");
  auto target = token ? context.state.short_link(*token) : std::nullopt;
  if (!target) return {404, kHtmlType, "<html><body>Link expired</body></html>", {}};

  // A target user wins over a room, and either one replaces the stored location with a page on
  // web_host; the fixed query is added only when with_query is set.
  std::string location = target->location;
  if (!target->user.empty()) {
    location = "https://" + context.web_host + "/share/user/" + target->user;
    if (target->with_query) location += "?from=short_link&u_code=standin";
  } else if (!target->room.empty()) {
    location = "https://" + context.web_host + "/webcast/reflow/" + target->room;
    if (target->with_query) location += "?from=short_link&u_code=standin";
  }
  // Malforms act only after the token is found, so an unknown token always gets the plain 404.
  switch (context.state.malform(Endpoint::kShortLink)) {
    case Malform::kNone:
      break;
    case Malform::kNotJson:
      return {200, kHtmlType, "<html><body>Open in the app</body></html>", {}};
    case Malform::kBadStatus:
      return {404, kHtmlType, "<html><body>Link expired</body></html>", {}};
    case Malform::kMissingMembers:
      return {302, kHtmlType, "", {}};
    case Malform::kServerError:
      return {500, "text/plain", "internal error", {}};
  }
  // The body repeats the location as an escaped link, while the Location header carries it
  // unescaped.
  return {302,
          kHtmlType,
          "<a href=\"" + html_escape(location) + "\">Found</a>.",
          {{"Location", location}}};
}

Reply reply_cdn_static(const RecordedRequest& request, const ReplyContext& context) {
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request, "GET");
  if (auto name = after_prefix(request.path, "/avatar/")) {
    // The name needs at least one character before ".png", and the colour comes from the low 24
    // bits of stable_hash(uid), so an avatar looks the same on every request.
    if (name->size() > 4 && name->ends_with(".png")) {
      std::string uid = name->substr(0, name->size() - 4);
      if (context.state.by_uid(uid)) {
        return {200, "image/png", make_png(64, 64, stable_hash(uid) & 0xFFFFFF), {}};
      }
    }
    return {404, "text/plain", "no such avatar", {}};
  }
  // "/live/<room>/<key>/index.m3u8": a short playlist of the stream, listed
  // only while the room is live.
  constexpr std::string_view kLive = "/live/";
  std::string_view path = request.path;
  if (path.starts_with(kLive) && path.ends_with("/index.m3u8")) {
    // 11 is the length of "/index.m3u8"; "/live/123/HD1/index.m3u8" gives inner "123/HD1", split
    // at the first slash into room and key.
    std::string_view inner = path.substr(kLive.size(), path.size() - kLive.size() - 11);
    auto slash = inner.find('/');
    if (slash != std::string_view::npos) {
      auto s = context.state.by_room(inner.substr(0, slash));
      std::string key(inner.substr(slash + 1));
      // The playlist has one two-second entry pointing at the FLV address; a room that is not live
      // or lacks the key gets the 404.
      if (s && s->live && s->streams.count(key)) {
        std::string playlist =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:2.000,\n" +
            flv_url(*s, key, context.cdn_base) + "\n";
        return {200, "application/vnd.apple.mpegurl", playlist, {}};
      }
    }
  }
  return {404, "text/plain", "not found", {}};
}

std::string avatar_url(const ScenarioStreamer& streamer, const std::string& cdn_base) {
  // A scenario avatar_url wins; otherwise the address points at the PNG that reply_cdn_static
  // generates.
  if (!streamer.avatar_url.empty()) return streamer.avatar_url;
  return cdn_base + "/avatar/" + streamer.uid + ".png";
}

std::string flv_url(const ScenarioStreamer& streamer, std::string_view key,
                    const std::string& cdn_base) {
  auto it = streamer.streams.find(std::string(key));
  if (it == streamer.streams.end()) return {};
  // An explicit stream url wins, and an unknown key gives an empty string.
  if (!it->second.url.empty()) return it->second.url;
  return cdn_base + "/live/" + streamer.room_id + "/" + std::string(key) + ".flv";
}

std::string hls_url(const ScenarioStreamer& streamer, std::string_view key,
                    const std::string& cdn_base) {
  // Builds the CDN playlist path regardless of any explicit url or the hls flag; stream_url_json
  // checks hls before calling.
  if (!streamer.streams.count(std::string(key))) return {};
  return cdn_base + "/live/" + streamer.room_id + "/" + std::string(key) + "/index.m3u8";
}

std::optional<StreamPath> parse_stream_path(std::string_view path) {
  constexpr std::string_view kLive = "/live/";
  if (!path.starts_with(kLive) || !path.ends_with(".flv")) return std::nullopt;
  // Strips "/live/" and ".flv": "/live/123/HD1.flv" gives room "123" and key "HD1", which must
  // then pass is_decimal_id and is_stream_key.
  std::string_view inner = path.substr(kLive.size(), path.size() - kLive.size() - 4);
  auto slash = inner.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  StreamPath out{std::string(inner.substr(0, slash)), std::string(inner.substr(slash + 1))};
  if (!is_decimal_id(out.room_id) || !is_stream_key(out.key)) return std::nullopt;
  return out;
}

FlvStreamParams stream_params(const ScenarioStreamer& streamer, std::string_view key,
                              const StreamSource& source) {
  FlvStreamParams params;
  // Hashing room and key gives the same seed each time the same stream is requested.
  params.seed = stable_hash(streamer.room_id + "/" + std::string(key));
  params.bitrate_bps = source.bitrate_bps;
  params.duration_ms = source.duration_ms;
  struct Size {
    std::string_view key;
    int width, height;
  };
  constexpr Size kSizes[] = {{"FULL_HD1", 1920, 1080},
                             {"HD1", 1280, 720},
                             {"SD2", 960, 540},
                             {"SD1", 640, 360},
                             {"fallback", 1920, 1080}};
  // Keys not in the table leave width and height as FlvStreamParams sets them, and the fallback
  // stream is sized like FULL_HD1.
  for (const auto& size : kSizes) {
    if (size.key == key) {
      params.width = size.width;
      params.height = size.height;
    }
  }
  return params;
}

}  // namespace livekeep::stand_in
