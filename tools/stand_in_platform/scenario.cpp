/*
 * Turns scenario JSON into a Scenario: streamers with their streams and faults, short links, share
 * tokens and an update offer. It also maps the stream enums to and from their names.
 * parse_scenario drives a Reader whose helpers treat a missing or null member as "keep what is
 * already there". They record only the first failure and return false, which stops each && chain.
 * check_unique then rejects repeated uids, sec_uids and room ids. Stream fault changes go through
 * parse_stream_fault_change, which accepts "codec" only when from_control is true. Any
 * json::exception is caught and becomes the error text.
 */
#include "stand_in_platform/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "stand_in_platform/name_table.h"

namespace livekeep::stand_in {
namespace {

using nlohmann::json;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ids travel in paths and queries, so keep them to characters that need no escaping.
bool is_url_safe_id(std::string_view text) {
  // Empty text fails, so a streamer must carry a sec_uid. Ids longer than 200 characters are
  // refused too.
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Holds a reference to the caller's error string. Each helper returns true without touching out
// when the member is absent or null, so the defaults of the target struct survive.
struct Reader {
  std::string& error;

  bool fail(const std::string& what) {
    // The first failure wins, so the message names the earliest bad member rather than a later
    // one.
    if (error.empty()) error = what;
    return false;
  }

  bool text(const json& object, const char* name, std::string& out, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return fail(where + "." + name + " must be a string");
    out = it->get<std::string>();
    return true;
  }

  // A decimal id given as a JSON string or a non-negative integer.
  bool id(const json& object, const char* name, std::string& out, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    // nlohmann stores non-negative JSON integers as unsigned. Negative integers and fractional
    // numbers therefore fall through to the error.
    if (it->is_number_unsigned()) {
      out = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      return fail(where + "." + name + " must be a decimal id");
    }
    // Empty text passes here and counts as absent. "12a" fails, and so does a 20-digit id. Leading
    // zeros pass, so "007" is accepted.
    if (!out.empty() && !is_decimal_id(out)) {
      return fail(where + "." + name + " must hold 1 to 19 decimal digits");
    }
    return true;
  }

  bool integer(const json& object, const char* name, std::int64_t& out, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    // is_number_integer rejects floats, so 5.0 fails even though it is whole.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
      return fail(where + "." + name + " must be a non-negative integer");
    }
    out = it->get<std::int64_t>();
    return true;
  }

  bool boolean(const json& object, const char* name, bool& out, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_boolean()) return fail(where + "." + name + " must be true or false");
    out = it->get<bool>();
    return true;
  }

  // Fills the existing source in place. The bitrate range check below runs whether or not
  // "bitrate" was given, so it also checks the value source already held.
  bool stream(const json& value, StreamSource& source, const std::string& where) {
    if (!value.is_object()) return fail(where + " must be an object");
    std::string media, codec;
    if (!text(value, "url", source.url, where) ||
        !integer(value, "bitrate", source.bitrate_bps, where) ||
        !boolean(value, "hls", source.hls, where) || !text(value, "media", media, where) ||
        !text(value, "codec", codec, where)) {
      return false;
    }
    if (!media.empty()) {
      auto parsed = media_from_name(media);
      if (!parsed) return fail(where + ".media must be broadcast or synthetic");
      source.media = *parsed;
    }
    if (!codec.empty()) {
      auto parsed = video_form_from_name(codec);
      if (!parsed) return fail(where + ".codec must be avc, hevc or hevc_enhanced");
      source.codec = *parsed;
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (!source.url.empty() && source.url.rfind("http://", 0) != 0 &&
        source.url.rfind("https://", 0) != 0) {
      return fail(where + ".url must be an http or https address");
    }
    if (source.bitrate_bps < 8'000 || source.bitrate_bps > 1'000'000'000) {
      return fail(where + ".bitrate must lie between 8000 and 1000000000 bits per second");
    }
    auto seconds = value.find("duration_s");
    if (seconds != value.end() && !seconds->is_null()) {
      if (!seconds->is_number() || seconds->get<double>() < 0 || seconds->get<double>() > 1e9) {
        return fail(where + ".duration_s must be a non-negative number of seconds");
      }
      // Seconds become rounded milliseconds: 1.5 gives 1500. "duration_ms" is read after this, so
      // when both are given duration_ms wins.
      source.duration_ms = std::llround(seconds->get<double>() * 1000.0);
    }
    return integer(value, "duration_ms", source.duration_ms, where);
  }

  bool streamer(const json& value, ScenarioStreamer& s, const std::string& where) {
    if (!value.is_object()) return fail(where + " must be an object");
    if (!text(value, "sec_uid", s.sec_uid, where) || !id(value, "uid", s.uid, where) ||
        !text(value, "unique_id", s.unique_id, where) ||
        !id(value, "short_id", s.short_id, where) || !text(value, "nickname", s.nickname, where) ||
        !text(value, "signature", s.signature, where) ||
        !text(value, "avatar", s.avatar_url, where) || !text(value, "title", s.title, where) ||
        !boolean(value, "live", s.live, where) || !id(value, "room_id", s.room_id, where) ||
        !integer(value, "user_count", s.user_count, where) ||
        !integer(value, "create_time", s.create_time, where) ||
        !integer(value, "live_status", s.live_status, where)) {
      return false;
    }
    // Runs after all members are read, so a type error in a later member is reported before a bad
    // sec_uid.
    if (!is_url_safe_id(s.sec_uid))
      return fail(where + ".sec_uid must be letters, digits, - _ or .");
    if (s.uid.empty()) return fail(where + ".uid is required");
    if (!s.avatar_url.empty() && s.avatar_url.rfind("http://", 0) != 0 &&
        s.avatar_url.rfind("https://", 0) != 0) {
      return fail(where + ".avatar must be an http or https address");
    }
    if (auto faults = value.find("faults"); faults != value.end() && !faults->is_null()) {
      std::string why;
      // The member is serialized again and handed to parse_stream_fault_change with from_control
      // false, so "codec" is refused here. Its message comes back prefixed with this streamer's
      // path.
      auto change = parse_stream_fault_change(faults->dump(), false, why);
      if (!change) return fail(where + ".faults: " + why);
      s.faults = std::move(*change);
    }
    auto streams = value.find("streams");
    if (streams == value.end() || streams->is_null()) return true;
    if (!streams->is_object()) return fail(where + ".streams must be an object");
    // A built-in stream path is "/live/<room id>/<key>.flv", so streams cannot exist without a
    // room.
    if (s.room_id.empty()) return fail(where + " has streams but no room_id");
    for (const auto& [key, source] : streams->items()) {
      if (!is_stream_key(key)) {
        return fail(where + ".streams." + key + ": use FULL_HD1, HD1, SD2, SD1 or fallback");
      }
      // s.streams[key] creates a default StreamSource first, and stream then overwrites only the
      // members given.
      if (!stream(source, s.streams[key], where + ".streams." + key)) return false;
    }
    return true;
  }

  bool short_link(const std::string& token, const json& value, ShortLinkTarget& target) {
    std::string where = "short_links." + token;
    if (!is_url_safe_id(token)) return fail(where + ": tokens are letters, digits, - _ or .");
    if (!value.is_object()) return fail(where + " must be an object");
    if (!text(value, "user", target.user, where) || !id(value, "room", target.room, where) ||
        !text(value, "location", target.location, where) ||
        !boolean(value, "query", target.with_query, where)) {
      return false;
    }
    // Each non-empty field adds 1. Setting user and room gives 2 and fails, and setting none gives
    // 0 and fails.
    int kinds = !target.user.empty() + !target.room.empty() + !target.location.empty();
    if (kinds != 1) return fail(where + " needs exactly one of user, room or location");
    return true;
  }

  bool share_token(const std::string& token, const json& value, ShareToken& share) {
    std::string where = "share_tokens." + token;
    // alnum starts as the length test, and each byte ANDs in. The token must be exactly 11 ASCII
    // letters or digits.
    bool alnum = token.size() == 11;
    for (char c : token) alnum = alnum && is_alnum(c);
    if (!alnum) return fail(where + ": a share token is 11 letters and digits");
    if (!value.is_object()) return fail(where + " must be an object");
    if (!text(value, "user", share.user, where) || !text(value, "schema", share.schema, where)) {
      return false;
    }
    // At least one of user or schema is required, and both are allowed.
    if (share.user.empty() && share.schema.empty()) return fail(where + " needs user or schema");
    return true;
  }
};

// A member of the update offer: a text, or a number written as its text.
bool offer_text(const std::string& name, const json& value, std::string& out, std::string& error) {
  // Numbers keep their JSON spelling through dump: 2 gives "2" and 1.5 gives "1.5". Booleans,
  // arrays and objects fail.
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (value.is_number()) {
    out = value.dump();
  } else {
    error = "update." + name + " must be a string or a number";
    return false;
  }
  return true;
}

bool read_update_offer(const json& value, UpdateOfferSetting& offer, std::string& error) {
  // The comma expression sets error, then returns false.
  if (!value.is_object()) return error = "update must be an object", false;
  // Works on a copy, so a bad member leaves offer untouched even when earlier members were valid.
  // A null member keeps the value it had.
  UpdateOfferSetting merged = offer;
  // Maps the JSON names to string members through pointers to members. "ver" goes to version,
  // "update" to release_date, "msg" to notes and "downUrl" to download_url.
  const std::pair<const char*, std::string UpdateOfferSetting::*> members[] = {
      {"status", &UpdateOfferSetting::status},        {"ver", &UpdateOfferSetting::version},
      {"update", &UpdateOfferSetting::release_date},  {"msg", &UpdateOfferSetting::notes},
      {"downUrl", &UpdateOfferSetting::download_url}, {"force", &UpdateOfferSetting::force},
  };
  for (const auto& [name, item] : value.items()) {
    auto member = std::find_if(std::begin(members), std::end(members),
                               [&name = name](const auto& m) { return name == m.first; });
    if (member == std::end(members)) {
      error = "update." + name + ": use status, ver, update, msg, downUrl or force";
      return false;
    }
    if (item.is_null()) continue;
    if (!offer_text(name, item, merged.*(member->second), error)) return false;
  }
  offer = std::move(merged);
  return true;
}

bool check_unique(const Scenario& scenario, std::string& error) {
  // Ids are compared as text, so uid "01" and uid "1" count as different. Streamers without a
  // room_id are skipped for rooms, so any number of them may lack one.
  std::set<std::string> uids, sec_uids, rooms;
  for (const auto& s : scenario.streamers) {
    if (!uids.insert(s.uid).second) return error = "duplicate uid " + s.uid, false;
    if (!sec_uids.insert(s.sec_uid).second) return error = "duplicate sec_uid " + s.sec_uid, false;
    if (!s.room_id.empty() && !rooms.insert(s.room_id).second) {
      return error = "duplicate room_id " + s.room_id, false;
    }
  }
  return true;
}

// Pairs that the name functions below read in both directions through name_of and value_named.
constexpr std::pair<StreamMedia, std::string_view> kMediaNames[] = {
    {StreamMedia::kBroadcast, "broadcast"}, {StreamMedia::kSynthetic, "synthetic"}};
constexpr std::pair<VideoForm, std::string_view> kVideoFormNames[] = {
    {VideoForm::kAvc, "avc"},
    {VideoForm::kHevc, "hevc"},
    {VideoForm::kHevcEnhanced, "hevc_enhanced"}};
constexpr std::pair<StreamFault, std::string_view> kFaultNames[] = {
    {StreamFault::kNone, "none"},
    {StreamFault::kEnd, "end"},
    {StreamFault::kCut, "cut"},
    {StreamFault::kStall, "stall"},
};

// Reads the members of a stream fault change one by one, so that each
// wrong member is named.
class FaultChangeReader {
 public:
  // Each method leaves its optional empty when the member is absent or null. read_fault_change can
  // then tell a given value from an absent one.
  FaultChangeReader(const json& object, std::string& error) : object_(object), error_(error) {}

  bool seconds(const char* name, std::optional<std::int64_t>& out) {
    const json* v = member(name);
    if (!v) return true;
    // Accepts 0 to 1e9 seconds, integer or fractional, and stores milliseconds: 2.5 gives 2500.
    if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 1e9)
      return fail(std::string(name) + " must be a non-negative number of seconds");
    out = std::llround(v->get<double>() * 1000.0);
    return true;
  }
  bool count(const char* name, std::optional<std::uint64_t>& out) {
    const json* v = member(name);
    if (!v) return true;
    // Only non-negative integers pass; -1 and 3.5 both fail.
    if (!v->is_number_unsigned())
      return fail(std::string(name) + " must be a non-negative integer");
    out = v->get<std::uint64_t>();
    return true;
  }
  bool flag(const char* name, std::optional<bool>& out) {
    const json* v = member(name);
    if (!v) return true;
    if (!v->is_boolean()) return fail(std::string(name) + " must be true or false");
    out = v->get<bool>();
    return true;
  }
  bool milliseconds(const char* name, std::optional<std::int64_t>& out) {
    const json* v = member(name);
    if (!v) return true;
    // Negative values are allowed here. Only the magnitude is capped at 1e9, and fractions fail.
    if (!v->is_number_integer() || std::llabs(v->get<std::int64_t>()) > 1'000'000'000)
      return fail(std::string(name) + " must be a whole number of milliseconds");
    out = v->get<std::int64_t>();
    return true;
  }
  bool speed(std::optional<double>& out) {
    const json* v = member("speed");
    if (!v) return true;
    // Inclusive bounds, so 0.01 and 16 are both accepted.
    if (!v->is_number() || v->get<double>() < 0.01 || v->get<double>() > 16)
      return fail("speed must be a number from 0.01 to 16");
    out = v->get<double>();
    return true;
  }
  template <typename Enum>
  bool name(const char* member_name, std::optional<Enum> (*from)(std::string_view),
            std::optional<Enum>& out, const char* allowed) {
    const json* v = member(member_name);
    if (!v) return true;
    // A non-string value leaves out empty, so it fails just like an unknown name does.
    if (v->is_string()) out = from(v->get<std::string>());
    if (!out) return fail(std::string(member_name) + " must be " + allowed);
    return true;
  }
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

 private:
  const json* member(const char* name) const {
    auto it = object_.find(name);
    // A null member reads the same as an absent one.
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  const json& object_;
  std::string& error_;
};

// Every member a fault change may carry. Any other key is refused before any value is read, so a
// misspelled name gets its own message.
constexpr std::string_view kFaultMembers[] = {"streamer",
                                              "fault",
                                              "after_bytes",
                                              "after_s",
                                              "for_s",
                                              "speed",
                                              "replay_gop",
                                              "garbage_bytes",
                                              "garbage_after_bytes",
                                              "not_flv",
                                              "jump_ms",
                                              "jump_at_s",
                                              "switch_resolution",
                                              "switch_resolution_at_s",
                                              "codec"};

bool read_fault_change(const json& object, bool from_control, StreamFaultChange& change,
                       std::string& error) {
  if (!object.is_object()) return error = "the stream faults must be an object", false;
  for (const auto& [key, value] : object.items()) {
    // "codec" is accepted only when from_control is true.
    if (std::find(std::begin(kFaultMembers), std::end(kFaultMembers), key) ==
            std::end(kFaultMembers) ||
        (key == "codec" && !from_control)) {
      error = "unknown stream fault member " + key;
      return false;
    }
  }
  FaultChangeReader r(object, error);
  std::optional<StreamFault> fault;
  std::optional<std::uint64_t> after_bytes;
  std::optional<std::int64_t> after_ms, stall_ms;
  std::optional<bool> switch_resolution;
  if (!r.name("fault", &fault_from_name, fault, "end, cut, stall or none") ||
      !r.count("after_bytes", after_bytes) || !r.seconds("after_s", after_ms) ||
      !r.seconds("for_s", stall_ms) || !r.speed(change.speed) ||
      !r.flag("replay_gop", change.replay_gop) || !r.count("garbage_bytes", change.garbage_bytes) ||
      !r.count("garbage_after_bytes", change.garbage_after_bytes) ||
      !r.flag("not_flv", change.not_flv) || !r.milliseconds("jump_ms", change.jump_ms) ||
      !r.seconds("jump_at_s", change.jump_at_ms) ||
      !r.flag("switch_resolution", switch_resolution) ||
      !r.seconds("switch_resolution_at_s", change.switch_resolution_at_ms) ||
      !r.name("codec", &video_form_from_name, change.codec, "avc, hevc or hevc_enhanced")) {
    return false;
  }
  // The three thresholds only make sense with a fault, so they are refused on their own.
  if (!fault && (after_bytes || after_ms || stall_ms))
    return r.fail("after_bytes, after_s and for_s go with fault");
  // Missing thresholds become 0. {"fault":"cut","after_s":3} gives {kCut, 0, 3000, 0}.
  if (fault)
    change.fault = StreamFaultSetting{*fault, after_bytes.value_or(0), after_ms.value_or(0),
                                      stall_ms.value_or(0)};
  // A jump time without a jump size is refused.
  if (change.jump_at_ms && !change.jump_ms) return r.fail("jump_at_s goes with jump_ms");
  // A switch time alone turns switching on: {"switch_resolution_at_s":5} gives true with 5000 ms,
  // even if "switch_resolution" is false.
  change.switch_resolution =
      switch_resolution.value_or(false) || change.switch_resolution_at_ms.has_value();
  return true;
}
}  // namespace

std::string_view media_name(StreamMedia media) {
  return name_of(kMediaNames, media);
}
std::optional<StreamMedia> media_from_name(std::string_view name) {
  return value_named(kMediaNames, name);
}
std::string_view video_form_name(VideoForm form) {
  return name_of(kVideoFormNames, form);
}
std::optional<VideoForm> video_form_from_name(std::string_view name) {
  return value_named(kVideoFormNames, name);
}
std::string_view fault_name(StreamFault fault) {
  return name_of(kFaultNames, fault);
}
std::optional<StreamFault> fault_from_name(std::string_view name) {
  return value_named(kFaultNames, name);
}

std::optional<StreamFaultChange> parse_stream_fault_change(std::string_view json_object_text,
                                                           bool from_control, std::string& error) {
  error.clear();
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  json value = json::parse(json_object_text, nullptr, false);
  if (value.is_discarded()) return error = "the stream faults are not valid JSON", std::nullopt;
  StreamFaultChange change;
  // The try turns any json::exception thrown while reading values into the error text.
  try {
    if (!read_fault_change(value, from_control, change, error)) return std::nullopt;
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  return change;
}

bool is_stream_key(std::string_view key) {
  // Valid keys are the entries of kDefinitionKeys plus kFallbackKey.
  for (auto k : kDefinitionKeys) {
    if (k == key) return true;
  }
  return key == kFallbackKey;
}

bool is_decimal_id(std::string_view text) {
  // Takes 1 to 19 ASCII digits, with no sign or spaces.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Sets only media and bitrate. Every other member keeps the StreamSource default.
StreamSource built_in_stream(StreamMedia media, std::int64_t bitrate_bps) {
  StreamSource source;
  source.media = media;
  source.bitrate_bps = bitrate_bps;
  return source;
}

ScenarioStreamer make_streamer(const StreamerBasics& basics) {
  ScenarioStreamer s;
  s.uid = basics.uid;
  s.sec_uid = basics.sec_uid;
  s.nickname = basics.nickname;
  // The basics call it account, and the streamer holds it as unique_id.
  s.unique_id = basics.account;
  s.short_id = basics.short_id;
  s.live = basics.live;
  s.room_id = basics.room_id;
  return s;
}

ScenarioStreamer make_streamer(const StreamerBasics& basics, const StreamSource& source,
                               std::initializer_list<std::string_view> stream_names) {
  ScenarioStreamer s = make_streamer(basics);
  // Every name gets its own copy of the same source, and a repeated name just overwrites it.
  for (std::string_view name : stream_names) s.streams[std::string(name)] = source;
  return s;
}

std::optional<Scenario> parse_scenario(std::string_view json_text, std::string& error) {
  error.clear();
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded()) return error = "the scenario is not valid JSON", std::nullopt;
  if (!root.is_object()) return error = "the scenario must be a JSON object", std::nullopt;
  Scenario scenario;
  Reader reader{error};
  try {
    // Members are read in the order streamers, short_links, share_tokens, update, and the first
    // error stops the parse. Other top-level keys are ignored, and an absent member leaves its
    // part empty or at its default.
    if (auto it = root.find("streamers"); it != root.end()) {
      if (!it->is_array()) return error = "streamers must be an array", std::nullopt;
      for (std::size_t i = 0; i < it->size(); ++i) {
        ScenarioStreamer s;
        if (!reader.streamer((*it)[i], s, "streamers[" + std::to_string(i) + "]"))
          return std::nullopt;
        scenario.streamers.push_back(std::move(s));
      }
    }
    if (auto it = root.find("short_links"); it != root.end()) {
      if (!it->is_object()) return error = "short_links must be an object", std::nullopt;
      for (const auto& [token, value] : it->items()) {
        // operator[] inserts the entry before it is checked. On failure the whole scenario is
        // dropped anyway.
        if (!reader.short_link(token, value, scenario.short_links[token])) return std::nullopt;
      }
    }
    if (auto it = root.find("share_tokens"); it != root.end()) {
      if (!it->is_object()) return error = "share_tokens must be an object", std::nullopt;
      for (const auto& [token, value] : it->items()) {
        if (!reader.share_token(token, value, scenario.share_tokens[token])) return std::nullopt;
      }
    }
    if (auto it = root.find("update"); it != root.end() && !it->is_null()) {
      // The offer is merged onto the default update of a fresh Scenario.
      if (!read_update_offer(*it, scenario.update, error)) return std::nullopt;
    }
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  // Runs only after every member is read, so a shape error is reported before a duplicate.
  if (!check_unique(scenario, error)) return std::nullopt;
  return scenario;
}

std::optional<Scenario> load_scenario_file(const std::string& path, std::string& error) {
  // Binary mode hands the bytes to the JSON parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return error = "cannot read " + path, std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_scenario(text.str(), error);
}

bool merge_update_offer(std::string_view json_object_text, UpdateOfferSetting& offer,
                        std::string& error) {
  error.clear();
  json value = json::parse(json_object_text, nullptr, false);
  if (value.is_discarded()) return error = "the update offer is not valid JSON", false;
  try {
    // Merges into the caller's offer. On failure offer stays as it was, because read_update_offer
    // works on a copy.
    return read_update_offer(value, offer, error);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace livekeep::stand_in
