// The status API's checks of who asks, apart from the HTTP server so each
// rule can be tried on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service/status_server.h"

namespace livekeep::service_internal {

// Whether a Host header names the address the server listens on. Bound to
// one address, the header must name it (loopback also as "localhost");
// bound to every address, it must be an address literal or "localhost" with
// the right port. A domain name would mean DNS rebinding: a page of another
// site whose name now resolves here.
bool host_is_listening_address(std::string_view host_header, const ListenAddress& address,
                               int port);

// Whether an Origin header (absent is fine) is the site the request was sent
// to: "http://" + the Host header.
bool origin_is_same_site(std::string_view origin, std::string_view host_header);

// A request's Sec-Fetch-Site (absent is fine) that a cross-site page sends.
bool fetch_site_is_foreign(std::string_view sec_fetch_site);

// "application/json", with parameters or not.
bool is_json_content_type(std::string_view content_type);

// The key a request carries: "Authorization: Bearer KEY" or "X-Api-Key".
std::string key_of(std::string_view authorization, std::string_view x_api_key);

// Compares a given key with the configured one in time that does not depend
// on where they differ or how long the given one is.
bool api_key_matches(std::string_view given, std::string_view key);

// Failed key attempts per peer: after `allowed` failures the peer is refused
// for `lockout`, whatever it sends; a success forgets its failures. Bounded:
// the peers seen longest ago are forgotten first.
class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPeers = 4096;

  explicit FailedAttempts(int allowed = 5, std::chrono::seconds lockout = std::chrono::seconds(60))
      : allowed_(allowed), lockout_(lockout) {}

  // How long the peer is still refused; zero when it may try.
  std::chrono::seconds locked_for(const std::string& peer, Clock::time_point now);
  void failed(const std::string& peer, Clock::time_point now);
  void succeeded(const std::string& peer);

 private:
  struct Peer {
    int failures = 0;
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
  };

  const int allowed_;
  const std::chrono::seconds lockout_;
  std::mutex mutex_;
  std::map<std::string, Peer> peers_;
};

}  // namespace livekeep::service_internal
