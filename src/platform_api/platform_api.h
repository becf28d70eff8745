// The calls to the live platform's web API: whether a streamer is live, what a
// live room offers, who a secure user id is, and what a pasted link or share
// text points at. Every call builds and discards its own HTTP client or request
// and its own JSON document, so calls on different threads share nothing but
// the read-only endpoints and the definition setting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/recording_settings.h"
#include "config/streamer_profile.h"
#include "platform_api/endpoints.h"

namespace livekeep {

class HttpClient;

// viewer_text starts with this, trailing blank included.
inline constexpr std::string_view kViewersPrefix = "\xD4\xDA\xCF\xDF\xC8\xCB\xCA\xFD ";  // 在线人数

struct LiveStatus {
  bool live = false;
  std::string room_id;  // empty unless live
  // No answer came: the call failed, the reply was not a success or did not
  // parse, or the platform refused it. Not the same as "not live".
  bool failed = false;
  int http_status = 0;  // the reply's status; 0 when none arrived

  bool operator==(const LiveStatus&) const = default;
};

// What the row shows of a live room.
struct RoomInfo {
  std::string viewer_text;  // "在线人数 " + the viewer count
  std::string start_text;   // the room's start time as a local date and time
  std::string hls_url;      // the HLS address of the chosen definition

  bool operator==(const RoomInfo&) const = default;
};

struct RoomFetch {
  bool live = false;    // the reply was valid and a FLV address was found
  std::string flv_url;  // empty unless live
  // No answer came (as LiveStatus::failed); a valid reply without a stream is
  // a real "not live".
  bool failed = false;
  int http_status = 0;

  bool operator==(const RoomFetch&) const = default;
};

class PlatformApi {
 public:
  // `settings` supplies the definition at each room-info fetch; it must outlive
  // the client.
  PlatformApi(Endpoints endpoints, const RecordingSettings& settings);

  // Asked while a web call runs (about once a second); returning true ends the
  // call as a failed one, so a thread can stop without waiting for time-outs.
  void set_abort_check(std::function<bool()> should_abort);

  const Endpoints& endpoints() const { return endpoints_; }

  LiveStatus query_live_status(std::string_view userid) const;
  // Fills `info` and `owner` whenever the reply's status_code is "0", even when
  // no stream is found; leaves them as they were otherwise.
  RoomFetch fetch_room_info(std::string_view room_id, RoomInfo& info, StreamerProfile& owner) const;
  // True, with the profile fully written, when the reply's status_code is "0";
  // false with the profile untouched otherwise.
  bool lookup_profile(std::string_view sec_uid, StreamerProfile& profile) const;
  // Classifies one pasted line (short link, home-page link or share text) and
  // resolves it; true when the profile now holds a streamer.
  bool resolve_streamer_link(std::string_view link, StreamerProfile& profile) const;
  bool resolve_share_command(std::string_view text, StreamerProfile& profile) const;

 private:
  // Prepares a request with the abort check and a random browser agent.
  bool open_request(HttpClient& client, std::string_view method, std::string_view url) const;
  std::string https_url(const std::string& host, std::string_view path_and_query) const;
  std::string get_text_of(const std::string& url) const;
  std::string short_link_location(std::string_view link) const;

  Endpoints endpoints_;
  const RecordingSettings& settings_;
  std::function<bool()> should_abort_;
};

}  // namespace livekeep
