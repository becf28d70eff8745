/*
 * Decides whether a request to the status API may go on: whether its Host header names the
 * listening address and port, whether Origin or Sec-Fetch-Site point to another site, whether the
 * body is JSON, and which key it carries and whether that key matches. split_host parses Host
 * values, and addresses are compared as inet_pton bytes, so two spellings of one address agree.
 * FailedAttempts keeps per-peer failure counts and lockouts behind one mutex.
 */
#include "service/internal/request_guard.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace livekeep::service_internal {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct HostAndPort {
  std::string host;  // lower case, IPv6 without brackets
  bool bracketed = false;
  std::optional<int> port;
};

std::optional<int> port_number(std::string_view digits) {
  // At most five digits keeps the running value below 100000, so it cannot overflow int; 0 and
  // values above 65535, such as 65536, are refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// "Example.COM:8080" gives host example.com and port 8080, and "[::1]" gives host ::1, bracketed,
// with no port. Refused: an unclosed bracket, a second colon outside brackets, text after ] that
// is not :port, an empty port as in "host:", and an empty host as in ":80".
std::optional<HostAndPort> split_host(std::string_view header) {
  header = trim(header);
  if (header.empty()) return std::nullopt;
  HostAndPort out;
  std::string_view rest;
  if (header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(header.substr(1, close - 1));
    out.bracketed = true;
    rest = header.substr(close + 1);
  } else {
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos && header.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;  // IPv6 must be bracketed
    out.host = lower(header.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : header.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = port_number(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The address's bytes, for comparing two spellings of one address.
std::optional<std::array<unsigned char, 16>> address_bytes(const std::string& text, bool v6) {
  std::array<unsigned char, 16> bytes{};
  // inet_pton fills 4 bytes for IPv4 and 16 for IPv6, and the rest stay zero, so ::1 and
  // 0:0:0:0:0:0:0:1 yield equal arrays.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool is_ipv6(const std::string& text) {
  return text.find(':') != std::string::npos;
}

bool same_address(const HostAndPort& named, const std::string& bound) {
  const bool v6 = is_ipv6(bound);
  if (v6 != named.bracketed) return false;
  const auto a = address_bytes(named.host, v6);
  const auto b = address_bytes(bound, v6);
  return a && b && *a == *b;
}

bool is_address_literal(const HostAndPort& named) {
  return address_bytes(named.host, named.bracketed).has_value();
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

// A header without a port counts as port 80. localhost passes only if loopback() or any() holds.
// When any() holds, every IP literal passes but no other name. Otherwise the host must be the
// bound address, as with [::1]:8080 against ::1 on 8080.
bool host_is_listening_address(std::string_view host_header, const ListenAddress& address,
                               int port) {
  const auto named = split_host(host_header);
  if (!named || named->port.value_or(80) != port) return false;
  if (named->host == "localhost") return address.loopback() || address.any();
  if (address.any()) return is_address_literal(*named);
  return same_address(*named, address.host);
}

bool origin_is_same_site(std::string_view origin, std::string_view host_header) {
  origin = trim(origin);
  if (origin.empty()) return true;
  return lower(origin) == "http://" + lower(trim(host_header));
}

bool fetch_site_is_foreign(std::string_view sec_fetch_site) {
  const std::string site = lower(trim(sec_fetch_site));
  return site == "cross-site" || site == "same-site";
}

bool is_json_content_type(std::string_view content_type) {
  const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
  return type == "application/json";
}

// A Bearer token, with the scheme matched in any case, wins over X-Api-Key. A bare "Bearer " or
// any other scheme falls back to X-Api-Key.
std::string key_of(std::string_view authorization, std::string_view x_api_key) {
  authorization = trim(authorization);
  if (authorization.size() > 7 && lower(authorization.substr(0, 7)) == "bearer ")
    return std::string(trim(authorization.substr(7)));
  return std::string(trim(x_api_key));
}

bool api_key_matches(std::string_view given, std::string_view key) {
  // Digests of equal length compared in full: the time says nothing about
  // the key's length or where a guess goes wrong.
  const auto a = sha256(given);
  const auto b = sha256(key);
  const bool same = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  // An empty configured key never matches, not even an empty given key whose digest is equal.
  return same && !key.empty();
}

// Rounds up, so 1.2 s left reports 2 s.
std::chrono::seconds FailedAttempts::locked_for(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.locked_until <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
}

void FailedAttempts::failed(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A full table makes room for a new peer by dropping the one with the oldest last_seen.
  if (peers_.size() >= kMaxPeers && !peers_.contains(peer)) {
    const auto oldest = std::min_element(peers_.begin(), peers_.end(), [](auto& a, auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    peers_.erase(oldest);
  }
  Peer& p = peers_[peer];
  // A lockout that has passed starts the count again.
  if (p.locked_until != Clock::time_point{} && p.locked_until <= now) p = {};
  p.last_seen = now;
  // Failures while locked push locked_until forward again, because the count already reaches
  // allowed_.
  if (++p.failures >= allowed_) p.locked_until = now + lockout_;
}

void FailedAttempts::succeeded(const std::string& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

}  // namespace livekeep::service_internal
