/*
 * Exercises HttpClient end to end against local test servers: ReplyServer answers with one canned
 * reply and keeps the last raw request, HttpTestServer serves chunked, redirecting and
 * cookie-setting routes through httplib, and RawSocketServer scripts resets, stalls, trickles and
 * oversized bodies. Every test follows the same call order: open, then any header setters, then
 * send, then reads of status, headers, body or cookies. Send with no open request fails. Cookies
 * are covered in three modes chosen by set_cookie_mode: the default automatic session cookies,
 * mode 1 with the client's own text jar and hand-followed redirects, and mode 2 with the
 * process-wide store in http_internal, which tests clear before and after use.
 */
#include "http/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

#include "http/http_test_util.h"
#include "http/internal/cookie_store.h"
#include "http/internal/curl_util.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::header_of;
using test::http_reply;
using test::ReplyServer;
using test::request_body;
using test::request_line;
using Clock = std::chrono::steady_clock;

// Escapes every byte that isn't an ASCII letter or digit as %XX with uppercase hex, so a cookie
// text such as "a=1; Path=/" can ride in one query parameter: '=' becomes %3D and the space %20.
// JarTakesResponseCookies uses it to build its /set?c=... URLs.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: the byte 0x3B gives '3' and then 'B'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// --- User-Agent pool --------------------------------------------------------------

TEST(UserAgents, PoolHoldsTheTenBrowserTextsInOrder) {
  // The pool is fixed. It holds ten entries, the first and last are checked word for word, each
  // starts with the same prefix, and none holds a carriage return that could split a header line.
  const auto& agents = user_agents();
  ASSERT_EQ(agents.size(), 10u);
  EXPECT_EQ(agents[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/103.0.0.0 Safari/537.36");
  EXPECT_EQ(agents[9],
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/15.4 Safari/605.1.15");
  for (const std::string& agent : agents) {
    EXPECT_TRUE(agent.starts_with("Mozilla/5.0 (")) << agent;
    EXPECT_EQ(agent.find('\r'), std::string::npos);
  }
  // A set drops duplicates, so a size of ten proves that all entries differ.
  EXPECT_EQ(std::set<std::string>(agents.begin(), agents.end()).size(), 10u);
}

// Four threads draw 2000 agents in all. The test passes only when every pool entry has shown up,
// so concurrent calls of pick_user_agent must still spread over the whole pool.
TEST(UserAgents, PickReachesEveryEntryFromConcurrentThreads) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string agent = pick_user_agent();
        // The threads share seen, so each insert takes the mutex. pick_user_agent is called
        // outside the lock, so the calls themselves can overlap.
        std::lock_guard lock(mutex);
        seen.insert(agent);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen, std::set<std::string>(user_agents().begin(), user_agents().end()));
}

// --- open: URL normalisation and methods -------------------------------------------

TEST(HttpClientOpen, NormalisesUrlAndMethod) {
  // Every request gets the same 200 reply, and last_request exposes what the client put on the
  // wire for each case.
  ReplyServer server(http_reply(200, "ok"));
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method;
    std::string url;
    std::string expected_line;
    std::string expected_url;
  };
  const Case cases[] = {
      {"", hostport + "/path?q=1", "GET /path?q=1 HTTP/1.1", "http://" + hostport + "/path?q=1"},
      {"GET", "http://" + hostport, "GET / HTTP/1.1", "http://" + hostport},
      {"GET", "http://" + hostport + "?x=1", "GET / HTTP/1.1", "http://" + hostport + "?x=1"},
      {"post", "HTTP://" + hostport + "/form", "POST /form HTTP/1.1",
       "HTTP://" + hostport + "/form"},
      {"delete", "http://" + hostport + "/a#frag", "DELETE /a HTTP/1.1",
       "http://" + hostport + "/a#frag"},
  };
  for (const Case& c : cases) {
    // Each case gets a new client, so nothing from one case carries into the next.
    HttpClient client;
    ASSERT_TRUE(client.open(c.method, c.url)) << c.url;
    EXPECT_EQ(client.url(), c.expected_url);
    ASSERT_TRUE(client.send()) << c.url;
    EXPECT_EQ(request_line(server.last_request()), c.expected_line) << c.url;
    EXPECT_EQ(client.status_code(), 200);
    EXPECT_EQ(client.response_text(), "ok");
  }
}

// An explicit method sets or clears is_post, and an empty one leaves it as it was. No send
// follows, so the address is only parsed.
TEST(HttpClientOpen, KeepsIsPostOnlyForExplicitMethods) {
  HttpClient client;
  ASSERT_TRUE(client.open("post", "http://127.0.0.1:9/"));
  EXPECT_TRUE(client.is_post());
  ASSERT_TRUE(client.open("", "http://127.0.0.1:9/"));
  EXPECT_TRUE(client.is_post()) << "an omitted method leaves is_post alone";
  ASSERT_TRUE(client.open("GET", "http://127.0.0.1:9/"));
  EXPECT_FALSE(client.is_post());
}

TEST(HttpClientOpen, SplitsHostPortAndScheme) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    int scheme;
  };
  // scheme() is 2 for https and 1 for http. The scheme is matched without case and taken as http
  // when absent. The port defaults to 443 or 80 unless the URL gives one.
  const Case cases[] = {
      {"https://example.invalid/x", "example.invalid", 443, 2},
      {"HTTPS://example.invalid:8443/x", "example.invalid", 8443, 2},
      {"example.invalid/x", "example.invalid", 80, 1},
      {"a.b", "a.b", 80, 1},
  };
  for (const Case& c : cases) {
    HttpClient client;
    ASSERT_TRUE(client.open("GET", c.url)) << c.url;
    EXPECT_EQ(client.host(), c.host) << c.url;
    EXPECT_EQ(client.port(), c.port) << c.url;
    EXPECT_EQ(client.scheme(), c.scheme) << c.url;
  }
}

TEST(HttpClientOpen, RejectsUnsplittableUrlsAndBadMethods) {
  HttpClient client;
  // open fails on an unclosed IPv6 bracket, on a port above 65535, on a method containing a space,
  // and on a method carrying CR LF that would add a header line of its own.
  EXPECT_FALSE(client.open("GET", "http://[::1/x"));
  EXPECT_FALSE(client.open("GET", "http://host:99999999/"));
  EXPECT_FALSE(client.open("GET X", "http://127.0.0.1:9/"));
  EXPECT_FALSE(client.open("GET\r\nX: y", "http://127.0.0.1:9/"));
  // After the failed opens there is no request, so send fails and the body stays empty.
  EXPECT_FALSE(client.send()) << "no request is open";
  EXPECT_EQ(client.response_text(), "");
}

// --- send: headers and bodies ------------------------------------------------------

TEST(HttpClientSend, AddsDefaultHeadersOnlyWhenAbsent) {
  // Three clients are used here. The first sets Accept and User-Agent itself and gets only the
  // missing defaults added. The second POSTs and gets the form content type and
  // kDefaultClientAgent. The third turns defaults off.
  ReplyServer server(http_reply(200, "ok"));
  {
    HttpClient client;
    ASSERT_TRUE(client.open("GET", server.url("/")));
    ASSERT_TRUE(client.set_accept("text/html"));
    ASSERT_TRUE(client.set_user_agent(user_agents()[3]));
    ASSERT_TRUE(client.send());
    const std::string request = server.last_request();
    EXPECT_EQ(header_of(request, "Accept"), "text/html");
    EXPECT_EQ(header_of(request, "Accept-Language"), "zh-cn");
    EXPECT_EQ(header_of(request, "Cache-Control"), "no-cache");
    // A GET without a body gets no Content-Type; header_of reports "<absent>" for a header the
    // request lacks.
    EXPECT_EQ(header_of(request, "Content-Type"), "<absent>");
    EXPECT_EQ(header_of(request, "User-Agent"), user_agents()[3]);
  }
  {
    HttpClient client;
    ASSERT_TRUE(client.open("POST", server.url("/form")));
    // GBK bytes travel unchanged: 中文 in GBK.
    const std::string body = "name=\xD6\xD0\xCE\xC4&x=1";
    // The body bytes go out as given, with no re-encoding.
    ASSERT_TRUE(client.send(body));
    const std::string request = server.last_request();
    EXPECT_EQ(header_of(request, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header_of(request, "User-Agent"), std::string(kDefaultClientAgent));
    // No Expect header is sent, so the client doesn't wait for a 100-continue before sending the
    // body.
    EXPECT_EQ(header_of(request, "Expect"), "<absent>");
    EXPECT_EQ(request_body(request), body);
  }
  {
    HttpClient client;
    // With defaults off, Accept and Cache-Control are left out entirely rather than filled in.
    client.set_use_default_headers(false);
    ASSERT_TRUE(client.open("GET", server.url("/")));
    ASSERT_TRUE(client.send());
    const std::string request = server.last_request();
    EXPECT_EQ(header_of(request, "Accept"), "<absent>");
    EXPECT_EQ(header_of(request, "Cache-Control"), "<absent>");
  }
}

// Header names match without case. set_header replaces an existing header by default,
// kHeaderAddIfNew refuses an existing name and returns false, and an empty name fails.
TEST(HttpClientSend, HeaderModifiersAddReplaceAndRemove) {
  ReplyServer server(http_reply(200, "ok"));
  HttpClient client;
  ASSERT_TRUE(client.open("GET", server.url("/")));
  EXPECT_TRUE(client.set_header("X-One", "1"));
  EXPECT_FALSE(client.set_header("X-One", "2", kHeaderAddIfNew)) << "already there";
  EXPECT_TRUE(client.set_header("X-Two", "a"));
  EXPECT_TRUE(client.set_header("x-two", "b")) << "replaces, ignoring case";
  EXPECT_TRUE(client.set_header("X-Gone", "1"));
  EXPECT_TRUE(client.remove_header("X-Gone"));
  EXPECT_TRUE(client.set_ajax_header());
  // With no argument set_referer uses the request's own URL, as the check against server.url("/")
  // shows.
  EXPECT_TRUE(client.set_referer());
  // set_client_ip writes the same address into four headers, and each one is checked below.
  EXPECT_TRUE(client.set_client_ip("10.1.2.3"));
  EXPECT_FALSE(client.set_header("", "x"));
  ASSERT_TRUE(client.send());
  const std::string request = server.last_request();
  EXPECT_EQ(header_of(request, "X-One"), "1");
  EXPECT_EQ(header_of(request, "X-Two"), "b");
  EXPECT_EQ(header_of(request, "X-Gone"), "<absent>");
  EXPECT_EQ(header_of(request, "x-requested-with"), "XMLHttpRequest");
  EXPECT_EQ(header_of(request, "Referer"), server.url("/"));
  for (const char* name : {"X-Forwarded-For", "CLIENT_IP", "VIA", "REMOTE_ADDR"}) {
    EXPECT_EQ(header_of(request, name), "10.1.2.3") << name;
  }
}

TEST(HttpClientSend, HeadersWithoutRequestFail) {
  // Header setters need an open request, so on a fresh client each one returns false.
  HttpClient client;
  EXPECT_FALSE(client.set_header("X", "1"));
  EXPECT_FALSE(client.set_user_agent());
  EXPECT_FALSE(client.remove_header("X"));
}

// --- response body -----------------------------------------------------------------

class HttpClientServer : public ::testing::Test {
 protected:
  // Routes are registered before start, and each one models a server behaviour that the tests
  // below rely on.
  void SetUp() override {
    auto& r = server_.routes();
    r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // Each call writes one 4096-byte piece until offset reaches kBigBody. The last piece
            // can run past kBigBody, so the body is rounded up to a whole number of pieces.
            if (offset >= kBigBody) {
              sink.done();
              return true;
            }
            // The letter cycles a..z by piece index, so piece 26 is 'a' again and piece 27 is 'b'.
            const std::string piece(4096, char('a' + offset / 4096 % 26));
            return sink.write(piece.data(), piece.size());
          });
    });
    r.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    r.Get("/chinese", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xE5\xBD\x95\xE5\x88\xB6\xE4\xB8\xAD ok", "application/json");  // 录制中 ok
    });
    r.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/final");
      res.set_content("moved", "text/plain");
    });
    r.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("final cookie=" + req.get_header_value("Cookie"), "text/plain");
    });
    r.Get("/location", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    r.Get("/dir/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      // The relative Location has to be resolved against /dir/. The Content-Location header has no
      // part in that resolution.
      res.set_header("Location", "other.html");
      res.set_header("Content-Location", "/not-this");
    });
    r.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
      // Each c parameter becomes its own Set-Cookie header, so one request can set several
      // cookies.
      for (const auto& [key, value] : req.params) {
        if (key == "c") res.headers.emplace("Set-Cookie", value);
      }
      res.set_content("set", "text/plain");
    });
    r.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Set-Cookie", "hop=1; Path=/");
      res.set_header("Location", "/final");
    });
    // Each hit redirects to the next number, so the chain never ends by itself. loop_hits_ is
    // bumped on the server thread, which is why it is atomic.
    r.Get(R"(/loop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++loop_hits_;
      res.status = 302;
      res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    r.Get("/echo-cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }

  // This is 307323 bytes, which arrive as 76 pieces of 4096, or 311296 bytes.
  static constexpr size_t kBigBody = 300 * 1024 + 123;
  test::HttpTestServer server_;
  std::atomic<int> loop_hits_{0};
};

TEST_F(HttpClientServer, ReadsBodiesWithAndWithoutLength) {
  HttpClient client;
  ASSERT_TRUE(client.open("GET", server_.url("/chunked")));
  ASSERT_TRUE(client.send());
  // content_length is -1 when the reply announces no length, as with chunked transfer.
  EXPECT_EQ(client.content_length(), -1);
  const ByteString body = client.response_bytes();
  // (307323 + 4095) / 4096 * 4096 = 311296.
  ASSERT_EQ(body.size(), (kBigBody + 4095) / 4096 * 4096);
  EXPECT_EQ(body[0], 'a');
  // Offset 4096*27 starts piece 27, whose letter is 'b' because 27 % 26 = 1.
  EXPECT_EQ(body[4096 * 27], 'b');
  EXPECT_EQ(client.response_bytes(), body) << "the body is read once and kept";
  // The buffer grew in steps of 10240 past what was needed.
  EXPECT_GE(client.body_capacity(), body.size());
  EXPECT_LE(client.body_capacity(), body.size() + 10240);

  // The same client is reused; the new open starts a fresh request and the earlier body doesn't
  // carry over.
  ASSERT_TRUE(client.open("GET", server_.url("/empty")));
  ASSERT_TRUE(client.send());
  // An announced length of zero gives 0, which is distinct from the -1 for an unannounced length.
  EXPECT_EQ(client.content_length(), 0);
  EXPECT_EQ(client.response_bytes(), "");
  EXPECT_EQ(client.status_code(), 200);
  EXPECT_EQ(client.status_text(), "OK");
}

TEST_F(HttpClientServer, DecodesUtf8BodyIntoGbk) {
  HttpClient client;
  ASSERT_TRUE(client.open("GET", server_.url("/chinese")));
  ASSERT_TRUE(client.send());
  // response_text converts the UTF-8 body to GBK, while response_text_raw returns the bytes
  // unchanged.
  EXPECT_EQ(client.response_text(), utf8_to_gbk("录制中 ok"));
  EXPECT_EQ(client.response_text_raw(), "录制中 ok");
  EXPECT_EQ(client.response_header("Content-Type"), "application/json");
  // A missing header reads as empty text rather than failing.
  EXPECT_EQ(client.response_header("Missing"), "");
  // The header text starts with the status line and keeps its CR LF endings.
  EXPECT_TRUE(client.response_headers_text().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpClientServer, FollowsRedirectsUnlessDisabled) {
  {
    HttpClient client;
    ASSERT_TRUE(client.open("GET", server_.url("/redirect")));
    // By default the 302 is followed, so the status and body come from /final.
    ASSERT_TRUE(client.send());
    EXPECT_EQ(client.status_code(), 200);
    EXPECT_TRUE(client.response_text().starts_with("final")) << client.response_text();
  }
  {
    HttpClient client;
    client.set_follow_redirects(false);
    ASSERT_TRUE(client.open("GET", server_.url("/redirect")));
    ASSERT_TRUE(client.send());
    EXPECT_EQ(client.status_code(), 302);
    // redirect_location() gives Location exactly as sent, and with argument 1 it is made absolute
    // against the request URL.
    EXPECT_EQ(client.redirect_location(), "/final");
    EXPECT_EQ(client.redirect_location(1), server_.url("/final"));
    EXPECT_EQ(client.response_text(), "moved");
  }
}

TEST_F(HttpClientServer, MakesRedirectLocationsAbsolute) {
  struct Case {
    std::string path;
    std::string raw;
    std::string absolute;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  // A path-absolute target joins the base, and absolute URLs pass through with their case kept. A
  // scheme-relative target gets http:, and a relative file name resolves against the request's
  // folder. A reply without Location gives empty text both ways.
  const Case cases[] = {
      {"/location?to=/abs", "/abs", base + "/abs"},
      {"/location?to=https://elsewhere.invalid/x", "https://elsewhere.invalid/x",
       "https://elsewhere.invalid/x"},
      {"/location?to=HTTP://Up.invalid/", "HTTP://Up.invalid/", "HTTP://Up.invalid/"},
      {"/location?to=//cdn.invalid/y", "//cdn.invalid/y", "http://cdn.invalid/y"},
      {"/dir/page.html", "other.html", base + "/dir/other.html"},
      {"/final", "", ""},
  };
  for (const Case& c : cases) {
    HttpClient client;
    client.set_follow_redirects(false);
    ASSERT_TRUE(client.open("GET", server_.url(c.path)));
    ASSERT_TRUE(client.send());
    EXPECT_EQ(client.redirect_location(), c.raw) << c.path;
    EXPECT_EQ(client.redirect_location(1), c.absolute) << c.path;
  }
}

TEST_F(HttpClientServer, AutomaticCookiesUnlessTheCallerSetsThem) {
  HttpClient client;
  // The query carries "s=1; Path=/" percent-encoded, so /set answers with that Set-Cookie.
  ASSERT_TRUE(client.open("GET", server_.url("/set?c=s%3D1%3B%20Path%3D%2F")));
  ASSERT_TRUE(client.send());
  ASSERT_TRUE(client.open("GET", server_.url("/echo-cookie")));
  ASSERT_TRUE(client.send());
  // The cookie from the earlier reply is sent automatically on the next request from the same
  // client.
  EXPECT_EQ(client.response_text(), "s=1");

  ASSERT_TRUE(client.open("GET", server_.url("/echo-cookie")));
  // set_request_cookies applies to this request only, and the next request sends the session's
  // cookie again.
  ASSERT_TRUE(client.set_request_cookies("mine=2"));
  ASSERT_TRUE(client.send());
  EXPECT_EQ(client.response_text(), "mine=2") << "own cookies replace the automatic ones";

  ASSERT_TRUE(client.open("GET", server_.url("/echo-cookie")));
  ASSERT_TRUE(client.send());
  EXPECT_EQ(client.response_text(), "s=1") << "the session's cookies survive";
}

TEST_F(HttpClientServer, JarModeFollowsRedirectsByHandWithCookiesOfEveryHop) {
  HttpClient client;
  // With no argument, set_cookie_mode selects mode 1 and returns it.
  EXPECT_EQ(client.set_cookie_mode(), 1);
  // The jar is seeded before any request is made.
  client.merge_cookies("pre=0");
  ASSERT_TRUE(client.open("GET", server_.url("/hop")));
  ASSERT_TRUE(client.send());
  EXPECT_EQ(client.status_code(), 200);
  // The client follows the redirect itself. The Set-Cookie from /hop enters the jar before the
  // next hop, so /final receives both pre and hop.
  EXPECT_EQ(client.response_text(), "final cookie=pre=0; hop=1");
  // Jar text starts with "; " and ends every cookie with "; ".
  EXPECT_EQ(client.cookie_jar(), "; pre=0; hop=1; ");
  // Hops the client follows by hand don't add to redirect_count.
  EXPECT_EQ(client.redirect_count(), 0);
}

TEST_F(HttpClientServer, ManualRedirectChainStopsAfterTwentyHops) {
  HttpClient client;
  client.set_cookie_mode(1);
  ASSERT_TRUE(client.open("GET", server_.url("/loop/0")));
  ASSERT_TRUE(client.send());
  EXPECT_EQ(client.status_code(), 302) << "the last redirect stays the response";
  EXPECT_EQ(client.redirect_count(), 0);
  // Twenty hand-followed hops after the first request make 21 server hits. The redirect in the
  // 21st reply, to /loop/21, is not followed and stays the response.
  EXPECT_EQ(loop_hits_.load(), 21);
  EXPECT_EQ(client.redirect_location(), "/loop/21");
}

TEST_F(HttpClientServer, ManualRedirectNeverLeavesHttp) {
  // Locations with non-HTTP schemes, tried in modes 0 and 1, must never be fetched: the body has
  // no file content and the status isn't 200. The result of send isn't checked because it may
  // fail.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    for (int mode : {0, 1}) {
      HttpClient client;
      client.set_cookie_mode(mode);
      ASSERT_TRUE(client.open("GET", server_.url("/location?to=") + target));
      client.send();
      EXPECT_EQ(client.response_text().find("root:"), std::string::npos) << target;
      EXPECT_NE(client.status_code(), 200) << target << " mode " << mode;
    }
  }
}

// --- cookie jar ----------------------------------------------------------------------

TEST_F(HttpClientServer, JarTakesResponseCookies) {
  struct Case {
    std::string jar;
    std::vector<std::string> set_cookies;
    int keep_existing;
    std::string expected;
  };
  // A new cookie is appended. A value of "deleted" in any letter case removes the cookie unless
  // keep_existing is 1, and an empty value replaces the old one only when keep_existing is 0. A
  // deleted cookie that isn't in the jar adds nothing. Names match whole, so b leaves ab alone. A
  // cookie without '=' is ignored, and attributes after ';' never enter the jar.
  const Case cases[] = {
      {"; ", {"a=1; Path=/"}, 0, "; a=1; "},
      {"; a=1; ", {"a=deleted; Path=/"}, 0, "; "},
      {"; a=1; ", {"a=deleted; Path=/"}, 1, "; a=1; "},
      {"; a=1; ", {"a=; Path=/"}, 1, "; a=1; "},
      {"; a=1; ", {"a=; Path=/"}, 0, "; a=; "},
      {"; ", {"gone=DELETED"}, 0, "; "},
      {"; a=1; b=2; ", {"b=3", "c=4; HttpOnly"}, 0, "; a=1; b=3; c=4; "},
      {"; a=1; b=2; ", {"a=Deleted; Max-Age=0"}, 0, "; b=2; "},
      {"; ab=1; ", {"b=2"}, 0, "; ab=1; b=2; "},
      {"; ", {"novalue; Path=/"}, 0, "; "},
  };
  for (const Case& c : cases) {
    HttpClient client;
    client.set_cookie_mode(1);
    client.cookie_jar_text(c.jar);
    std::string path = "/set?";
    for (const std::string& cookie : c.set_cookies) {
      path += "c=" + percent_encode(cookie) + "&";
    }
    ASSERT_TRUE(client.open("GET", server_.url(path)));
    // The first argument is the empty body and the second is keep_existing for this send.
    ASSERT_TRUE(client.send({}, c.keep_existing));
    EXPECT_EQ(client.cookie_jar(), c.expected) << c.jar << " keep " << c.keep_existing;
    // cookie_jar_length counts the bytes of the framed jar text.
    EXPECT_EQ(client.cookie_jar_length(), static_cast<int>(c.expected.size()));
  }
}

TEST(HttpClientJar, EditsTheJarText) {
  HttpClient client;
  // A new jar holds only the framing "; ", and cookie_jar_text shows it without framing, which is
  // empty.
  EXPECT_EQ(client.cookie_jar(), "; ");
  EXPECT_EQ(client.cookie_jar_text(), "");
  EXPECT_EQ(client.cookie_jar_text("a=1"), "a=1");
  EXPECT_EQ(client.cookie_jar(), "; a=1; ");
  // Text that already has framing or a trailing ';' still yields one normalised jar.
  client.cookie_jar_text("; a=1; b=2;");
  EXPECT_EQ(client.cookie_jar(), "; a=1; b=2; ");
  EXPECT_EQ(client.cookie_jar_text(), "a=1; b=2");

  struct Lookup {
    std::string name;
    bool with_name;
    std::string expected;
  };
  client.cookie_jar_text("x=9; ax=7; y=");
  // jar_cookie matches whole names: "a" doesn't find "ax", a missing name gives empty text, and
  // with_name returns name=value.
  for (const Lookup& l :
       {Lookup{"x", false, "9"}, Lookup{"x", true, "x=9"}, Lookup{"ax", false, "7"},
        Lookup{"a", false, ""}, Lookup{"y", true, "y="}, Lookup{"z", false, ""}}) {
    EXPECT_EQ(client.jar_cookie(l.name, l.with_name), l.expected) << l.name;
  }

  // Merging replaces x in place, appends new cookies and skips an entry without '='. It returns
  // true when the jar changed and false when nothing did.
  EXPECT_TRUE(client.merge_cookies("x=10; new=1;novalue"));
  EXPECT_EQ(client.cookie_jar(), "; x=10; ax=7; y=; new=1; ");
  EXPECT_FALSE(client.merge_cookies("x=10"));
  // remove_cookies takes names and ignores any value after '='. It returns false when none of the
  // names was in the jar.
  EXPECT_TRUE(client.remove_cookies("ax; y=whatever"));
  EXPECT_EQ(client.cookie_jar(), "; x=10; new=1; ");
  EXPECT_FALSE(client.remove_cookies("missing"));
  // Unlike close, reset empties the jar.
  client.reset();
  EXPECT_EQ(client.cookie_jar(), "; ") << "reset empties the jar";
}

TEST_F(HttpClientServer, ReadsResponseCookies) {
  HttpClient client;
  ASSERT_TRUE(
      client.open("GET", server_.url("/set?c=a%3D1%3B%20Path%3D%2F&c=b%3D2&c=c%3Ddeleted")));
  ASSERT_TRUE(client.send());
  // response_cookies lists the name=value pairs from this reply's Set-Cookie headers, leaving out
  // attributes and cookies whose value is deleted.
  EXPECT_EQ(client.response_cookies(), "a=1; b=2");
  EXPECT_EQ(client.response_cookie("b"), "2");
  // Name lookup ignores case.
  EXPECT_EQ(client.response_cookie("A"), "1");
  EXPECT_EQ(client.response_cookie("z"), "");

  ASSERT_TRUE(client.open("GET", server_.url("/final")));
  ASSERT_TRUE(client.send());
  // A new send clears the previous reply's cookies.
  EXPECT_EQ(client.response_cookies(), "");
}

// --- system cookie store (mode 2) ----------------------------------------------------

TEST_F(HttpClientServer, SystemStoreIsSharedAcrossClientsAndThreads) {
  // The store is process-wide, so it is cleared before and after so that no other test sees these
  // cookies.
  http_internal::clear_cookie_store();
  {
    HttpClient client;
    client.set_cookie_mode(2);
    ASSERT_TRUE(client.open("GET", server_.url("/set?c=shared%3D7%3B%20Path%3D%2F")));
    ASSERT_TRUE(client.send());
  }
  std::string seen;
  // A different client on another thread reads what the first one stored. Its own request cookies
  // are appended after the stored ones instead of replacing them, unlike in the default mode.
  std::thread other([&] {
    HttpClient client;
    client.set_cookie_mode(2);
    if (!client.open("GET", server_.url("/echo-cookie"))) return;
    client.set_request_cookies("extra=1");
    if (client.send()) seen = client.response_text();
  });
  other.join();
  EXPECT_EQ(seen, "shared=7; extra=1");
  http_internal::clear_cookie_store();
}

TEST(CookieStore, ScopesByHostAndFolderAndSurvivesConcurrentUse) {
  http_internal::clear_cookie_store();
  // Cookies are scoped by host, compared without case, and by folder. A cookie stored from /a/page
  // belongs to /a/, so /a/other sees it and /b doesn't, and root-folder cookies are listed first.
  EXPECT_TRUE(http_internal::store_cookie("http://h.invalid/a/page", "n", "1"));
  EXPECT_TRUE(http_internal::store_cookie("http://H.invalid/", "root", "2"));
  // A URL with no host can't be stored into.
  EXPECT_FALSE(http_internal::store_cookie("http:///x", "n", "1"));
  EXPECT_EQ(http_internal::cookies_for("http://h.invalid/a/other"), "root=2; n=1");
  EXPECT_EQ(http_internal::cookies_for("http://h.invalid/b"), "root=2");
  EXPECT_EQ(http_internal::cookies_for("http://other.invalid/a/"), "");
  // Storing an empty value removes the cookie.
  EXPECT_TRUE(http_internal::store_cookie("http://h.invalid/", "root", ""));
  EXPECT_EQ(http_internal::cookies_for("http://h.invalid/b"), "");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each write their own cookie 300 times and read in between, so stores and
    // lookups overlap.
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        http_internal::store_cookie("http://c.invalid/", "k" + std::to_string(t),
                                    std::to_string(i));
        http_internal::cookies_for("http://c.invalid/x");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every writer's last value is there, in whichever order the threads came.
  const std::string all = http_internal::cookies_for("http://c.invalid/");
  // Equal length plus the presence of each last value rules out stale or extra entries.
  EXPECT_EQ(all.size(), std::string("k0=299; k1=299; k2=299; k3=299").size()) << all;
  for (const char* cookie : {"k0=299", "k1=299", "k2=299", "k3=299"}) {
    EXPECT_NE(all.find(cookie), std::string::npos) << all;
  }
  http_internal::clear_cookie_store();
}

// --- failures, retries, time-outs -------------------------------------------------------

TEST(HttpClientFailures, RetriesOnlyTheConnectionErrors) {
  // served counts every request that was read, including one whose connection is then reset.
  std::atomic<int> served{0};
  std::atomic<bool> reset_next{false};
  test::RawSocketServer flaky([&](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    ++served;
    // exchange clears the flag as it reads it, so each time the flag is set only one attempt is
    // reset.
    if (reset_next.exchange(false)) {
      c.reset();  // this attempt loses its connection
      return;
    }
    c.send(http_reply(200, "answered"));
    c.peer_closed(std::chrono::milliseconds(2000));
  });
  ASSERT_TRUE(flaky.ok());
  {
    HttpClient client;
    reset_next = true;
    ASSERT_TRUE(client.open("GET", flaky.url("/")));
    // The third argument of send is the retry count; with 0 retries the reset attempt fails the
    // whole send.
    EXPECT_FALSE(client.send({}, 0, 0));
    EXPECT_EQ(client.response_text(), "");
  }
  {
    HttpClient client;
    reset_next = true;
    ASSERT_TRUE(client.open("GET", flaky.url("/")));
    // With one retry, the reset attempt is repeated on a new connection and answered.
    ASSERT_TRUE(client.send({}, 0, 1));
    EXPECT_EQ(client.response_text(), "answered");
  }
  // One request comes from the first block and two from the second.
  EXPECT_EQ(served.load(), 3);
}

TEST(HttpClientFailures, RefusedConnectionFailsTheSend) {
  // The server lives only inside this scope, so its port is known but nothing listens there
  // afterwards.
  int port = 0;
  {
    test::RawSocketServer closed([](test::RawConnection&) {});
    port = closed.port();
  }
  HttpClient client;
  ASSERT_TRUE(client.open("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  // Retries don't turn a refused connection into success, and status, body and redirect stay
  // empty.
  EXPECT_FALSE(client.send({}, 0, 2));
  EXPECT_EQ(client.status_code(), 0);
  EXPECT_EQ(client.response_text(), "");
  EXPECT_EQ(client.redirect_location(), "");
}

class StalledServer : public ::testing::Test {
 protected:
  test::RawSocketServer server_{[](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    // The reply announces 100 bytes but sends 3 and then holds the connection open, so only a
    // time-out or an abort can end the read.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait_for_stop(std::chrono::seconds(30));
  }};
};

TEST_F(StalledServer, ReceiveTimeoutEndsAStalledReply) {
  HttpClient client;
  // Only the fourth time-out is given, at 1000 ms, and the others are left empty.
  ASSERT_TRUE(client.set_timeouts({}, {}, {}, 1000));
  ASSERT_TRUE(client.open("GET", server_.url("/")));
  const auto start = Clock::now();
  client.send();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The reply can't be complete, whatever send returned.
  EXPECT_NE(client.response_text(), std::string(100, 'x'));
}

TEST_F(StalledServer, AbortCheckStopsTheSend) {
  HttpClient client;
  std::atomic<bool> stop{false};
  // The check is called while send runs; once it returns true, send stops and fails.
  client.set_abort_check([&] { return stop.load(); });
  ASSERT_TRUE(client.open("GET", server_.url("/")));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(client.send());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  stopper.join();
}

TEST(HttpClientLimits, BodiesUpToTheBoundAreReadAndLongerOnesFail) {
  struct Case {
    std::uint64_t size;
    bool chunked;
    bool read;
  };
  // A body of exactly kMaxReplyBodyBytes is read whether its length is announced or chunked, and
  // one byte more fails the send in both forms.
  const Case cases[] = {
      {kMaxReplyBodyBytes, false, true},
      {kMaxReplyBodyBytes, true, true},
      {kMaxReplyBodyBytes + 1, false, false},
      {kMaxReplyBodyBytes + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " announced"));
    test::RawSocketServer server([&c](test::RawConnection& connection) {
      if (connection.read_request().empty()) return;
      test::send_pattern_reply(connection, c.size, c.chunked);
    });
    HttpClient client;
    ASSERT_TRUE(client.open("GET", server.url("/")));
    EXPECT_EQ(client.send(), c.read);
    const ByteString body = client.response_bytes();
    if (!c.read) {
      EXPECT_EQ(body.size(), 0u);
      EXPECT_EQ(client.status_code(), 0);
      // After a failed body the buffer capacity is at most 1 MiB, so the oversized data isn't held
      // on to.
      EXPECT_LE(client.body_capacity(), 1024u * 1024u) << "the failed body is let go";
      continue;
    }
    ASSERT_EQ(body.size(), c.size);
    EXPECT_EQ(body[0], test::pattern_byte(0));
    // Checking the first, middle and last byte against the pattern shows that nothing was dropped
    // or shifted.
    EXPECT_EQ(body[c.size / 2], test::pattern_byte(c.size / 2));
    EXPECT_EQ(body.back(), test::pattern_byte(c.size - 1));
  }
}

TEST(HttpClientLimits, TheTotalLimitEndsAReplyThatTricklesForEver) {
  // A byte every 200 ms is progress: only the total limit can end this.
  test::RawSocketServer trickling([](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    test::trickle(c, "{", ' ', std::chrono::milliseconds(200));
  });
  // A new client starts with kTotalTimeoutMs as its total limit.
  EXPECT_EQ(HttpClient().total_timeout_ms(), kTotalTimeoutMs);
  struct Case {
    std::string name;
    std::optional<int> client_limit_ms;  // set on the client
    long long process_default_ms;        // the process's default (0: 60 s)
  };
  // The limit comes either from the client's own set_total_timeout or from the process default,
  // and both paths must give a client limit of 1500 ms.
  const Case cases[] = {
      {"the client's own limit", 1500, 0},
      {"the process default", std::nullopt, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process default is set before the client below is made.
    http_internal::set_default_total_limit_for_testing(c.process_default_ms);
    HttpClient client;
    if (c.client_limit_ms) {
      ASSERT_TRUE(client.set_total_timeout(c.client_limit_ms));
    }
    EXPECT_EQ(client.total_timeout_ms(), 1500);
    ASSERT_TRUE(client.open("GET", trickling.url("/")));
    const auto start = Clock::now();
    EXPECT_FALSE(client.send());
    const auto took = Clock::now() - start;
    // An end at 1400 ms or later shows that the 1500 ms limit, not an early error, stopped the
    // send.
    EXPECT_GE(took, std::chrono::milliseconds(1400)) << "the limit, not an error, ended it";
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(client.response_text(), "");
    EXPECT_EQ(client.status_code(), 0);
  }
  // Restoring the process default lets later clients see kTotalTimeoutMs again.
  http_internal::set_default_total_limit_for_testing(0);
  EXPECT_EQ(HttpClient().total_timeout_ms(), kTotalTimeoutMs);
}

TEST(HttpClientSession, CloseAndResetKeepTheObjectUsable) {
  ReplyServer server(http_reply(200, "ok"));
  HttpClient client;
  client.set_cookie_mode(1);
  client.merge_cookies("a=1");
  // close drops the session handle, and open then fails until reset makes a new session.
  client.close();
  EXPECT_EQ(client.session_handle(), nullptr);
  EXPECT_FALSE(client.open("GET", server.url("/")));
  EXPECT_EQ(client.cookie_jar(), "; a=1; ") << "close keeps the jar";
  // reset takes a new User-Agent and sets the cookie mode back to 0; the agent is checked on the
  // wire below.
  EXPECT_TRUE(client.reset("Agent/1"));
  EXPECT_EQ(client.cookie_mode(), 0);
  ASSERT_TRUE(client.open("GET", server.url("/")));
  EXPECT_NE(client.request_handle(), nullptr);
  ASSERT_TRUE(client.send());
  EXPECT_EQ(header_of(server.last_request(), "User-Agent"), "Agent/1");
}

TEST(HttpClientOptions, RawOptionsAndCredentials) {
  ReplyServer server(http_reply(200, "ok"));
  HttpClient client;
  const long verbose = 0;
  // set_option passes a raw libcurl option with a pointer to its value and the value's size; a
  // plain verbose flag is accepted.
  EXPECT_TRUE(client.set_option(0, CURLOPT_VERBOSE, &verbose, sizeof verbose));
  const std::string protocols = "http,https,file";
  // Widening the allowed protocols and replacing the write target are both refused, and each
  // returns false.
  EXPECT_FALSE(client.set_option(0, CURLOPT_PROTOCOLS_STR, protocols.data(), protocols.size()));
  EXPECT_FALSE(client.set_option(0, CURLOPT_WRITEDATA, &verbose, sizeof verbose));
  EXPECT_TRUE(client.set_credentials("user", "pass"));
  ASSERT_TRUE(client.open("GET", server.url("/")));
  ASSERT_TRUE(client.send());
  // The Authorization header carries the Basic form of the given credentials.
  EXPECT_EQ(header_of(server.last_request(), "Authorization"), "Basic dXNlcjpwYXNz");
}

TEST(HttpClientOptions, NamedProxyReceivesTheRequestWithCredentials) {
  ReplyServer proxy(http_reply(200, "via proxy"));
  HttpClient client;
  // With a proxy set, the request goes to the proxy with the full target URL in its request line,
  // and the proxy credentials travel in Proxy-Authorization.
  ASSERT_TRUE(client.set_proxy("127.0.0.1:" + std::to_string(proxy.port()), "pu", "pp"));
  ASSERT_TRUE(client.open("GET", "http://target.invalid/page"));
  ASSERT_TRUE(client.send());
  EXPECT_EQ(client.response_text(), "via proxy");
  const std::string request = proxy.last_request();
  EXPECT_EQ(request_line(request), "GET http://target.invalid/page HTTP/1.1");
  EXPECT_EQ(header_of(request, "Proxy-Authorization"), "Basic cHU6cHA=");
}

}  // namespace
}  // namespace livekeep
