#include "stand_in_platform/scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace livekeep::stand_in {
namespace {

using nlohmann::json;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ids travel in paths and queries, so keep them to characters that need no escaping.
bool is_url_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

struct Reader {
  std::string& error;

  bool fail(const std::string& what) {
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
    if (it->is_number_unsigned()) {
      out = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      return fail(where + "." + name + " must be a decimal id");
    }
    if (!out.empty() && !is_decimal_id(out)) {
      return fail(where + "." + name + " must hold 1 to 19 decimal digits");
    }
    return true;
  }

  bool integer(const json& object, const char* name, std::int64_t& out, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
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

  bool stream(const json& value, StreamSource& source, const std::string& where) {
    if (!value.is_object()) return fail(where + " must be an object");
    if (!text(value, "url", source.url, where) ||
        !integer(value, "bitrate", source.bitrate_bps, where) ||
        !boolean(value, "hls", source.hls, where)) {
      return false;
    }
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
    if (!is_url_safe_id(s.sec_uid))
      return fail(where + ".sec_uid must be letters, digits, - _ or .");
    if (s.uid.empty()) return fail(where + ".uid is required");
    if (!s.avatar_url.empty() && s.avatar_url.rfind("http://", 0) != 0 &&
        s.avatar_url.rfind("https://", 0) != 0) {
      return fail(where + ".avatar must be an http or https address");
    }
    auto streams = value.find("streams");
    if (streams == value.end() || streams->is_null()) return true;
    if (!streams->is_object()) return fail(where + ".streams must be an object");
    if (s.room_id.empty()) return fail(where + " has streams but no room_id");
    for (const auto& [key, source] : streams->items()) {
      if (!is_stream_key(key)) {
        return fail(where + ".streams." + key + ": use FULL_HD1, HD1, SD2, SD1 or fallback");
      }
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
    int kinds = !target.user.empty() + !target.room.empty() + !target.location.empty();
    if (kinds != 1) return fail(where + " needs exactly one of user, room or location");
    return true;
  }

  bool share_token(const std::string& token, const json& value, ShareToken& share) {
    std::string where = "share_tokens." + token;
    bool alnum = token.size() == 11;
    for (char c : token) alnum = alnum && is_alnum(c);
    if (!alnum) return fail(where + ": a share token is 11 letters and digits");
    if (!value.is_object()) return fail(where + " must be an object");
    if (!text(value, "user", share.user, where) || !text(value, "schema", share.schema, where)) {
      return false;
    }
    if (share.user.empty() && share.schema.empty()) return fail(where + " needs user or schema");
    return true;
  }
};

// A member of the update offer: a text, or a number written as its text.
bool offer_text(const std::string& name, const json& value, std::string& out, std::string& error) {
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
  if (!value.is_object()) return error = "update must be an object", false;
  UpdateOfferSetting merged = offer;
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

}  // namespace

bool is_stream_key(std::string_view key) {
  for (auto k : kDefinitionKeys) {
    if (k == key) return true;
  }
  return key == kFallbackKey;
}

bool is_decimal_id(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Scenario> parse_scenario(std::string_view json_text, std::string& error) {
  error.clear();
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded()) return error = "the scenario is not valid JSON", std::nullopt;
  if (!root.is_object()) return error = "the scenario must be a JSON object", std::nullopt;
  Scenario scenario;
  Reader reader{error};
  try {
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
      if (!read_update_offer(*it, scenario.update, error)) return std::nullopt;
    }
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  if (!check_unique(scenario, error)) return std::nullopt;
  return scenario;
}

std::optional<Scenario> load_scenario_file(const std::string& path, std::string& error) {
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
    return read_update_offer(value, offer, error);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace livekeep::stand_in
