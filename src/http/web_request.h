// One complete HTTP exchange in a single call. Nothing is kept between calls;
// every text is GBK and every body travels as its bytes. Certificates are
// verified (http/tls.h), the body is held up to kMaxReplyBodyBytes and the
// whole exchange ends after its total limit.
#pragma once

#include <functional>
#include <string>

#include "http/http_client.h"

namespace livekeep {

// Index of WebRequest::method.
enum WebMethod : int {
  kWebGet = 0,
  kWebPost = 1,
  kWebHead = 2,
  kWebPut = 3,
  kWebOptions = 4,
  kWebDelete = 5,
  kWebTrace = 6,
  kWebConnect = 7,
};

inline constexpr int kWebDefaultTimeoutSeconds = 15;

struct WebRequest {
  std::string url;
  // Index into GET, POST, HEAD, PUT, OPTIONS, DELETE, TRACE, CONNECT; any
  // other value is GET.
  int method = kWebGet;
  // Sent when post_bytes is empty.
  std::string post_text;
  // name=value pairs separated by "; "; any "Cookie:" in it is removed.
  std::string cookies;
  // Request header lines separated by CR LF, each a name, ":" and a value.
  std::string extra_headers;
  bool forbid_redirects = false;
  // Takes precedence over post_text when not empty.
  ByteString post_bytes;
  // "host:port" of an HTTP proxy; empty: none.
  std::string proxy;
  // -1: the request's own time-outs (connect 60 s, send and receive 30 s);
  // >= 1: this many seconds; anything else: 15 seconds.
  int timeout_seconds = kWebDefaultTimeoutSeconds;
  // The longest the whole exchange may take, in milliseconds; 0 or less:
  // kTotalTimeoutMs (tests may shorten the process's default).
  int total_timeout_ms = 0;
  std::string proxy_user;
  std::string proxy_password;
  // 1: Basic credentials for the proxy when proxy and proxy_user are set. They
  // go to the proxy alone, never into a request the proxy passes on.
  int proxy_auth = 1;
  // Merge the cookies sent into returned_cookies.
  bool merge_cookies = true;
  // Add the missing default headers.
  bool complete_headers = true;
  // Capitalise each piece of every header name.
  bool normalise_header_names = true;
  // Asked about once a second while the exchange runs; true ends it as a
  // failed exchange.
  std::function<bool()> should_abort;
};

struct WebResponse {
  ByteString body;
  // Cookies set by the reply, "a=1; b=2".
  std::string returned_cookies;
  // All response headers of the final reply, CR LF separated, without the
  // status line.
  std::string response_headers;
  int status = 0;
};

// A failed exchange (a refused certificate, a body cut short or beyond the
// bound, the total limit passed) gives empty body, texts and status 0.
WebResponse web_request(const WebRequest& request);
// The common call: GET (or another method) of `url`, the body bytes.
ByteString web_request(std::string_view url, int method = kWebGet);

// The helpers web_request is made of, exposed for their own tests.
// Default headers appended after the caller's, each only if absent.
std::string complete_request_headers(std::string_view headers, std::string_view url, int method);
// Capitalises each "-" piece of every header name; drops lines without ":".
std::string normalise_header_names(std::string_view headers);
// The cookies sent merged into the cookies received.
std::string merge_sent_cookies(std::string_view sent, std::string_view received);
// The name=value pairs of every "Set-Cookie" line, joined by "; ".
std::string cookies_from_headers(std::string_view response_headers);
std::string base64_encode(std::string_view bytes);

}  // namespace livekeep
