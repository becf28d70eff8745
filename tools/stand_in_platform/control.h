// The control endpoint: changes the stand-in's world at run time. Only
// loopback peers may use it.
//
//   POST /control/live      {"streamer": K, "live": true|false}
//   POST /control/viewers   {"streamer": K, "user_count": N}
//   POST /control/stream    {"streamer": K, "fault": "end"|"cut"|"stall"|"none", "after_bytes": N,
//                            "after_s": S, "for_s": S, "speed": X, "replay_gop": B,
//                            "garbage_bytes": N, "garbage_after_bytes": N, "not_flv": B,
//                            "jump_ms": N, "jump_at_s": S, "switch_resolution": B,
//                            "switch_resolution_at_s": S, "codec": "avc"|"hevc"|"hevc_enhanced"}
//                           each member optional; see README.md
//   POST /control/refuse    {"status": 412|429, "count": N}: the next N API requests get it
//   POST /control/malform   {"endpoint":
//   "live_status"|"room_info"|"share"|"profile"|"short_link"|"all",
//                            "kind":
//                            "none"|"not_json"|"bad_status"|"missing_members"|"server_error"}
//   POST /control/update    {"status","ver","update","msg","downUrl","force"}: each optional,
//                           texts or numbers; given members replace the update offer's
//   POST /control/update_fault {"endpoint": "settings"|"check",
//                               "kind": "none"|"not_json"|"status_zero"|"undecryptable"|"silent"}
//   POST /control/reset     clears every stream fault and condition, API refusal, malformed
//                           reply and update fault
//   GET  /control/state     live flags, faults, malformed replies, the update offer and its
//                           faults, streams being served
//   GET  /control/requests  the requests received so far; POST /control/requests/clear empties the
//   log
//
// K is a streamer's uid, sec_uid or room id. Replies are JSON: {"ok": true}
// or {"ok": false, "error": "..."} with status 400, 403, 404, 405 or 409.
#pragma once

#include <string>
#include <string_view>

#include "stand_in_platform/platform_state.h"
#include "stand_in_platform/request_log.h"

namespace livekeep::stand_in {

struct ControlReply {
  int status = 200;
  std::string body;  // JSON
};

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_address(std::string_view address);

ControlReply handle_control(PlatformState& state, RequestLog& log, std::string_view remote_addr,
                            std::string_view method, std::string_view path, std::string_view body);

}  // namespace livekeep::stand_in
