/*
 * Tests the request checks in service_internal, each called directly with plain strings and times
 * so that no socket is opened. They cover parsing a listen address and matching Host and Origin
 * against the address actually bound. They also cover the Sec-Fetch-Site and Content-Type tests
 * and how an API key is taken from the headers and compared. Last comes the per-peer lockout after
 * failed attempts, which takes the current time as an argument so the test can step the clock by
 * hand.
 */
#include "service/internal/request_guard.h"

#include <gtest/gtest.h>

namespace livekeep::service_internal {
namespace {

using namespace std::chrono_literals;

// Builds a ListenAddress with only host and port set, for cases that need one without parsing
// text.
ListenAddress at(std::string host, int port) {
  ListenAddress address;
  address.host = std::move(host);
  address.port = port;
  return address;
}

// Only numeric addresses are accepted, with localhost the one name allowed, mapped to 127.0.0.1.
// IPv6 needs brackets, since ::1:8080 cannot be split from its port. Port 0 parses, while 65536
// and trailing letters fail.
TEST(ListenAddress, ParsesAddressesAndRefusesNames) {
  const struct {
    const char* text;
    bool ok;
    const char* host = "";
    int port = 0;
    bool loopback = false;
    bool any = false;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true, false},
      {"localhost:8080", true, "127.0.0.1", 8080, true, false},
      {"127.0.0.2:1", true, "127.0.0.2", 1, true, false},
      {"0.0.0.0:80", true, "0.0.0.0", 80, false, true},
      {"192.168.1.5:8080", true, "192.168.1.5", 8080, false, false},
      {"[::1]:8080", true, "::1", 8080, true, false},
      {"[::]:8080", true, "::", 8080, false, true},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true, false},
      {"example.com:8080", false, "", 0, false, false},
      {"8080", false, "", 0, false, false},
      {"127.0.0.1:", false, "", 0, false, false},
      {"127.0.0.1:65536", false, "", 0, false, false},
      {"127.0.0.1:80a", false, "", 0, false, false},
      {"::1:8080", false, "", 0, false, false},
      {"[nonsense]:80", false, "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto address = parse_listen_address(c.text, &error);
    ASSERT_EQ(address.has_value(), c.ok) << error;
    if (!c.ok) {
      // Every refusal must explain itself in error.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->loopback(), c.loopback);
    EXPECT_EQ(address->any(), c.any);
  }
  // text() puts an IPv6 host back in brackets so its port stays separable.
  EXPECT_EQ(at("::1", 8080).text(), "[::1]:8080");
  EXPECT_EQ(at("127.0.0.1", 8080).text(), "127.0.0.1:8080");
}

// A page of another site whose name was made to resolve to this machine
// (DNS rebinding) sends its own name as Host: refused. An address literal
// cannot be rebound.
TEST(RequestGuard, HostMustNameTheListeningAddress) {
  // Host is compared ignoring case, and a missing port means 80. An address bound to every
  // interface accepts any address literal but never a name. Literals are compared as addresses, so
  // the long form of ::1 matches.
  const struct {
    const char* name;
    ListenAddress bound;
    int port;
    const char* host;
    bool allowed;
  } cases[] = {
      {"loopback by address", at("127.0.0.1", 8080), 8080, "127.0.0.1:8080", true},
      {"loopback as localhost", at("127.0.0.1", 8080), 8080, "localhost:8080", true},
      {"letter case", at("127.0.0.1", 8080), 8080, "LocalHost:8080", true},
      {"a rebound name", at("127.0.0.1", 8080), 8080, "attacker.example:8080", false},
      {"a name ending like localhost", at("127.0.0.1", 8080), 8080, "evil.localhost:8080", false},
      {"another port", at("127.0.0.1", 8080), 8080, "127.0.0.1:9090", false},
      {"no port means 80", at("127.0.0.1", 8080), 8080, "127.0.0.1", false},
      {"no port on port 80", at("127.0.0.1", 80), 80, "127.0.0.1", true},
      {"another loopback address", at("127.0.0.1", 8080), 8080, "127.0.0.2:8080", false},
      {"empty", at("127.0.0.1", 8080), 8080, "", false},
      {"garbage port", at("127.0.0.1", 8080), 8080, "127.0.0.1:80x", false},
      {"every address, asked by loopback", at("0.0.0.0", 8080), 8080, "127.0.0.1:8080", true},
      {"every address, asked by a LAN address", at("0.0.0.0", 8080), 8080, "192.168.1.5:8080",
       true},
      {"every address, asked by name", at("0.0.0.0", 8080), 8080, "nas.example:8080", false},
      {"one LAN address", at("192.168.1.5", 8080), 8080, "192.168.1.5:8080", true},
      {"one LAN address, localhost", at("192.168.1.5", 8080), 8080, "localhost:8080", false},
      {"IPv6 loopback", at("::1", 8080), 8080, "[::1]:8080", true},
      {"IPv6 spelled longer", at("::1", 8080), 8080, "[0:0:0:0:0:0:0:1]:8080", true},
      {"IPv6 unbracketed", at("::1", 8080), 8080, "::1:8080", false},
      {"IPv6 bound, IPv4 asked", at("::1", 8080), 8080, "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_is_listening_address(c.host, c.bound, c.port), c.allowed);
  }
}

TEST(RequestGuard, OriginMustBeTheSiteAskedAndCrossSiteFetchesAreForeign) {
  const struct {
    const char* origin;
    const char* host;
    bool allowed;
  } origins[] = {
      {"", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"http://attacker.example", "127.0.0.1:8080", false},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
  };
  for (const auto& c : origins)
    EXPECT_EQ(origin_is_same_site(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
  // same-site counts as foreign too, so only same-origin, none or no header at all pass.
  for (const char* foreign : {"cross-site", "same-site", "Cross-Site"})
    EXPECT_TRUE(fetch_site_is_foreign(foreign)) << foreign;
  for (const char* fine : {"", "same-origin", "none"})
    EXPECT_FALSE(fetch_site_is_foreign(fine)) << fine;
  for (const char* json :
       {"application/json", "application/json; charset=utf-8", "Application/JSON"})
    EXPECT_TRUE(is_json_content_type(json)) << json;
  // application/jsonp fails: the media type must be exactly application/json, with or without
  // parameters after a semicolon.
  for (const char* other : {"", "text/plain", "application/x-www-form-urlencoded",
                            "multipart/form-data; boundary=x", "application/jsonp"})
    EXPECT_FALSE(is_json_content_type(other)) << other;
}

TEST(RequestGuard, TheKeyComesFromEitherHeaderAndMustMatchExactly) {
  // key_of prefers a Bearer value from the first header, matching the scheme in any case and
  // trimming spaces. Any other scheme or no first header falls back to the second header, also
  // trimmed.
  EXPECT_EQ(key_of("Bearer abc", ""), "abc");
  EXPECT_EQ(key_of("bearer  abc ", ""), "abc");
  EXPECT_EQ(key_of("", " abc"), "abc");
  EXPECT_EQ(key_of("Basic abc", "xyz"), "xyz");
  EXPECT_EQ(key_of("", ""), "");

  // The comparison is exact, with no trimming or case folding, unlike key_of.
  EXPECT_TRUE(api_key_matches("correct horse", "correct horse"));
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse", "x"})
    EXPECT_FALSE(api_key_matches(wrong, "correct horse")) << wrong;
  EXPECT_FALSE(api_key_matches("", "")) << "an empty key is no key";
}

TEST(RequestGuard, FailedAttemptsLockAPeerOutForAWhile) {
  // Limit 3, lockout 60s. Worked through: two failures at t0 leave 0s, the third locks for 60s,
  // and at t0 + 59s 1s remains.
  FailedAttempts attempts(3, 60s);
  const auto t0 = FailedAttempts::Clock::now();
  for (int i = 0; i < 2; ++i) attempts.failed("10.0.0.1", t0);
  EXPECT_EQ(attempts.locked_for("10.0.0.1", t0), 0s);
  attempts.failed("10.0.0.1", t0);
  EXPECT_EQ(attempts.locked_for("10.0.0.1", t0), 60s);
  EXPECT_EQ(attempts.locked_for("10.0.0.1", t0 + 59s), 1s);
  EXPECT_EQ(attempts.locked_for("10.0.0.2", t0), 0s) << "per peer";
  // Once the lockout has passed the count starts again.
  EXPECT_EQ(attempts.locked_for("10.0.0.1", t0 + 61s), 0s);
  // A single failure after the lockout does not lock again, so the count restarted at zero.
  attempts.failed("10.0.0.1", t0 + 61s);
  EXPECT_EQ(attempts.locked_for("10.0.0.1", t0 + 61s), 0s);
  // A success forgets the failures.
  attempts.failed("10.0.0.2", t0);
  attempts.failed("10.0.0.2", t0);
  attempts.succeeded("10.0.0.2");
  attempts.failed("10.0.0.2", t0);
  // Two failures, a success, then one more failure leave a count of 1 of 3, so nothing is locked.
  EXPECT_EQ(attempts.locked_for("10.0.0.2", t0), 0s);
}

TEST(RequestGuard, FailedAttemptsForgetTheOldestPeersFirst) {
  // With a limit of 1, each failure locks its peer at once. Adding kMaxPeers new peers after first
  // pushes first out, so its lock is forgotten while peer-0, the oldest new one, is still kept.
  FailedAttempts attempts(1, 60s);
  const auto t0 = FailedAttempts::Clock::now();
  attempts.failed("first", t0);
  for (std::size_t i = 0; i < FailedAttempts::kMaxPeers; ++i)
    attempts.failed("peer-" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(attempts.locked_for("first", t0 + 2s), 0s);
  EXPECT_GT(attempts.locked_for("peer-0", t0 + 2s), 0s);
}

}  // namespace
}  // namespace livekeep::service_internal
