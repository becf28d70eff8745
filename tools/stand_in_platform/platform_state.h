// The stand-in's mutable world: the scenario plus what the control
// operations change at run time (live flags, stream faults, malformed
// replies, the update offer and its faults) and the count of streams being
// served. Thread-safe; every
// accessor returns a copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stand_in_platform/broadcast.h"
#include "stand_in_platform/scenario.h"

namespace livekeep::stand_in {

// The platform calls whose replies can be made malformed.
enum class Endpoint { kLiveStatus, kRoomInfo, kShareCommand, kUserProfile, kShortLink };
inline constexpr Endpoint kAllEndpoints[] = {Endpoint::kLiveStatus, Endpoint::kRoomInfo,
                                             Endpoint::kShareCommand, Endpoint::kUserProfile,
                                             Endpoint::kShortLink};
std::string_view endpoint_name(
    Endpoint endpoint);  // "live_status", "room_info", "share", "profile", "short_link"
std::optional<Endpoint> endpoint_from_name(std::string_view name);

enum class Malform {
  kNone,            // replies as the platform does
  kNotJson,         // 200 with an HTML body (short link: 200 without Location)
  kBadStatus,       // the usual body with a non-zero status_code (short link: 404)
  kMissingMembers,  // status_code 0 and nothing else (short link: 302 without Location)
  kServerError,     // 500
};
std::string_view malform_name(
    Malform malform);  // "none", "not_json", "bad_status", "missing_members", "server_error"
std::optional<Malform> malform_from_name(std::string_view name);

// The update role's two replies, and how each can misbehave.
enum class UpdateEndpoint { kSettings, kCheck };
inline constexpr UpdateEndpoint kAllUpdateEndpoints[] = {UpdateEndpoint::kSettings,
                                                         UpdateEndpoint::kCheck};
std::string_view update_endpoint_name(UpdateEndpoint endpoint);  // "settings", "check"
std::optional<UpdateEndpoint> update_endpoint_from_name(std::string_view name);

enum class UpdateFault {
  kNone,           // replies as the maker's endpoint does
  kNotJson,        // 200 with an HTML body
  kStatusZero,     // the usual body with status 0 (settings: 0; check: "0")
  kUndecryptable,  // settings: "data" is hex whose cipher text does not decrypt; check: as kNotJson
  kSilent,         // the request is read and nothing is sent until the fault is cleared
};
// "none", "not_json", "status_zero", "undecryptable", "silent"
std::string_view update_fault_name(UpdateFault fault);
std::optional<UpdateFault> update_fault_from_name(std::string_view name);

class PlatformState {
 public:
  // Streamers live in the scenario start their broadcasts now, with the
  // scenario's stream faults in force.
  explicit PlatformState(Scenario scenario);

  Scenario snapshot() const;

  std::optional<ScenarioStreamer> by_uid(std::string_view uid) const;
  std::optional<ScenarioStreamer> by_sec_uid(std::string_view sec_uid) const;
  std::optional<ScenarioStreamer> by_room(std::string_view room_id) const;
  // By uid, sec_uid or room id, whichever matches.
  std::optional<ScenarioStreamer> find(std::string_view key) const;
  std::optional<ShortLinkTarget> short_link(std::string_view token) const;
  std::optional<ShareToken> share_token(std::string_view token) const;

  bool set_live(std::string_view key, bool live);
  bool set_user_count(std::string_view key, std::int64_t user_count);
  bool set_fault(std::string_view key, StreamFaultSetting setting);
  StreamFaultSetting fault(std::string_view uid) const;
  bool set_conditions(std::string_view key, StreamConditions conditions);
  StreamConditions conditions(std::string_view uid) const;
  // Applies the members a change holds; its timeline changes (jumps,
  // switches) act on the running broadcast, counted from now when no time
  // is given. False when no streamer matches or it is not live while the
  // change needs a broadcast.
  bool apply_fault_change(std::string_view key, const StreamFaultChange& change,
                          std::string& error);
  bool is_live(std::string_view uid) const;

  // The streamer's current broadcast (empty when it never went live).
  TimelineSnapshot timeline(std::string_view uid) const;
  // A new connection to the broadcast: the timeline and the frame it starts
  // at, the latest keyframe (one GOP earlier for a reconnect with
  // replay_gop).
  struct Join {
    TimelineSnapshot timeline;
    std::uint64_t first_frame = 0;
  };
  std::optional<Join> join_broadcast(std::string_view uid);

  // The next `count` requests to the platform's API roles are answered
  // with `status` (412 or 429) instead; count 0 ends it.
  void refuse_api_requests(int status, int count);
  // The status to refuse the request at hand with, or nothing.
  std::optional<int> take_api_refusal();
  int api_refusals_left() const;
  int api_refusal_status() const;

  void set_malform(Endpoint endpoint, Malform malform);
  Malform malform(Endpoint endpoint) const;

  void set_update_offer(UpdateOfferSetting offer);
  UpdateOfferSetting update_offer() const;
  // merge_update_offer (scenario.h) on the current offer, as one step.
  bool apply_update_offer_json(std::string_view json_object_text, std::string& error);
  void set_update_fault(UpdateEndpoint endpoint, UpdateFault fault);
  UpdateFault update_fault(UpdateEndpoint endpoint) const;

  void stream_started();
  void stream_finished();
  int active_streams() const;
  bool wait_for_active_streams(int count, std::chrono::milliseconds timeout) const;

 private:
  void start_broadcast(const ScenarioStreamer& s);
  ScenarioStreamer* locate(std::string_view key);
  const ScenarioStreamer* locate(std::string_view key) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable streams_changed_;
  Scenario scenario_;
  std::map<std::string, StreamFaultSetting, std::less<>> faults_;    // by uid
  std::map<std::string, StreamConditions, std::less<>> conditions_;  // by uid
  struct BroadcastEntry {
    TimelineSnapshot timeline;
    std::uint64_t connections = 0;
  };
  std::map<std::string, BroadcastEntry, std::less<>> broadcasts_;  // by uid
  std::uint64_t broadcast_serial_ = 0;
  int refusal_status_ = 0;
  int refusals_left_ = 0;
  std::map<Endpoint, Malform> malforms_;
  std::map<UpdateEndpoint, UpdateFault> update_faults_;
  int active_streams_ = 0;
};

}  // namespace livekeep::stand_in
