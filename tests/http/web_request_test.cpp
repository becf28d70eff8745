#include "http/web_request.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>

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
  EXPECT_EQ(complete_request_headers("", "http://u/", kWebGet),
            "\r\nAccept: */*\r\nReferer: http://u/\r\nAccept-Language: zh-cn\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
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
  EXPECT_EQ(cookies_from_headers("Content-Type: x\r\nSet-Cookie: a=1; Path=/\r\n"
                                 "set-cookie: b=2\r\nX-Set-Cookie: c=3\r\n"),
            "a=1; b=2");
  EXPECT_EQ(cookies_from_headers("Content-Type: x\r\n"), "");
}

TEST(WebRequestHelpers, Base64) {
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
  EXPECT_TRUE(response.response_headers.starts_with("Content-Length: 4\r\n"));

  const std::string sent = server.last_request();
  EXPECT_EQ(request_line(sent), "GET /room?id=1 HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Accept", "*/*"},
      {"Referer", request.url},
      {"Accept-Language", "zh-cn"},
      {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
  };
  auto got = request_headers(sent);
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
    EXPECT_NE(sent.find("\r\nUser-Agent: " + c.user_agent + "\r\n"), std::string::npos) << sent;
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
  request.cookies = "Cookie: a=1; b=2; c=4";
  const WebResponse merged = web_request(request);
  EXPECT_EQ(header_of(server.last_request(), "Cookie"), "a=1; b=2; c=4");
  EXPECT_EQ(merged.returned_cookies, "b=3; a=1");

  request.merge_cookies = false;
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
  WebResponse followed = web_request(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "final");

  request.forbid_redirects = true;
  WebResponse kept = web_request(request);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "moved");
  EXPECT_NE(kept.response_headers.find("Location: /final\r\n"), std::string::npos);

  WebRequest unsafe;
  unsafe.url = server.url("/to-file");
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

TEST(WebRequest, FetchesOverTlsDespiteCertificateFaults) {
  test::TempDir dir;
  for (bool expired : {false, true}) {
    test::HttpTestServer server(test::make_self_signed_certificate(dir.path(), expired));
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xE4\xB8\xAD", "text/plain");  // 中
    });
    ASSERT_TRUE(server.start());
    EXPECT_EQ(web_request(server.url("/")), "\xE4\xB8\xAD") << "expired " << expired;
  }
}

TEST(WebRequest, TimeoutEndsAStalledExchange) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.status, 0);

  std::atomic<bool> stop{false};
  request.timeout_seconds = 0;  // 15 s; the abort check ends it first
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

TEST(WebRequest, ProxyGetsTheRequestAndBasicAuthorisation) {
  ReplyServer proxy(http_reply(200, "proxied"));
  WebRequest request;
  request.url = "http://target.invalid/a";
  request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  request.proxy_user = "user";
  request.proxy_password = "secret";
  EXPECT_EQ(web_request(request).body, "proxied");
  const std::string sent = proxy.last_request();
  EXPECT_EQ(request_line(sent), "GET http://target.invalid/a HTTP/1.1");
  EXPECT_EQ(header_of(sent, "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  request.proxy_auth = 0;
  EXPECT_EQ(web_request(request).body, "proxied");
  EXPECT_EQ(header_of(proxy.last_request(), "Proxy-Authorization"), "<absent>");
}

TEST(WebRequest, NonAsciiUrlAndHeadersAreSentAsUtf8) {
  ReplyServer server(http_reply(200, "ok"));
  WebRequest request;
  request.url = server.url("/") + utf8_to_gbk("录制 1");
  request.extra_headers = "X-Name: " + utf8_to_gbk("主播");
  EXPECT_EQ(web_request(request).status, 200);
  const std::string sent = server.last_request();
  EXPECT_EQ(request_line(sent), "GET /%E5%BD%95%E5%88%B6%201 HTTP/1.1");
  EXPECT_EQ(header_of(sent, "X-Name"), "主播");
}

}  // namespace
}  // namespace livekeep
