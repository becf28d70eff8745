// The stand-in platform's world: streamers, their rooms and streams, short
// links and share tokens, read from a JSON scenario file (see README.md).
#pragma once

#include <cstdint>
#include <initializer_list>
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

// What a built-in stream carries.
enum class StreamMedia {
  kBroadcast,  // decodable H.264 (or HEVC) and AAC on the streamer's broadcast timeline
  kSynthetic,  // filler payloads from flv_generator.h, each connection from timestamp 0
};
std::string_view media_name(StreamMedia media);  // "broadcast", "synthetic"
std::optional<StreamMedia> media_from_name(std::string_view name);

// How a broadcast's video goes into FLV.
enum class VideoForm {
  kAvc,           // codec id 7
  kHevc,          // codec id 12, laid out as AVC is
  kHevcEnhanced,  // enhanced FLV, FourCC 'hvc1'
};
std::string_view video_form_name(VideoForm form);  // "avc", "hevc", "hevc_enhanced"
std::optional<VideoForm> video_form_from_name(std::string_view name);

struct StreamSource {
  std::string url;  // an outside address handed out as is; empty: built-in stream
  std::int64_t bitrate_bps = 1'000'000;
  std::int64_t duration_ms = 0;  // 0: the stream runs until the streamer goes offline
  bool hls = true;               // whether the HLS member is listed too
  StreamMedia media = StreamMedia::kBroadcast;
  VideoForm codec = VideoForm::kAvc;  // a broadcast's video before any switch
};

// What happens to a streamer's streams once `after_bytes` bytes of a
// stream have been sent (counted per stream from its first byte). Applies
// to streams being served and to those started later, until reset to kNone.
enum class StreamFault {
  kNone,
  kEnd,    // the body ends normally at the next tag boundary
  kCut,    // the connection closes without finishing the body
  kStall,  // nothing more is sent; the connection stays open
};
std::string_view fault_name(StreamFault fault);  // "none", "end", "cut", "stall"
std::optional<StreamFault> fault_from_name(std::string_view name);

struct StreamFaultSetting {
  StreamFault fault = StreamFault::kNone;
  std::uint64_t after_bytes = 0;
  // kCut: when above 0, every connection is cut this long after it started,
  // inside a tag, and after_bytes does not count.
  std::int64_t after_ms = 0;
  // kStall: when above 0, each connection stalls this long once, then goes
  // on (sending at once what fell due meanwhile); 0: until cleared.
  std::int64_t stall_ms = 0;
};

// How a streamer's connections behave besides the fault above; each applies
// to connections being served and to later ones.
struct StreamConditions {
  // The share of real time a connection paces its media at (0.5: half
  // speed). Back at 1 it catches up with the broadcast at once.
  double speed = 1.0;
  // A connection after the first of a broadcast starts one GOP before the
  // latest keyframe, sending again what an earlier one already had.
  bool replay_gop = false;
  // `garbage_bytes` random bytes between two tags, at the first tag
  // boundary at or after `garbage_after_bytes` bytes of each connection.
  std::uint64_t garbage_bytes = 0;
  std::uint64_t garbage_after_bytes = 0;
  // The stream address answers 200 with an HTML page instead of FLV.
  bool not_flv = false;
  bool operator==(const StreamConditions&) const = default;
};

// A change of a streamer's stream faults, as the scenario's "faults" member
// and the control endpoint's /control/stream body give it: only the members
// present change.
struct StreamFaultChange {
  std::optional<StreamFaultSetting> fault;  // "fault", "after_bytes", "after_s", "for_s"
  std::optional<double> speed;
  std::optional<bool> replay_gop;
  std::optional<std::uint64_t> garbage_bytes;
  std::optional<std::uint64_t> garbage_after_bytes;
  std::optional<bool> not_flv;
  // Timestamps move by jump_ms from the frame due at jump_at_ms into the
  // broadcast (absent: the scenario's from its start, the control's from
  // the next frames).
  std::optional<std::int64_t> jump_ms;
  std::optional<std::int64_t> jump_at_ms;
  // The other size, from the first keyframe at or after
  // switch_resolution_at_ms (absent: the next keyframe).
  bool switch_resolution = false;
  std::optional<std::int64_t> switch_resolution_at_ms;
  // Control only: the video form from the next keyframe on.
  std::optional<VideoForm> codec;
};

// Parses a JSON object of stream fault members (see README.md); the member
// "streamer" is skipped. `from_control` allows "codec". Unknown members and
// wrong types fail with the reason in `error`.
std::optional<StreamFaultChange> parse_stream_fault_change(std::string_view json_object_text,
                                                           bool from_control, std::string& error);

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
  StreamFaultChange faults;  // ["faults"] in force from the start
};

// What tells one streamer of a cast written in code from another, in the
// order a cast's table gives it: uid, sec_uid, nickname, account, short_id,
// live, room_id. Each member has an initializer, so that designated
// initializers may leave any out without a warning. Every member of
// ScenarioStreamer it does not name keeps its default.
struct StreamerBasics {
  std::string uid{};
  std::string sec_uid{};
  std::string nickname{};  // UTF-8
  std::string account{};   // becomes unique_id
  std::string short_id{};
  bool live = false;
  std::string room_id{};
};

// A built-in stream of `media` at `bitrate_bps`; the rest as StreamSource has it.
StreamSource built_in_stream(StreamMedia media, std::int64_t bitrate_bps);

// A streamer without streams.
ScenarioStreamer make_streamer(const StreamerBasics& basics);
// A streamer offering `source` under each of `stream_names` (kDefinitionKeys
// or kFallbackKey); a name given twice is one stream.
ScenarioStreamer make_streamer(const StreamerBasics& basics, const StreamSource& source,
                               std::initializer_list<std::string_view> stream_names);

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
