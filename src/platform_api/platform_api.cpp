/*
 * Talks to the live platform over HTTPS using the hosts in Endpoints: it checks whether a user is
 * live, fetches a room's stream addresses and owner, looks up profiles by sec_uid, and turns
 * pasted links or share texts into a StreamerProfile. Every URL comes from https_url, which gives
 * an empty URL for an unset host so that the call fails early. Requests carry the shared abort
 * check and a picked user agent. resolve_streamer_link chooses among short links, web profile
 * links and share commands, and each branch ends in lookup_profile or fetch_room_info.
 */
#include "platform_api/platform_api.h"

#include <utility>

#include "http/http_client.h"
#include "http/web_request.h"
#include "json/json_document.h"
#include "os/progress_texts.h"
#include "text/encoding.h"
#include "text/text_ops.h"

namespace livekeep {
namespace {

constexpr std::string_view kLiveStatusPath =
    "/webcast/distribution/check_user_live_status/?aid=1128";
constexpr std::string_view kRoomInfoPath =
    "/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=";
constexpr std::string_view kRoomInfoQueryTail = "&sec_user_id=&app_id=1128";
constexpr std::string_view kShareCommandPath = "/aweme/v2/platform/share/command/trans/?command=";
constexpr std::string_view kProfilePath = "/web/api/v2/user/info/?sec_uid=";

struct DefinitionPaths {
  std::string_view definition;
  std::string_view flv_path;
  std::string_view hls_path;
};

// select_streams scans this table for the configured definition.
constexpr DefinitionPaths kDefinitionPaths[] = {
    {kDefinitionBluRay, "data.room.stream_url.flv_pull_url.FULL_HD1",
     "data.room.stream_url.hls_pull_url_map.FULL_HD1"},
    {kDefinitionSuperHigh, "data.room.stream_url.flv_pull_url.HD1",
     "data.room.stream_url.hls_pull_url_map.HD1"},
    {kDefinitionHigh, "data.room.stream_url.flv_pull_url.SD2",
     "data.room.stream_url.hls_pull_url_map.SD2"},
    {kDefinitionStandard, "data.room.stream_url.flv_pull_url.SD1",
     "data.room.stream_url.hls_pull_url_map.SD1"},
};
constexpr std::string_view kFallbackFlvPath = "data.room.stream_url.rtmp_pull_url";
constexpr std::string_view kFallbackHlsPath = "data.room.stream_url.hls_pull_url";

// Only 2xx counts as success; redirects and errors are both failures.
bool is_success_status(int status) {
  return status >= 200 && status < 300;
}

// A platform JSON answer is accepted only when status_code reads exactly "0".
bool status_ok(const JsonDocument& doc) {
  return doc.get_text("status_code") == "0";
}

std::string clean_nickname(std::string_view nickname) {
  return trim_spaces(clean_file_name(nickname));
}

// Picks the FLV and HLS addresses of the definition, or the fallback pair when
// the definition is unknown or the room has no FLV stream of it.
std::pair<std::string, std::string> select_streams(const JsonDocument& doc,
                                                   std::string_view definition) {
  std::string flv;
  std::string hls;
  for (const auto& paths : kDefinitionPaths) {
    if (paths.definition != definition) continue;
    flv = doc.get_text(paths.flv_path);
    hls = doc.get_text(paths.hls_path);
  }
  // When the definition matched but its FLV address is empty, the HLS address is replaced too, so
  // both addresses come from the same source.
  if (flv.empty()) {
    flv = doc.get_text(kFallbackFlvPath);
    hls = doc.get_text(kFallbackHlsPath);
  }
  return {flv, hls};
}

StreamerProfile room_owner(const JsonDocument& doc) {
  StreamerProfile owner;
  owner.nickname = clean_nickname(doc.get_text("data.room.owner.nickname"));
  owner.userid = doc.get_text("data.room.owner.id");
  owner.account = doc.get_text("data.room.owner.display_id");
  owner.avatar = doc.get_text("data.room.owner.avatar_thumb.url_list[0]");
  owner.sec_uid = doc.get_text("data.room.owner.sec_uid");
  // display_id is preferred; short_id is used only when display_id is empty.
  if (owner.account.empty()) owner.account = doc.get_text("data.room.owner.short_id");
  return owner;
}

// The whitespace-free run of the line that holds `host`: a short link pasted
// inside a share text is taken out of the text around it.
std::string link_around(std::string_view line, size_t host_at) {
  // Link characters are printable ASCII other than space, so whitespace or any byte at or above
  // 0x80, such as GBK text, ends the run on either side of host_at.
  auto is_link_char = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x80;
  };
  size_t begin = host_at;
  while (begin > 0 && is_link_char(line[begin - 1])) --begin;
  size_t end = host_at;
  while (end < line.size() && is_link_char(line[end])) ++end;
  return std::string(line.substr(begin, end - begin));
}

}  // namespace

PlatformApi::PlatformApi(Endpoints endpoints, const RecordingSettings& settings)
    : endpoints_(std::move(endpoints)), settings_(settings) {}

void PlatformApi::set_abort_check(std::function<bool()> should_abort) {
  should_abort_ = std::move(should_abort);
}

// An unset host gives an empty URL, which each caller treats as a failure without opening a
// connection.
std::string PlatformApi::https_url(const std::string& host, std::string_view path_and_query) const {
  if (host.empty()) return {};
  return "https://" + host + std::string(path_and_query);
}

bool PlatformApi::open_request(HttpClient& client, std::string_view method,
                               std::string_view url) const {
  // The abort check is installed only when one was set.
  if (should_abort_) client.set_abort_check(should_abort_);
  if (!client.open(method, url)) return false;
  client.set_user_agent(pick_user_agent());
  return true;
}

std::string PlatformApi::get_text_of(const std::string& url) const {
  if (url.empty()) return {};
  HttpClient client;
  if (!open_request(client, "GET", url) || !client.send()) return {};
  return client.response_text();
}

LiveStatus PlatformApi::query_live_status(std::string_view userid) const {
  // failed starts marked as failed and picks up the HTTP status once it is known; answer replaces
  // it only after the JSON has parsed.
  LiveStatus failed;
  failed.failed = true;
  const std::string url = https_url(endpoints_.webcast_api, kLiveStatusPath);
  if (url.empty()) return failed;
  HttpClient client;
  if (!open_request(client, "POST", url)) return failed;
  // The id goes in as it is, unescaped.
  const bool sent = client.send("user_ids=" + std::string(userid) + "&distribution_scenes=1");
  failed.http_status = client.status_code();
  if (!sent || !is_success_status(failed.http_status)) return failed;

  JsonDocument doc;
  if (!doc.parse(client.response_text())) return failed;
  // Whatever the platform answered in JSON is its answer: an unknown or
  // refused user is not live.
  LiveStatus answer;
  answer.http_status = failed.http_status;
  if (!status_ok(doc)) return answer;
  // The user is live only when live_status is exactly "1".
  if (doc.get_text("data[0].user_live[0].live_status") != "1") return answer;
  answer.live = true;
  answer.room_id = doc.get_text("data[0].user_live.[0].room_id");
  return answer;
}

RoomFetch PlatformApi::fetch_room_info(std::string_view room_id, RoomInfo& info,
                                       StreamerProfile& owner) const {
  const std::string url =
      https_url(endpoints_.webcast_api, std::string(kRoomInfoPath) + std::string(room_id) +
                                            std::string(kRoomInfoQueryTail));
  RoomFetch result;
  result.failed = true;
  if (url.empty()) return result;
  WebRequest request;
  request.url = url;
  request.extra_headers = "User-Agent: " + pick_user_agent();
  request.should_abort = should_abort_;
  const WebResponse response = web_request(request);
  result.http_status = response.status;
  if (!is_success_status(response.status)) return result;

  JsonDocument doc;
  // The body is converted from UTF-8 to GBK before parsing, so every text read from this document
  // is GBK.
  if (!doc.parse(utf8_to_gbk(response.body))) return result;
  // From here failed stays false even when status_code is not "0": the platform answered, and live
  // stays false.
  result.failed = false;
  if (!status_ok(doc)) return result;

  auto [flv, hls] = select_streams(doc, settings_.definition());
  owner = room_owner(doc);
  info.viewer_text = std::string(kViewersPrefix) + doc.get_text("data.room.user_count");
  // clock_mode 0 follows the locale's clock.
  info.start_text = format_unix_time(doc.get_text("data.room.create_time"), 0);
  info.hls_url = std::move(hls);
  // The viewer, start and HLS texts are set before this check, so info is filled even when there
  // is no FLV stream and live stays false.
  if (flv.empty()) return result;
  result.live = true;
  result.flv_url = std::move(flv);
  return result;
}

bool PlatformApi::lookup_profile(std::string_view sec_uid, StreamerProfile& profile) const {
  const std::string reply =
      get_text_of(https_url(endpoints_.web_api, std::string(kProfilePath) + std::string(sec_uid)));
  JsonDocument doc;
  // The parse result is not checked; status_ok alone decides success.
  doc.parse(reply);
  if (!status_ok(doc)) return false;

  profile.nickname = clean_nickname(doc.get_text("user_info.nickname"));
  profile.userid = doc.get_text("user_info.uid");
  profile.account = doc.get_text("user_info.unique_id");
  profile.avatar = doc.get_text("user_info.avatar_thumb.url_list[0]");
  profile.sec_uid = sec_uid;
  if (profile.account.empty()) profile.account = doc.get_text("user_info.short_id");
  return true;
}

std::string PlatformApi::short_link_location(std::string_view link) const {
  HttpClient client;
  // Redirects are not followed, so the short link's own redirect target can be read from the
  // response.
  client.set_follow_redirects(false);
  if (!open_request(client, "GET", link)) return {};
  client.send();
  return client.redirect_location();
}

bool PlatformApi::resolve_streamer_link(std::string_view line, StreamerProfile& profile) const {
  const std::string link = trim_spaces(line);
  const size_t short_host_at =
      endpoints_.short_link.empty() ? std::string::npos : link.find(endpoints_.short_link);
  // A line holding the short-link host is resolved only through its redirect; the web profile link
  // and the share command are not tried for it.
  if (short_host_at != std::string::npos) {
    const std::string location = short_link_location(link_around(link, short_host_at));
    if (location.find("share/user") != std::string::npos)
      return lookup_profile(text_between(location, "share/user/", "?"), profile);
    if (location.find("webcast/reflow") != std::string::npos) {
      RoomInfo ignored;
      // The room's owner becomes the profile only when fetch_room_info reports the room live.
      return fetch_room_info(text_between(location, "webcast/reflow/", "?"), ignored, profile).live;
    }
    return false;
  }
  if (!endpoints_.web.empty() && link.find(endpoints_.web + "/user") != std::string::npos) {
    // The sec_uid is the text after the last "user/", cut at '?' when a query follows.
    std::string sec_uid = text_after_last(link, "user/");
    if (sec_uid.find('?') != std::string::npos) sec_uid = text_before_first(sec_uid, "?");
    return lookup_profile(sec_uid, profile);
  }
  return resolve_share_command(link, profile);
}

bool PlatformApi::resolve_share_command(std::string_view text, StreamerProfile& profile) const {
  // first_share_token picks the token out of the pasted text, and it is URL-encoded before being
  // joined to the query.
  const std::string encoded = url_encode(first_share_token(text));
  if (encoded.empty()) return false;
  const std::string reply =
      get_text_of(https_url(endpoints_.share_api, std::string(kShareCommandPath) + encoded));
  JsonDocument doc;
  doc.parse(reply);
  if (!status_ok(doc)) return false;
  const std::string schema = doc.get_text("schema");
  // The reply's schema must contain "sec_uid", and the text after its last "sec_uid=" is passed on
  // as the id.
  if (schema.find("sec_uid") == std::string::npos) return false;
  return lookup_profile(text_after_last(schema, "sec_uid="), profile);
}

}  // namespace livekeep
