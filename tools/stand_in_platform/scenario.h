// The stand-in platform's world: streamers, their rooms and streams, short
// links and share tokens, read from a JSON scenario file (see README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep::stand_in {

// The stream members a room can offer: the four definitions of the
// flv_pull_url / hls_pull_url_map maps and the single rtmp_pull_url /
// hls_pull_url pair, named "fallback" here.
inline constexpr std::string_view kDefinitionKeys[] = {"FULL_HD1", "HD1", "SD2", "SD1"};
inline constexpr std::string_view kFallbackKey = "fallback";
bool is_stream_key(std::string_view key);

struct StreamSource {
  std::string url;  // an outside address handed out as is; empty: built-in generator
  std::int64_t bitrate_bps = 1'000'000;
  std::int64_t duration_ms = 0;  // 0: the stream runs until the streamer goes offline
  bool hls = true;               // whether the HLS member is listed too
};

struct ScenarioStreamer {
  std::string sec_uid;
  std::string uid;         // decimal digits, up to 19
  std::string unique_id;   // the public account name; empty for accounts that only have a short id
  std::string short_id;    // decimal digits
  std::string nickname;    // UTF-8
  std::string signature;   // UTF-8
  std::string avatar_url;  // an outside address; empty: the stand-in serves a generated PNG
  std::string title;       // room title, UTF-8
  bool live = false;
  // Sent as the live-status reply's live_status, with the room id, instead of
  // 1 or 0; -1: 1 while live, else 0 (the platform also knows 2 and 4).
  std::int64_t live_status = -1;
  std::string room_id;  // decimal digits; empty: the streamer has no room
  std::int64_t user_count = 0;
  std::int64_t create_time = 0;  // Unix seconds when the broadcast started
  std::map<std::string, StreamSource> streams;
};

struct ShortLinkTarget {
  std::string user;        // sec_uid of a user share page, or
  std::string room;        // room id of a live-room share page, or
  std::string location;    // a Location value used verbatim
  bool with_query = true;  // append "?..." after the id as the platform does
};

struct ShareToken {
  std::string user;    // sec_uid the token stands for
  std::string schema;  // the app link returned verbatim; empty: built from `user`
};

// What the update role's check reply offers; every member is sent as a JSON
// text, UTF-8. Scenario and control members in brackets.
struct UpdateOfferSetting {
  std::string status = "1";       // ["status"] "1": a valid reply
  std::string version = "0.0.0";  // ["ver"] the newest version, dotted
  std::string release_date;       // ["update"] shown before the announcement
  std::string notes;              // ["msg"] release notes
  // ["downUrl"] the download page; empty: "https://" + the web role's host + "/download"
  std::string download_url;
  std::string force = "0";  // ["force"] "1": the update is compulsory
  bool operator==(const UpdateOfferSetting&) const = default;
};

struct Scenario {
  std::vector<ScenarioStreamer> streamers;
  std::map<std::string, ShortLinkTarget> short_links;  // token -> target
  std::map<std::string, ShareToken> share_tokens;      // 11-character token -> user
  UpdateOfferSetting update;
};

// Parses and checks a scenario; on failure returns nothing and says why in
// `error`. Ids are kept as their digit texts so that no digit is lost.
std::optional<Scenario> parse_scenario(std::string_view json_text, std::string& error);
std::optional<Scenario> load_scenario_file(const std::string& path, std::string& error);

// Applies a JSON object of update offer members ("status", "ver", "update",
// "msg", "downUrl", "force"; texts, or numbers taken as their text) to
// `offer`: given members replace, absent or null ones stay. False, with the
// reason in `error` and `offer` unchanged, for anything else (an unknown
// member included, so that a misspelt one is not silently ignored).
bool merge_update_offer(std::string_view json_object_text, UpdateOfferSetting& offer,
                        std::string& error);

bool is_decimal_id(std::string_view text);  // 1 to 19 decimal digits

}  // namespace livekeep::stand_in
