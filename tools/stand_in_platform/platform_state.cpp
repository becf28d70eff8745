#include "stand_in_platform/platform_state.h"

#include <algorithm>
#include <array>
#include <utility>

namespace livekeep::stand_in {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::pair<Enum, std::string_view>, N>& names,
                              std::string_view name) {
  for (const auto& [value, text] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view to_name(const std::array<std::pair<Enum, std::string_view>, N>& names,
                         Enum value) {
  for (const auto& [v, text] : names) {
    if (v == value) return text;
  }
  return {};
}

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

constexpr std::array<std::pair<StreamFault, std::string_view>, 4> kFaultNames = {{
    {StreamFault::kNone, "none"},
    {StreamFault::kEnd, "end"},
    {StreamFault::kCut, "cut"},
    {StreamFault::kStall, "stall"},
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
  return to_name(kUpdateEndpointNames, endpoint);
}
std::optional<UpdateEndpoint> update_endpoint_from_name(std::string_view name) {
  return from_name(kUpdateEndpointNames, name);
}
std::string_view update_fault_name(UpdateFault fault) {
  return to_name(kUpdateFaultNames, fault);
}
std::optional<UpdateFault> update_fault_from_name(std::string_view name) {
  return from_name(kUpdateFaultNames, name);
}

std::string_view endpoint_name(Endpoint endpoint) {
  return to_name(kEndpointNames, endpoint);
}
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  return from_name(kEndpointNames, name);
}
std::string_view malform_name(Malform malform) {
  return to_name(kMalformNames, malform);
}
std::optional<Malform> malform_from_name(std::string_view name) {
  return from_name(kMalformNames, name);
}
std::string_view fault_name(StreamFault fault) {
  return to_name(kFaultNames, fault);
}
std::optional<StreamFault> fault_from_name(std::string_view name) {
  return from_name(kFaultNames, name);
}

Scenario PlatformState::snapshot() const {
  std::lock_guard lock(mutex_);
  return scenario_;
}

const ScenarioStreamer* PlatformState::locate(std::string_view key) const {
  if (key.empty()) return nullptr;
  for (const auto& s : scenario_.streamers) {
    if (s.uid == key || s.sec_uid == key || s.room_id == key) return &s;
  }
  return nullptr;
}

ScenarioStreamer* PlatformState::locate(std::string_view key) {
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
  if (!s || (live && s->room_id.empty())) return false;
  s->live = live;
  return true;
}

bool PlatformState::set_user_count(std::string_view key, std::int64_t user_count) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  if (!s || user_count < 0) return false;
  s->user_count = user_count;
  return true;
}

bool PlatformState::set_fault(std::string_view key, StreamFaultSetting setting) {
  std::lock_guard lock(mutex_);
  ScenarioStreamer* s = locate(key);
  if (!s) return false;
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

bool PlatformState::is_live(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : scenario_.streamers) {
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
  return streams_changed_.wait_for(lock, timeout, [&] { return active_streams_ == count; });
}

}  // namespace livekeep::stand_in
