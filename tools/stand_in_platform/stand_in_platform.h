// A stand-in for the live platform on loopback, for tests and demos.
//
// Every host role listens on its own ephemeral port of 127.0.0.1, so each
// role has a distinct host text: the API and web roles, and the "update" role
// that plays the program maker's update endpoint (update_role.h), over HTTPS
// with a self-signed certificate (one per process, shared by every stand-in
// in it; subject alternative names IP 127.0.0.1 and DNS localhost), the
// short-link role over plain HTTP. Streams and avatars come from a plain-HTTP
// "cdn" role; the control operations (control.h) from a plain-HTTP "control"
// role.
//
//   StandInPlatform platform;
//   platform.start(scenario);
//   platform.write_endpoints_json(home + "/endpoints.json");
//   ... the program talks to it ...
//   platform.set_live("7300000000000000001", false);
//   platform.stop();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_platform/control.h"
#include "stand_in_platform/flv_generator.h"
#include "stand_in_platform/platform_state.h"
#include "stand_in_platform/replies.h"
#include "stand_in_platform/request_log.h"
#include "stand_in_platform/scenario.h"
#include "stand_in_platform/update_role.h"

namespace livekeep::stand_in {

enum class Role { kWebcastApi, kShareApi, kWebApi, kWeb, kShortLink, kUpdate, kCdn, kControl };
inline constexpr Role kAllRoles[] = {Role::kWebcastApi, Role::kShareApi,  Role::kWebApi,
                                     Role::kWeb,        Role::kShortLink, Role::kUpdate,
                                     Role::kCdn,        Role::kControl};
// "webcast_api", "share_api", "web_api", "web", "short_link", "update", "cdn", "control"
std::string_view role_name(Role role);
bool role_uses_tls(Role role);

// The certificate file write_endpoints_json puts beside endpoints.json.
inline constexpr std::string_view kCertificateFileName = "stand-in-ca.pem";

// Answers every request to the update role in place of the built-in replies
// (update_role.h) while it is installed.
using RawHandler = std::function<Reply(const RecordedRequest&)>;

class StandInPlatform {
 public:
  StandInPlatform();
  ~StandInPlatform();  // stops
  StandInPlatform(const StandInPlatform&) = delete;
  StandInPlatform& operator=(const StandInPlatform&) = delete;

  // Starts every role on an ephemeral port of 127.0.0.1. False (with the
  // reason in `error`) when a port or the certificate cannot be made.
  bool start(Scenario scenario, std::string* error = nullptr);
  // Closes every listener and connection, ending streams at once (their
  // bodies unfinished), and joins every thread. Safe to call twice.
  void stop();
  bool running() const;

  int port(Role role) const;              // 0 when not running
  std::string host(Role role) const;      // "127.0.0.1:port"
  std::string base_url(Role role) const;  // "https://127.0.0.1:port" or "http://..."

  // The endpoints.json that points the program here (UTF-8 JSON text); its
  // "ca_file" names kCertificateFileName, the certificate written beside it.
  std::string endpoints_json() const;
  // Writes the certificate as kCertificateFileName into the folder of
  // `path`, then endpoints.json at `path`. False when either cannot be written.
  bool write_endpoints_json(const std::string& path) const;
  // The HTTPS roles' certificate as PEM text, for a client to trust; the same
  // for every stand-in of the process.
  std::string certificate_pem() const;

  // Run-time changes, the same as the control endpoint's. A streamer is
  // named by uid, sec_uid or room id; false when none matches.
  bool set_live(std::string_view streamer, bool live);
  bool set_user_count(std::string_view streamer, std::int64_t user_count);
  bool set_stream_fault(std::string_view streamer, StreamFaultSetting setting);
  bool set_stream_conditions(std::string_view streamer, StreamConditions conditions);
  // Any change /control/stream can make (faults, conditions, timestamp
  // jumps, size and codec switches); false with the reason in `error` when
  // the streamer is unknown, or not live for a timeline change.
  bool change_stream(std::string_view streamer, const StreamFaultChange& change,
                     std::string* error = nullptr);
  // The next `count` requests to webcast_api, share_api and web_api are
  // answered with `status` (412, or 429 with "Retry-After: 1").
  void refuse_api_requests(int status, int count);
  void set_malform(Endpoint endpoint, Malform malform);
  // The control endpoint's handler, callable directly (tests use it to check
  // that peers other than loopback are refused).
  ControlReply control(std::string_view remote_addr, std::string_view method, std::string_view path,
                       std::string_view body);

  // The update role. The offer is what the update check answers (a scenario's
  // "update" member at start); a fault changes one reply until set back to
  // kNone (or the control endpoint's reset). Like the other run-time
  // changes, they act on a running stand-in and are lost on a new start().
  void set_update_offer(UpdateOfferSetting offer);
  UpdateOfferSetting update_offer() const;
  void set_update_fault(UpdateEndpoint endpoint, UpdateFault fault);
  // The updateUrl the settings reply hands out:
  // "https://127.0.0.1:<update port>/update/check"; empty when not running.
  std::string update_check_url() const;
  // An installed handler answers the update role instead of the built-in
  // replies; an empty one removes it.
  void set_update_handler(RawHandler handler);

  Scenario scenario() const;  // as changed at run time

  // Streams. `key` is FULL_HD1, HD1, SD2, SD1 or fallback.
  std::string stream_url(std::string_view streamer, std::string_view key) const;
  // When the streamer's current broadcast started: its frame n is due
  // n * 40 ms later. Nothing when it never went live.
  std::optional<std::chrono::steady_clock::time_point> broadcast_start(
      std::string_view streamer) const;
  // Synthetic streams only ("media": "synthetic"): the generator settings,
  // and the bytes a full request yields, cut to whole tags of at most
  // `max_bytes` (see flv_stream_bytes / flv_stream_prefix). Nothing, or
  // empty, for a broadcast, whose bytes depend on when it is joined.
  std::optional<FlvStreamParams> stream_params(std::string_view streamer,
                                               std::string_view key) const;
  std::string expected_stream_bytes(std::string_view streamer, std::string_view key,
                                    std::size_t max_bytes) const;
  int active_streams() const;
  bool wait_for_active_streams(int count, std::chrono::milliseconds timeout) const;

  // Requests received by every role but control, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  bool wait_for_request(std::string_view path, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace livekeep::stand_in
