#include "stand_in_platform/platform_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "stand_in_platform/name_table.h"

namespace livekeep::stand_in {
namespace {

// Each enum value appears once with its wire name; the *_name and *_from_name functions below both
// read these tables through name_table.h, so a value added here becomes printable and parsable
// together.
constexpr std::array<std::pair<Endpoint, std::string_view>, 5> kEndpointNames = {{
    {Endpoint::kLiveStatus, "live_status"},
    {Endpoint::kRoomInfo, "room_info"},
    {Endpoint::kShareCommand, "share"},
    {Endpoint::kUserProfile, "profile"},
    {Endpoint::kShortLink, "short_link"},
}};

constexpr std::array<std::pair<Malform, std::string_view>, 5> kMalformNames = {{
    {Malform::kNone, "none"},
    {Malform::kNotJson, "not_json"},
    {Malform::kBadStatus, "bad_status"},
    {Malform::kMissingMembers, "missing_members"},
    {Malform::kServerError, "server_error"},
}};

constexpr std::array<std::pair<UpdateEndpoint, std::string_view>, 2> kUpdateEndpointNames = {{
    {UpdateEndpoint::kSettings, "settings"},
    {UpdateEndpoint::kCheck, "check"},
}};

constexpr std::array<std::pair<UpdateFault, std::string_view>, 5> kUpdateFaultNames = {{
    {UpdateFault::kNone, "none"},
    {UpdateFault::kNotJson, "not_json"},
    {UpdateFault::kStatusZero, "status_zero"},
    {UpdateFault::kUndecryptable, "undecryptable"},
    {UpdateFault::kSilent, "silent"},
}};

}  // namespace

std::string_view update_endpoint_name(UpdateEndpoint endpoint) {
  return name_of(kUpdateEndpointNames, endpoint);
}
std::optional<UpdateEndpoint> update_endpoint_from_name(std::string_view name) {
  return value_named(kUpdateEndpointNames, name);
}
std::string_view update_fault_name(UpdateFault fault) {
  return name_of(kUpdateFaultNames, fault);
}
std::optional<UpdateFault> update_fault_from_name(std::string_view name) {
  return value_named(kUpdateFaultNames, name);
}

std::string_view endpoint_name(Endpoint endpoint) {
  return name_of(kEndpointNames, endpoint);
}
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  return value_named(kEndpointNames, name);
}
std::string_view malform_name(Malform malform) {
  return name_of(kMalformNames, malform);
}
std::optional<Malform> malform_from_name(std::string_view name) {
  return value_named(kMalformNames, name);
}

namespace {

// The conditions after a change: what it names replaces, the rest stays.
StreamConditions changed_conditions(StreamConditions c, const StreamFaultChange& change) {
  // Each optional member of the change overrides its field when set, and unset members keep the
  // prior value, so a change naming only speed leaves the garbage and replay settings as they
  // were.
  c.speed = change.speed.value_or(c.speed);
  c.replay_gop = change.replay_gop.value_or(c.replay_gop);
  c.garbage_bytes = change.garbage_bytes.value_or(c.garbage_bytes);
  c.garbage_after_bytes = change.garbage_after_bytes.value_or(c.garbage_after_bytes);
  c.not_flv = change.not_flv.value_or(c.not_flv);
  return c;
}

}  // namespace

// Seeds the fault and condition maps from each streamer's scenario faults, applying them to
// default conditions and storing the result only when it differs from the default, which keeps
// both maps free of default entries. Live streamers get a broadcast here, so timeline() and
// join_broadcast work from the first request.
PlatformState::PlatformState(Scenario scenario) : scenario_(std::move(scenario)) {
  for (const auto& s : scenario_.streamers) {
    if (s.faults.fault) faults_[s.uid] = *s.faults.fault;
    const StreamConditions c = changed_conditions({}, s.faults);
    if (c != StreamConditions{}) conditions_[s.uid] = c;
    if (s.live) start_broadcast(s);
  }
}

namespace {

// Rounds up to whole frames: 0 or a negative time gives frame 0, one millisecond gives frame 1,
// and an exact multiple of kBroadcastFrameMs gives ms / kBroadcastFrameMs.
std::uint64_t frame_from_ms(std::int64_t ms) {
  return ms <= 0 ? 0 : (static_cast<std::uint64_t>(ms) + kBroadcastFrameMs - 1) / kBroadcastFrameMs;
}

// A broadcast begins with the timeline changes its scenario schedules.
BroadcastTimeline scheduled_timeline(const ScenarioStreamer& s) {
  // The clock starts now, and the frame numbers in both lists count from this instant. A scheduled
  // jump without a time lands at frame 0, and a scheduled switch's frame is passed through
  // keyframe_at_or_after.
  BroadcastTimeline t;
  t.start = std::chrono::steady_clock::now();
  if (s.faults.jump_ms) {
    t.jumps.push_back({frame_from_ms(s.faults.jump_at_ms.value_or(0)), *s.faults.jump_ms});
  }
  if (s.faults.switch_resolution) {
    const std::uint64_t frame = frame_from_ms(s.faults.switch_resolution_at_ms.value_or(0));
    t.switches.push_back({keyframe_at_or_after(frame), true, std::nullopt});
  }
  return t;
}

// Inserts after every entry with the same or an earlier from_frame, keeping the list sorted by
// from_frame and keeping changes at the same frame in the order they were applied.
template <typename Change>
void insert_ordered(std::vector<Change>& list, Change change) {
  auto at =
      std::upper_bound(list.begin(), list.end(), change.from_frame,
                       [](std::uint64_t frame, const Change& c) { return frame < c.from_frame; });
  list.insert(at, std::move(change));
}

}  // namespace

// Each call starts a fresh broadcast with a serial one above the last (the first is 1) and zero
// connections, replacing any earlier timeline for the uid. The caller holds mutex_ or, in the
// constructor, no other thread can reach the object yet.
void PlatformState::start_broadcast(const ScenarioStreamer& s) {
  BroadcastTimeline t = scheduled_timeline(s);
  t.serial = ++broadcast_serial_;
  broadcasts_[s.uid] = {std::make_shared<const BroadcastTimeline>(std::move(t)), 0};
}

Scenario PlatformState::snapshot() const {
  std::lock_guard lock(mutex_);
  return scenario_;
}

// Compares uid, sec_uid and room id in scenario order and returns the first streamer any of them
// fits; an empty key matches nothing, so streamers with empty ids are never found through it.
// Callers must hold mutex_, and the pointer is meant for use only while that lock is held.
const ScenarioStreamer* PlatformState::locate(std::string_view key) const {
  if (key.empty()) return nullptr;
  for (const auto& s : scenario_.streamers) {
    if (s.uid == key || s.sec_uid == key || s.room_id == key) return &s;
  }
  return nullptr;
}

ScenarioStreamer* PlatformState::locate(std::string_view key) {
  // Reuses the const search; casting const away is allowed here because the object itself is
  // non-const.
  return const_cast<ScenarioStreamer*>(std::as_const(*this).locate(key));
}

std::optional<ScenarioStreamer> PlatformState::by_uid(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : scenario_.streamers) {
    if (s.uid == uid) return s;
  }
  return std::nullopt;
}

std::optional<ScenarioStreamer> PlatformState::by_sec_uid(std::string_view sec_uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : scenario_.streamers) {
    if (s.sec_uid == sec_uid) return s;
  }
  return std::nullopt;
}

std::optional<ScenarioStreamer> PlatformState::by_room(std::string_view room_id) const {
  std::lock_guard lock(mutex_);
  // An empty room id returns nothing instead of matching a streamer whose room id is empty.
  if (room_id.empty()) return std::nullopt;
  for (const auto& s : scenario_.streamers) {
    if (s.room_id == room_id) return s;
  }
  return std::nullopt;
}

std::optional<ScenarioStreamer> PlatformState::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const ScenarioStreamer* s = locate(key);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<ShortLinkTarget> PlatformState::short_link(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = scenario_.short_links.find(std::string(token));
  if (it == scenario_.short_links.end()) return std::nullopt;
  return it->second;
}

std::optional<ShareToken> PlatformState::share_token(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = scenario_.share_tokens.find(std::string(token));
  if (it == scenario_.share_tokens.end()) return std::nullopt;
  return it->second;
}

bool PlatformState::set_live(std::string_view key, bool live) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  // Going live needs a room id; an unknown key, or live without a room, returns false and changes
  // nothing.
  if (!s || (live && s->room_id.empty())) return false;
  // A new broadcast starts only on the change from not live to live, so setting live twice keeps
  // the running timeline, and going offline leaves the last timeline in broadcasts_.
  if (live && !s->live) start_broadcast(*s);
  s->live = live;
  return true;
}

bool PlatformState::set_user_count(std::string_view key, std::int64_t user_count) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  // Negative counts are refused; zero is accepted.
  if (!s || user_count < 0) return false;
  s->user_count = user_count;
  return true;
}

bool PlatformState::set_fault(std::string_view key, StreamFaultSetting setting) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  if (!s) return false;
  // Setting kNone removes the uid, so fault() returns the default setting again.
  if (setting.fault == StreamFault::kNone) {
    faults_.erase(s->uid);
  } else {
    faults_[s->uid] = setting;
  }
  return true;
}

StreamFaultSetting PlatformState::fault(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(uid);
  return it == faults_.end() ? StreamFaultSetting{} : it->second;
}

bool PlatformState::set_conditions(std::string_view key, StreamConditions conditions) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  if (!s) return false;
  // A default value erases the entry, which keeps conditions_ free of default entries.
  if (conditions == StreamConditions{}) {
    conditions_.erase(s->uid);
  } else {
    conditions_[s->uid] = conditions;
  }
  return true;
}

StreamConditions PlatformState::conditions(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  auto it = conditions_.find(uid);
  return it == conditions_.end() ? StreamConditions{} : it->second;
}

bool PlatformState::apply_fault_change(std::string_view key, const StreamFaultChange& change,
                                       std::string& error) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  // The comma expression sets the error text and returns false in one statement.
  if (!s) return error = "no streamer " + std::string(key), false;
  const bool changes_timeline = change.jump_ms || change.switch_resolution || change.codec;
  auto broadcast = broadcasts_.find(s->uid);
  // Jumps, resolution switches and codec changes act on the running broadcast, so they are refused
  // unless the streamer is live and has one; the refusal comes before any map is touched, so a
  // refused change applies nothing at all.
  if (changes_timeline && (!s->live || broadcast == broadcasts_.end())) {
    return error = "the streamer is not live", false;
  }
  // Faults and conditions change whether or not the streamer is live.
  if (change.fault) {
    if (change.fault->fault == StreamFault::kNone) {
      faults_.erase(s->uid);
    } else {
      faults_[s->uid] = *change.fault;
    }
  }
  // Starts from the stored conditions or the default, overlays the change, and erases the entry
  // when the result equals the default again.
  const StreamConditions c = changed_conditions(
      conditions_.count(s->uid) ? conditions_[s->uid] : StreamConditions{}, change);
  if (c == StreamConditions{}) {
    conditions_.erase(s->uid);
  } else {
    conditions_[s->uid] = c;
  }
  if (!changes_timeline) return true;

  // Copies the current timeline and edits the copy; the new snapshot replaces the pointer at the
  // end, so connections holding the old one see no change mid-stream.
  BroadcastTimeline t = *broadcast->second.timeline;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - t.start)
                           .count();
  // Two frames ahead: no connection can have taken that frame yet.
  const std::uint64_t soon = frame_at(elapsed) + 2;
  if (change.jump_ms) {
    // A jump with a time uses the frame for that time since the broadcast began; without one it
    // starts at soon. Example: when frame_at(elapsed) is 100, the jump starts at frame 102.
    const std::uint64_t from = change.jump_at_ms ? frame_from_ms(*change.jump_at_ms) : soon;
    insert_ordered(t.jumps, TimestampJump{from, *change.jump_ms});
  }
  if (change.switch_resolution || change.codec) {
    // Timed or not, the switch frame is passed through keyframe_at_or_after, and one entry carries
    // both the resolution flag and any codec.
    const std::uint64_t from = keyframe_at_or_after(
        change.switch_resolution_at_ms ? frame_from_ms(*change.switch_resolution_at_ms) : soon);
    insert_ordered(t.switches, VideoSwitch{from, change.switch_resolution, change.codec});
  }
  broadcast->second.timeline = std::make_shared<const BroadcastTimeline>(std::move(t));
  return true;
}

TimelineSnapshot PlatformState::timeline(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  auto it = broadcasts_.find(uid);
  // A streamer that went live and then offline still returns its last timeline; only one that
  // never had a broadcast gets nullptr.
  return it == broadcasts_.end() ? nullptr : it->second.timeline;
}

std::optional<PlatformState::Join> PlatformState::join_broadcast(std::string_view uid) {
  std::lock_guard lock(mutex_);
  auto it = broadcasts_.find(uid);
  if (it == broadcasts_.end()) return std::nullopt;
  BroadcastEntry& entry = it->second;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - entry.timeline->start)
                           .count();
  // Starts at keyframe_at_or_before the frame now playing. When someone has already joined and
  // replay_gop is on, it starts kBroadcastGopFrames earlier, floored at 0: a keyframe at frame 10
  // with a GOP longer than 10 frames gives frame 0.
  std::uint64_t first = keyframe_at_or_before(frame_at(elapsed));
  auto c = conditions_.find(uid);
  if (entry.connections > 0 && c != conditions_.end() && c->second.replay_gop) {
    first = first >= kBroadcastGopFrames ? first - kBroadcastGopFrames : 0;
  }
  // connections is only raised here and reset when a new broadcast starts, so every join after the
  // first in a broadcast counts as a reconnect for replay_gop.
  ++entry.connections;
  return Join{entry.timeline, first};
}

void PlatformState::refuse_api_requests(int status, int count) {
  std::lock_guard lock(mutex_);
  refusal_status_ = status;
  // A negative count is treated as 0, which ends any refusals still pending; the status is stored
  // even then.
  refusals_left_ = std::max(count, 0);
}

std::optional<int> PlatformState::take_api_refusal() {
  std::lock_guard lock(mutex_);
  // Each call consumes one refusal; once refusals_left_ reaches 0 it returns nothing and requests
  // are served normally.
  if (refusals_left_ <= 0) return std::nullopt;
  --refusals_left_;
  return refusal_status_;
}

int PlatformState::api_refusals_left() const {
  std::lock_guard lock(mutex_);
  return refusals_left_;
}

int PlatformState::api_refusal_status() const {
  std::lock_guard lock(mutex_);
  return refusal_status_;
}

bool PlatformState::is_live(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : scenario_.streamers) {
    // Unknown uids read as not live.
    if (s.uid == uid) return s.live;
  }
  return false;
}

void PlatformState::set_malform(Endpoint endpoint, Malform malform) {
  std::lock_guard lock(mutex_);
  malforms_[endpoint] = malform;
}

Malform PlatformState::malform(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = malforms_.find(endpoint);
  return it == malforms_.end() ? Malform::kNone : it->second;
}

void PlatformState::set_update_offer(UpdateOfferSetting offer) {
  std::lock_guard lock(mutex_);
  scenario_.update = std::move(offer);
}

UpdateOfferSetting PlatformState::update_offer() const {
  std::lock_guard lock(mutex_);
  return scenario_.update;
}

bool PlatformState::apply_update_offer_json(std::string_view json_object_text, std::string& error) {
  std::lock_guard lock(mutex_);
  // The merge runs under the lock, so no reader sees a partly merged offer.
  return merge_update_offer(json_object_text, scenario_.update, error);
}

void PlatformState::set_update_fault(UpdateEndpoint endpoint, UpdateFault fault) {
  std::lock_guard lock(mutex_);
  update_faults_[endpoint] = fault;
}

UpdateFault PlatformState::update_fault(UpdateEndpoint endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = update_faults_.find(endpoint);
  return it == update_faults_.end() ? UpdateFault::kNone : it->second;
}

void PlatformState::stream_started() {
  {
    std::lock_guard lock(mutex_);
    // The counter changes under the lock and waiters are woken after it is released, so a woken
    // waiter can take the lock at once.
    ++active_streams_;
  }
  streams_changed_.notify_all();
}

void PlatformState::stream_finished() {
  {
    std::lock_guard lock(mutex_);
    --active_streams_;
  }
  streams_changed_.notify_all();
}

int PlatformState::active_streams() const {
  std::lock_guard lock(mutex_);
  return active_streams_;
}

bool PlatformState::wait_for_active_streams(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting and after each wake-up, so this returns true at once
  // when the count already matches and false if the timeout passes first; it waits for exactly
  // count, not at least count.
  return streams_changed_.wait_for(lock, timeout, [&] { return active_streams_ == count; });
}

}  // namespace livekeep::stand_in
