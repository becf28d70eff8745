// The platform's replies: each checks the request as the program builds it
// (method, path, query, form body, headers) and answers 400 with a JSON
// error when it is malformed, then answers in the shape the program reads.
#pragma once

#include <optional>
#include <string>

#include "stand_in_platform/flv_generator.h"
#include "stand_in_platform/platform_state.h"
#include "stand_in_platform/request_log.h"

namespace livekeep::stand_in {

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  NameValues headers;
};

struct ReplyContext {
  const PlatformState& state;
  std::string web_host;  // "127.0.0.1:port" of the web role
  std::string cdn_base;  // "http://127.0.0.1:port" serving streams and avatars
};

// Request paths, as the program sends them.
inline constexpr std::string_view kLiveStatusPath = "/webcast/distribution/check_user_live_status/";
inline constexpr std::string_view kRoomInfoPath = "/webcast/room/reflow/info/";
inline constexpr std::string_view kShareCommandPath = "/aweme/v2/platform/share/command/trans/";
inline constexpr std::string_view kUserProfilePath = "/web/api/v2/user/info/";

// status_code values of JSON errors.
inline constexpr int kStatusBadRequest = 10008;
inline constexpr int kStatusNotFound = 10011;
inline constexpr int kStatusMalformed = 8;

Reply reply_webcast_api(const RecordedRequest& request, const ReplyContext& context);
Reply reply_share_api(const RecordedRequest& request, const ReplyContext& context);
Reply reply_web_api(const RecordedRequest& request, const ReplyContext& context);
Reply reply_web(const RecordedRequest& request, const ReplyContext& context);
Reply reply_short_link(const RecordedRequest& request, const ReplyContext& context);
// Avatars and HLS playlists; FLV streams are served by the server itself.
Reply reply_cdn_static(const RecordedRequest& request, const ReplyContext& context);

// Addresses the replies hand out.
std::string avatar_url(const ScenarioStreamer& streamer, const std::string& cdn_base);
std::string flv_url(const ScenarioStreamer& streamer, std::string_view key,
                    const std::string& cdn_base);
std::string hls_url(const ScenarioStreamer& streamer, std::string_view key,
                    const std::string& cdn_base);

// "/live/<room id>/<key>.flv" of a built-in stream.
struct StreamPath {
  std::string room_id;
  std::string key;
};
std::optional<StreamPath> parse_stream_path(std::string_view path);

// The generator settings of a room's built-in stream: seeded by room and key,
// so that every request of the same stream yields the same bytes.
FlvStreamParams stream_params(const ScenarioStreamer& streamer, std::string_view key,
                              const StreamSource& source);

}  // namespace livekeep::stand_in
