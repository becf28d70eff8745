#include "stand_in_platform/control.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace livekeep::stand_in {
namespace {

using Json = nlohmann::ordered_json;

// The replace handler puts a replacement character in place of invalid UTF-8 instead of throwing,
// so a stray byte in a logged request body cannot make a report fail.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ControlReply ok() {
  return {200, R"({"ok":true})"};
}

ControlReply fail(int status, const std::string& error) {
  return {status, dump(Json{{"ok", false}, {"error", error}})};
}

// Accepts the key as a string or as a non-negative integer; 42 becomes "42". A missing member, a
// negative number or any other type yields the empty key, which then goes to the lookup like any
// other.
std::string streamer_key(const Json& body) {
  auto it = body.find("streamer");
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  return {};
}

// Bad input is reported before existence: a non-boolean "live" gives 400 even for an unknown
// streamer. The last 400 comes from set_live returning false.
ControlReply set_live(PlatformState& state, const Json& body) {
  auto live = body.find("live");
  if (live == body.end() || !live->is_boolean()) return fail(400, "live must be true or false");
  std::string key = streamer_key(body);
  if (!state.find(key)) return fail(404, "no streamer " + key);
  if (!state.set_live(key, live->get<bool>())) return fail(400, "the streamer has no room");
  return ok();
}

// Only integers pass; 3.5 or "3" fail with 400. The negative check is left to set_user_count,
// whose false result becomes 400.
ControlReply set_viewers(PlatformState& state, const Json& body) {
  auto count = body.find("user_count");
  if (count == body.end() || !count->is_number_integer())
    return fail(400, "user_count must be an integer");
  std::string key = streamer_key(body);
  if (!state.find(key)) return fail(404, "no streamer " + key);
  if (!state.set_user_count(key, count->get<std::int64_t>()))
    return fail(400, "user_count must not be negative");
  return ok();
}

bool changes_nothing(const StreamFaultChange& c) {
  return !c.fault && !c.speed && !c.replay_gop && !c.garbage_bytes && !c.garbage_after_bytes &&
         !c.not_flv && !c.jump_ms && !c.switch_resolution && !c.codec;
}

// The raw text goes to parse_stream_fault_change, and the parsed object only supplies the streamer
// key. The lookup comes before the emptiness test, so an unknown streamer gets 404 even for an
// empty change. A change the state rejects gets 409, with the state's own message.
ControlReply set_stream(PlatformState& state, const Json& body, std::string_view text) {
  std::string error;
  auto change = parse_stream_fault_change(text, true, error);
  if (!change) return fail(400, error);
  std::string key = streamer_key(body);
  if (!state.find(key)) return fail(404, "no streamer " + key);
  if (changes_nothing(*change)) return fail(400, "name a fault or a condition to change");
  if (!state.apply_fault_change(key, *change, error)) return fail(409, error);
  return ok();
}

// For example {"status": 429, "count": 3} makes the next three API requests get 429. The upper
// bound of one million also keeps the later cast to int in range.
ControlReply refuse_api(PlatformState& state, const Json& body) {
  auto status = body.find("status");
  auto count = body.find("count");
  if (status == body.end() || !status->is_number_integer() ||
      (status->get<int>() != 412 && status->get<int>() != 429)) {
    return fail(400, "status must be 412 or 429");
  }
  if (count == body.end() || !count->is_number_unsigned() ||
      count->get<std::uint64_t>() > 1'000'000)
    return fail(400, "count must be a non-negative integer");
  state.refuse_api_requests(status->get<int>(), static_cast<int>(count->get<std::uint64_t>()));
  return ok();
}

// The kind is checked before the endpoint, so an unknown kind fails even with "all". "all" sets
// the same kind on each endpoint in kAllEndpoints without going through endpoint_from_name.
ControlReply set_malform(PlatformState& state, const Json& body) {
  auto endpoint = body.find("endpoint");
  auto kind = body.find("kind");
  if (endpoint == body.end() || !endpoint->is_string() || kind == body.end() ||
      !kind->is_string()) {
    return fail(400, "endpoint and kind are required");
  }
  auto malform = malform_from_name(kind->get<std::string>());
  if (!malform) return fail(400, "unknown kind " + kind->get<std::string>());
  if (endpoint->get<std::string>() == "all") {
    for (Endpoint e : kAllEndpoints) state.set_malform(e, *malform);
    return ok();
  }
  auto which = endpoint_from_name(endpoint->get<std::string>());
  if (!which) return fail(400, "unknown endpoint " + endpoint->get<std::string>());
  state.set_malform(*which, *malform);
  return ok();
}

// Takes the raw body text, because apply_update_offer_json does its own parsing. Here the body has
// only been checked to be a JSON object.
ControlReply set_update_offer(PlatformState& state, std::string_view body) {
  std::string error;
  if (!state.apply_update_offer_json(body, error)) return fail(400, error);
  return ok();
}

ControlReply set_update_fault(PlatformState& state, const Json& body) {
  auto endpoint = body.find("endpoint");
  auto kind = body.find("kind");
  if (endpoint == body.end() || !endpoint->is_string() || kind == body.end() ||
      !kind->is_string()) {
    return fail(400, "endpoint and kind are required");
  }
  auto which = update_endpoint_from_name(endpoint->get<std::string>());
  if (!which) return fail(400, "endpoint must be settings or check");
  auto fault = update_fault_from_name(kind->get<std::string>());
  if (!fault) return fail(400, "kind must be none, not_json, status_zero, undecryptable or silent");
  state.set_update_fault(*which, *fault);
  return ok();
}

// Each streamer's fault and conditions go back to default-constructed values, and count 0 ends any
// API refusal. Live flags, viewer counts, the update offer and the request log are left as they
// are.
ControlReply reset(PlatformState& state) {
  for (Endpoint e : kAllEndpoints) state.set_malform(e, Malform::kNone);
  for (UpdateEndpoint e : kAllUpdateEndpoints) state.set_update_fault(e, UpdateFault::kNone);
  for (const auto& s : state.snapshot().streamers) {
    state.set_fault(s.uid, {});
    state.set_conditions(s.uid, {});
  }
  state.refuse_api_requests(0, 0);
  return ok();
}

ControlReply describe_state(const PlatformState& state) {
  Json streamers = Json::array();
  for (const auto& s : state.snapshot().streamers) {
    // after_ms and stall_ms are reported in seconds: 2500 ms becomes 2.5.
    StreamFaultSetting fault = state.fault(s.uid);
    StreamConditions c = state.conditions(s.uid);
    Json entry{{"uid", s.uid},
               {"sec_uid", s.sec_uid},
               {"room_id", s.room_id},
               {"live", s.live},
               {"user_count", s.user_count},
               {"fault", fault_name(fault.fault)},
               {"after_bytes", fault.after_bytes},
               {"after_s", static_cast<double>(fault.after_ms) / 1000.0},
               {"for_s", static_cast<double>(fault.stall_ms) / 1000.0},
               {"speed", c.speed},
               {"replay_gop", c.replay_gop},
               {"garbage_bytes", c.garbage_bytes},
               {"garbage_after_bytes", c.garbage_after_bytes},
               {"not_flv", c.not_flv}};
    // Only streamers whose timeline snapshot tests true get a "broadcast" member. Elapsed time is
    // measured on the steady clock from the timeline's start.
    if (TimelineSnapshot t = state.timeline(s.uid)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t->start)
                               .count();
      Json switches = Json::array();
      for (const VideoSwitch& v : t->switches) {
        switches.push_back(Json{{"from_frame", v.from_frame},
                                {"toggle_size", v.toggle_size},
                                {"codec", v.form ? video_form_name(*v.form) : ""}});
      }
      Json jumps = Json::array();
      for (const TimestampJump& j : t->jumps)
        jumps.push_back(Json{{"from_frame", j.from_frame}, {"offset_ms", j.offset_ms}});
      entry["broadcast"] = Json{{"elapsed_ms", elapsed},
                                {"frame", frame_at(elapsed)},
                                {"switches", switches},
                                {"jumps", jumps}};
    }
    streamers.push_back(entry);
  }
  Json malformed = Json::object();
  for (Endpoint e : kAllEndpoints)
    malformed[std::string(endpoint_name(e))] = malform_name(state.malform(e));
  const UpdateOfferSetting offer = state.update_offer();
  Json update{{"status", offer.status},        {"ver", offer.version},
              {"update", offer.release_date},  {"msg", offer.notes},
              {"downUrl", offer.download_url}, {"force", offer.force}};
  Json update_faults = Json::object();
  for (UpdateEndpoint e : kAllUpdateEndpoints)
    update_faults[std::string(update_endpoint_name(e))] = update_fault_name(state.update_fault(e));
  Json out{{"ok", true},
           {"streamers", streamers},
           {"malformed", malformed},
           {"update", update},
           {"update_faults", update_faults},
           {"api_refusals",
            Json{{"status", state.api_refusal_status()}, {"left", state.api_refusals_left()}}},
           {"active_streams", state.active_streams()}};
  return {200, dump(out)};
}

ControlReply describe_requests(const RequestLog& log) {
  Json list = Json::array();
  for (const auto& r : log.all()) {
    Json headers = Json::array();
    // Headers are written as [name, value] pairs in an array rather than as an object, so repeated
    // names and their order are kept.
    for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
    list.push_back(Json{{"role", r.role},
                        {"method", r.method},
                        {"path", r.path},
                        {"query", r.query},
                        {"headers", headers},
                        {"body", r.body},
                        {"remote_addr", r.remote_addr}});
  }
  return {200, dump(Json{{"ok", true}, {"requests", list}})};
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

ControlReply handle_control(PlatformState& state, RequestLog& log, std::string_view remote_addr,
                            std::string_view method, std::string_view path, std::string_view body) {
  // The peer check runs before anything else, so a refused peer learns nothing about paths or
  // bodies.
  if (!is_loopback_address(remote_addr)) return fail(403, "control is for loopback peers only");
  if (method == "GET") {
    if (path == "/control/state") return describe_state(state);
    if (path == "/control/requests") return describe_requests(log);
    return fail(404, "no such control operation");
  }
  if (method != "POST") return fail(405, "use GET or POST");
  // Clear and reset need no body and are answered before parsing, so an empty body works for them.
  if (path == "/control/requests/clear") {
    log.clear();
    return ok();
  }
  if (path == "/control/reset") return reset(state);
  // With exceptions off, invalid JSON gives a discarded value instead of throwing. Arrays and
  // scalars are refused as well.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(400, "the body must be a JSON object");
  try {
    if (path == "/control/live") return set_live(state, json);
    if (path == "/control/viewers") return set_viewers(state, json);
    if (path == "/control/stream") return set_stream(state, json, body);
    if (path == "/control/refuse") return refuse_api(state, json);
    if (path == "/control/malform") return set_malform(state, json);
    if (path == "/control/update") return set_update_offer(state, body);
    if (path == "/control/update_fault") return set_update_fault(state, json);
  } catch (const Json::exception& e) {
    return fail(400, e.what());
  }
  return fail(404, "no such control operation");
}

}  // namespace livekeep::stand_in
