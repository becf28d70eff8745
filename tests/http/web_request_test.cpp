/*
 * Exercises web_request, the HTTP client call, and the text helpers it builds on: header-name
 * capitalisation, default-header completion, cookie merging and extraction, and base64. Each
 * exchange test starts a local server, points a WebRequest at it, and checks both the returned
 * WebResponse and the exact bytes the server recorded. There are three kinds of server: a
 * canned-reply ReplyServer, a routed HttpTestServer, or a RawSocketServer driven byte by byte.
 * Checks of sent bytes read last_request() right after the call they belong to. TunnelProxy relays
 * CONNECT traffic so that proxy credentials can be checked on both sides of a tunnel.
 */
#include "http/web_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "http/http_test_util.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::header_of;
using test::http_reply;
using test::ReplyServer;
using test::request_body;
using test::request_headers;
using test::request_line;

// --- helpers -------------------------------------------------------------------

TEST(WebRequestHelpers, NormalisesHeaderNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the name before the colon changes. Each dash-separated word gets an upper-case first
  // letter and keeps the rest as given, so aCCEPT becomes ACCEPT and values like a-b stay as they
  // are. Lines without a colon and empty lines are dropped, and the survivors are rejoined with
  // CRLF and no trailing separator.
  const Case cases[] = {
      {"user-agent: x", "User-Agent: x"},
      {"x-requested-with:XMLHttpRequest", "X-Requested-With:XMLHttpRequest"},
      {"aCCEPT: a-b", "ACCEPT: a-b"},
      {"no colon here\r\nreferer: r", "Referer: r"},
      {"\r\na: 1\r\n\r\nb-c-: 2", "A: 1\r\nB-C-: 2"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_header_names(c.in), c.out) << c.in;
}

TEST(WebRequestHelpers, CompletesMissingDefaultHeaders) {
  // With no caller headers the result starts with a CRLF. It then lists Accept, Referer (the
  // request URL), Accept-Language and User-Agent in that order; a GET gets no Content-Type.
  EXPECT_EQ(complete_request_headers("", "http://u/", kWebGet),
            "\r\nAccept: */*\r\nReferer: http://u/\r\nAccept-Language: zh-cn\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
  // A default is skipped when the caller already gives that header in any letter case, and the
  // caller's lines keep their spelling at this stage. A POST adds the form Content-Type.
  EXPECT_EQ(complete_request_headers("user-agent: Me\r\nACCEPT: x", "http://u/", kWebPost),
            "user-agent: Me\r\nACCEPT: x\r\nReferer: http://u/\r\nAccept-Language: zh-cn\r\n"
            "Content-Type: application/x-www-form-urlencoded");
}

TEST(WebRequestHelpers, MergesSentCookiesIntoReceived) {
  struct Case {
    std::string sent;
    std::string received;
    std::string merged;
  };
  // Received cookies come first and win over sent ones of the same name, so b=3 replaces b=2. Sent
  // ones not received follow. A received value of deleted drops the name, duplicates collapse to
  // one, valueless entries like flag survive, and spaces and trailing semicolons are trimmed.
  const Case cases[] = {
      {"a=1; b=2", "b=3", "b=3; a=1"}, {"a=1; b=2;", "", "a=1; b=2"},
      {"a=1", "a=deleted", ""},        {"a=1; flag", "c=3; c=3", "c=3; a=1; flag"},
      {" x=1 ", "y=2;", "y=2; x=1"},   {"", "y=2", "y=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_sent_cookies(c.sent, c.received), c.merged) << c.sent << " | " << c.received;
  }
}

TEST(WebRequestHelpers, ReadsCookiesOfSetCookieLines) {
  // Only headers named Set-Cookie, in any case, count, so X-Set-Cookie is ignored. Only the first
  // name=value pair of each line is kept, which drops attributes like Path, and the pairs are
  // joined with '; '.
  EXPECT_EQ(cookies_from_headers("Content-Type: x\r\nSet-Cookie: a=1; Path=/\r\n"
                                 "set-cookie: b=2\r\nX-Set-Cookie: c=3\r\n"),
            "a=1; b=2");
  EXPECT_EQ(cookies_from_headers("Content-Type: x\r\n"), "");
}

TEST(WebRequestHelpers, Base64) {
  // Padding follows the input length modulo three: one leftover byte gives two '=' signs, two
  // leftover bytes give one, whole groups give none. Bytes above 0x7F are encoded as unsigned
  // values.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE", "//4="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

// --- exchanges ---------------------------------------------------------------------

TEST(WebRequest, PlainGetSendsExactlyTheFourDefaultHeaders) {
  ReplyServer server(http_reply(200, "body", "Set-Cookie: a=1; Path=/\r\n"));
  WebRequest request;
  request.url = server.url("/room?id=1");
  const WebResponse response = web_request(request);
  EXPECT_EQ(response.body, "body");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.returned_cookies, "a=1");
  // response_headers holds the header block without the status line, so the first header of the
  // canned reply leads it.
  EXPECT_TRUE(response.response_headers.starts_with("Content-Length: 4\r\n"));

  const std::string sent = server.last_request();
  EXPECT_EQ(request_line(sent), "GET /room?id=1 HTTP/1.1");
  // Host comes from the URL's host and port; the other four are the defaults, with Referer set to
  // the request's own URL.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Accept", "*/*"},
      {"Referer", request.url},
      {"Accept-Language", "zh-cn"},
      {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
  };
  auto got = request_headers(sent);
  // Sorting both lists ignores header order but still fails on any extra or missing header.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(WebRequest, CallerHeadersSuppressDefaultsAndAreCapitalised) {
  ReplyServer server(http_reply(200, "ok"));
  struct Case {
    std::string extra;
    std::string user_agent;
  };
  for (const Case& c :
       {Case{"User-Agent: Picked/1", "Picked/1"},
        Case{"user-agent: lower/2\r\nbroken line\r\nConnection: keep-alive", "lower/2"}}) {
    WebRequest request;
    request.url = server.url("/");
    request.extra_headers = c.extra;
    ASSERT_EQ(web_request(request).body, "ok");
    const std::string sent = server.last_request();
    // The CRLF on both sides anchors the match to a whole line, capitalised name included.
    EXPECT_NE(sent.find("\r\nUser-Agent: " + c.user_agent + "\r\n"), std::string::npos) << sent;
    // MSIE occurs only in the default User-Agent, so its absence shows the caller's header
    // replaced the default instead of joining it.
    EXPECT_EQ(sent.find("MSIE"), std::string::npos);
    EXPECT_EQ(sent.find("broken"), std::string::npos);
  }
}

TEST(WebRequest, MethodsAndBodies) {
  ReplyServer server(http_reply(200, "ok"));
  struct Case {
    int method;
    std::string text;
    std::string bytes;
    std::string line_start;
    std::string body;
    std::string content_type;
  };
  // Unknown method codes 9 and -1 fall back to GET. A non-empty post_bytes is sent instead of
  // post_text, NUL bytes included, and non-ASCII text bytes go out unchanged. Only POST gets a
  // default Content-Type, so PUT carries its body without one.
  const Case cases[] = {
      {9, "", "", "GET ", "", "<absent>"},
      {-1, "", "", "GET ", "", "<absent>"},
      {kWebPost, "a=1&b=\xD6\xD0", "", "POST ", "a=1&b=\xD6\xD0",
       "application/x-www-form-urlencoded"},
      {kWebPost, "ignored", std::string("\x00\x01\xFF", 3), "POST ", std::string("\x00\x01\xFF", 3),
       "application/x-www-form-urlencoded"},
      {kWebPut, "put-body", "", "PUT ", "put-body", "<absent>"},
      {kWebDelete, "", "", "DELETE ", "", "<absent>"},
  };
  for (const Case& c : cases) {
    WebRequest request;
    request.url = server.url("/m");
    request.method = c.method;
    request.post_text = c.text;
    request.post_bytes = c.bytes;
    EXPECT_EQ(web_request(request).status, 200) << c.method;
    const std::string sent = server.last_request();
    EXPECT_TRUE(request_line(sent).starts_with(c.line_start)) << request_line(sent);
    EXPECT_EQ(request_body(sent), c.body) << c.method;
    EXPECT_EQ(header_of(sent, "Content-Type"), c.content_type) << c.method;
  }
}

TEST(WebRequest, SendsCookiesAndMergesThemIntoTheReturnedOnes) {
  ReplyServer server(http_reply(200, "ok", "Set-Cookie: b=3; Path=/\r\nSet-Cookie: c=deleted\r\n"));
  WebRequest request;
  request.url = server.url("/");
  // cookies includes the 'Cookie: ' prefix, yet the header the server receives holds only the
  // pairs.
  request.cookies = "Cookie: a=1; b=2; c=4";
  const WebResponse merged = web_request(request);
  EXPECT_EQ(header_of(server.last_request(), "Cookie"), "a=1; b=2; c=4");
  // With merging on, b=3 replaces b=2, c=deleted removes c, and a=1 is carried over from what was
  // sent.
  EXPECT_EQ(merged.returned_cookies, "b=3; a=1");

  request.merge_cookies = false;
  // With merging off, the result is the raw Set-Cookie pairs in reply order, the deleted marker
  // included.
  EXPECT_EQ(web_request(request).returned_cookies, "b=3; c=deleted");
}

TEST(WebRequest, RedirectsFollowedUnlessForbidden) {
  test::HttpTestServer server;
  server.routes().Get("/r", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
    res.set_content("moved", "text/plain");
  });
  server.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  ASSERT_TRUE(server.start());

  WebRequest request;
  request.url = server.url("/r");
  // The relative Location is resolved against the request URL and followed, and the final reply
  // replaces the 302.
  WebResponse followed = web_request(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "final");

  request.forbid_redirects = true;
  // With redirects forbidden the 302 itself comes back, with its body and its Location header.
  WebResponse kept = web_request(request);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "moved");
  EXPECT_NE(kept.response_headers.find("Location: /final\r\n"), std::string::npos);

  WebRequest unsafe;
  unsafe.url = server.url("/to-file");
  // A redirect to a non-HTTP target ends the whole exchange with status 0 instead of returning the
  // 302.
  const WebResponse refused = web_request(unsafe);
  EXPECT_EQ(refused.body.find("root:"), std::string::npos);
  EXPECT_EQ(refused.status, 0) << "a redirect to a file fails the exchange";
}

TEST(WebRequest, OnlyHttpAndHttpsAreFetched) {
  test::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  FILE* f = std::fopen(secret.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("secret", f);
  std::fclose(f);
  // file, ftp and dict schemes, a URL without a scheme and an empty URL all give status 0 and an
  // empty body. The file URL names a real file, so any read would show in the body.
  for (const std::string& url :
       {"file://" + secret, std::string("ftp://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/"),
        std::string("127.0.0.1:1/"), std::string("")}) {
    WebRequest request;
    request.url = url;
    const WebResponse response = web_request(request);
    EXPECT_EQ(response.body, "") << url;
    EXPECT_EQ(response.status, 0) << url;
  }
}

TEST(WebRequest, TimeoutEndsAStalledExchange) {
  // The server announces ten body bytes, sends two, then holds the connection for up to 30 s, so
  // only a client time-out can end the read.
  test::RawSocketServer stalled([](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    c.wait_for_stop(std::chrono::seconds(30));
  });
  WebRequest request;
  request.url = stalled.url("/");
  request.timeout_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  const WebResponse response = web_request(request);
  // The 10 s bound leaves slack for slow machines while staying well under the server's 30 s hold;
  // the partial body must be discarded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.status, 0);

  std::atomic<bool> stop{false};
  request.timeout_seconds = 0;  // 15 s; the abort check ends it first
  // should_abort is checked while the exchange waits. The stopper flips it after 300 ms, and the 5
  // s bound shows the abort ended the wait.
  request.should_abort = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(web_request(request).body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
  stopper.join();
}

TEST(WebRequest, BodiesUpToTheBoundAreReadAndLongerOnesFail) {
  struct Case {
    std::uint64_t size;
    bool chunked;
    bool read;
  };
  // At exactly kMaxReplyBodyBytes a chunked body is read in full. One byte more fails with status
  // 0 and an empty body, whether the length is announced or framed in chunks.
  const Case cases[] = {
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
    WebRequest request;
    request.url = server.url("/");
    const WebResponse response = web_request(request);
    EXPECT_EQ(response.status, c.read ? 200 : 0);
    ASSERT_EQ(response.body.size(), c.read ? c.size : 0u);
    if (c.read) {
      // Checking the middle and last bytes against the pattern catches a truncated or shifted body
      // without comparing all of it.
      EXPECT_EQ(response.body[c.size / 2], test::pattern_byte(c.size / 2));
      EXPECT_EQ(response.body.back(), test::pattern_byte(c.size - 1));
    }
  }
}

TEST(WebRequest, TheTotalLimitEndsAReplyThatTricklesForEver) {
  test::RawSocketServer trickling([](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    // The reply has no length and relies on Connection: close, while trickle keeps writing at 200
    // ms intervals, so every read arrives within the 1 s idle limit.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    test::trickle(c, "{", ' ', std::chrono::milliseconds(200));
  });
  WebRequest request;
  request.url = trickling.url("/");
  request.timeout_seconds = 1;  // idle time-outs never fire on a trickle
  // total_timeout_ms caps the whole exchange however active it is; the 1400 ms lower bound shows
  // it ran close to the 1500 ms cap.
  request.total_timeout_ms = 1500;
  const auto start = std::chrono::steady_clock::now();
  const WebResponse response = web_request(request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400)) << "the limit, not an error, ended it";
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.body, "");
}

TEST(WebRequest, ProxyGetsTheRequestAndBasicAuthorisation) {
  ReplyServer proxy(http_reply(200, "proxied"));
  WebRequest request;
  // The .invalid name cannot resolve, so the body can only come from the proxy; over a plain-HTTP
  // proxy the request line carries the absolute URL.
  request.url = "http://target.invalid/a";
  request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  request.proxy_user = "user";
  request.proxy_password = "secret";
  EXPECT_EQ(web_request(request).body, "proxied");
  const std::string sent = proxy.last_request();
  EXPECT_EQ(request_line(sent), "GET http://target.invalid/a HTTP/1.1");
  // With the default proxy_auth the user and password go to the proxy as Basic credentials.
  EXPECT_EQ(header_of(sent, "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  // proxy_auth 0 keeps user and password set but sends no Proxy-Authorization at all.
  request.proxy_auth = 0;
  EXPECT_EQ(web_request(request).body, "proxied");
  EXPECT_EQ(header_of(proxy.last_request(), "Proxy-Authorization"), "<absent>");
}

// A proxy that opens tunnels: it records each CONNECT head, connects to the
// port asked for on 127.0.0.1 and relays bytes both ways until either side
// closes.
class TunnelProxy {
 public:
  // serve can run while the test calls heads(), so heads_ is only touched under mutex_.
  TunnelProxy() : server_([this](test::RawConnection& c) { serve(c); }) {}
  int port() const { return server_.port(); }
  // Returns a copy taken under the lock, so the caller can read it while more connections arrive.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve(test::RawConnection& client) {
    const std::string head = client.read_request();
    if (head.empty()) return;
    {
      // The head is recorded before the method check, so refused requests are visible to the test
      // as well.
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const std::string line = test::request_line(head);
    const size_t colon = line.find(':');
    if (!line.starts_with("CONNECT 127.0.0.1:") || colon == std::string::npos) {
      client.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int target = std::atoi(line.c_str() + colon + 1);
    const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target));
    if (origin < 0 ||
        ::connect(origin, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (origin >= 0) ::close(origin);
      client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The client sends nothing through the tunnel until this reply, so it must precede relaying.
    client.send("HTTP/1.1 200 Connection established\r\n\r\n");
    relay(client.native_handle(), origin);
    ::close(origin);
  }

  // Polls both sockets in 100 ms slices and copies whatever one side sends to the other. It
  // returns when either side closes or fails, or when a send is short, and also after 100
  // consecutive empty polls.
  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    for (int idle = 0; idle < 100;) {  // ends after 10 s of silence at most
      const int ready = ::poll(fds, 2, 100);
      if (ready <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // recv of 0 is an orderly close, and below 0 an error; either ends the tunnel.
        if (n <= 0) return;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send is not retried.
        if (::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::string> heads_;
  // Declared last, so it is built after and destroyed before the mutex and list that serve uses.
  test::RawSocketServer server_;
};

TEST(WebRequest, ProxyCredentialsNeverReachTheServerBehindATunnel) {
  test::TempDir dir;
  // ScopedExtraCa makes the client accept the origin's self-signed certificate for this scope. An
  // https URL through a proxy goes through a CONNECT tunnel.
  const test::TlsFiles tls = test::make_self_signed_certificate(dir.path());
  test::ScopedExtraCa trust(tls.certificate);
  test::HttpTestServer origin(tls);
  std::mutex mutex;
  std::vector<std::string> seen;  // the Proxy-Authorization values the origin got
  origin.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req.has_header("Proxy-Authorization")
                       ? req.get_header_value("Proxy-Authorization")
                       : "<absent>");
    res.set_content("tunnelled", "text/plain");
  });
  ASSERT_TRUE(origin.start());
  TunnelProxy proxy;

  struct Case {
    int proxy_auth;
    std::string at_proxy;
  };
  // proxy_auth 1 puts the credentials on the CONNECT head and 0 leaves them off; in both cases the
  // origin behind the tunnel must see none.
  const Case cases[] = {{1, "Basic dXNlcjpzZWNyZXQ="}, {0, "<absent>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy_auth);
    WebRequest request;
    request.url = origin.url("/");
    request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    request.proxy_user = "user";
    request.proxy_password = "secret";
    request.proxy_auth = c.proxy_auth;
    EXPECT_EQ(web_request(request).body, "tunnelled");
    ASSERT_FALSE(proxy.heads().empty());
    const std::string head = proxy.heads().back();
    // CONNECT names the target's host and port, not a URL.
    EXPECT_EQ(test::request_line(head),
              "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
    EXPECT_EQ(test::header_of(head, "Proxy-Authorization"), c.at_proxy);
    // seen is written from the origin's handler, hence the lock while reading it.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "<absent>");
  }
}

TEST(WebRequest, NonAsciiUrlAndHeadersAreSentAsUtf8) {
  ReplyServer server(http_reply(200, "ok"));
  WebRequest request;
  // utf8_to_gbk turns the literals into GBK bytes. The client must send them as UTF-8,
  // percent-encoding the URL path, with the space becoming %20.
  request.url = server.url("/") + utf8_to_gbk("录制 1");
  request.extra_headers = "X-Name: " + utf8_to_gbk("主播");
  EXPECT_EQ(web_request(request).status, 200);
  const std::string sent = server.last_request();
  EXPECT_EQ(request_line(sent), "GET /%E5%BD%95%E5%88%B6%201 HTTP/1.1");
  EXPECT_EQ(header_of(sent, "X-Name"), "主播");
}

}  // namespace
}  // namespace livekeep
