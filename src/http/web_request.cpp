/*
 * Performs one HTTP exchange through libcurl from a WebRequest. The GBK URL is converted, escaped
 * and checked, and the method, time-outs, proxy and body become handle options. Header text,
 * optionally completed and name-normalised, is parsed into a case-insensitive list with the sent
 * cookies first. During curl_easy_perform three callbacks share an Exchange: headers and body are
 * collected within size bounds, and a progress tick enforces the idle limit and the caller's abort
 * test. Any failure yields an empty WebResponse.
 */
#include "http/web_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <vector>

#include "http/internal/body_buffer.h"
#include "http/internal/curl_util.h"
#include "http/internal/text_search.h"
#include "http/internal/tls_checks.h"
#include "text/encoding.h"
#include "text/text_ops.h"

namespace livekeep {

using http_internal::ifind;
using http_internal::to_lower;

namespace {

// The position in this list is the request's method number; a number out of range falls back to
// kWebGet.
constexpr std::array<std::string_view, 8> kMethods = {"GET",     "POST",   "HEAD",  "PUT",
                                                      "OPTIONS", "DELETE", "TRACE", "CONNECT"};
// The request's own time-outs, used with timeout_seconds -1.
constexpr int kOwnConnectTimeoutMs = 60000;
// Applied by on_tick: the transfer aborts when no byte moves in either direction for this long.
constexpr int kOwnIdleTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;

struct Header {
  std::string name;
  std::string value;
};

// Sets a header by name (add or replace), ignoring the name's case.
void set_request_header(std::vector<Header>& headers, std::string name, std::string value) {
  // A later value replaces an earlier one but keeps the first spelling: with "Cookie" set, a line
  // "cookie: x" changes the value and the name stays "Cookie".
  const std::string lower = to_lower(name);
  for (Header& header : headers) {
    if (to_lower(header.name) == lower) {
      header.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

bool has_request_header(const std::vector<Header>& headers, std::string_view name) {
  const std::string lower = to_lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return to_lower(h.name) == lower; });
}

// Cuts each case-insensitive "Cookie:" wherever it stands and resumes the search at the same
// place; "Cookie: a=1; b=2" becomes "a=1; b=2".
std::string remove_cookie_markers(std::string_view cookies) {
  std::string out(cookies);
  size_t at = 0;
  while ((at = ifind(out, "Cookie:", at)) != std::string::npos) out.erase(at, 7);
  return trim_spaces(out);
}

std::vector<std::string> split_cookie_list(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Splits only at "; ", so "a=1; ; b=2" gives a=1 and b=2, while "a=1;b=2" stays one piece.
  while (start <= text.size()) {
    const size_t end = text.find("; ", start);
    std::string piece = trim_spaces(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return pieces;
}

std::string cookie_name(std::string_view cookie) {
  return trim_spaces(cookie.substr(0, cookie.find('=')));
}

// Lives on web_request's stack for the whole perform; curl hands it to each callback as the user
// pointer.
struct Exchange {
  CURL* handle = nullptr;
  std::string raw_headers;
  // In blocks: a large body is neither copied while it grows nor held twice.
  http_internal::BodyBuffer body;
  std::function<bool()> should_abort;
  long long idle_limit_ms = 0;
  long long last_progress_ms = 0;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // Set when a callback refused data; web_request then returns an empty response.
  bool failed = false;
  char error_text[http_internal::kErrorTextSize] = {};
};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  try {
    // Each status line starts a new reply, such as a redirect or an interim reply, so its headers
    // and any body bytes already stored are dropped while the buffer blocks are kept.
    if (line.starts_with("HTTP/")) {
      exchange->raw_headers.clear();  // only the final reply's headers count
      exchange->body.clear();
    }
    if (exchange->raw_headers.size() + line.size() > http_internal::kMaxReplyHeaderBytes) {
      exchange->failed = true;
      return 0;
    }
    exchange->raw_headers.append(line);
  } catch (...) {
    exchange->failed = true;
    return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  // Stays -1 when the reply announces no length, which append reads as unknown.
  curl_off_t length = -1;
  curl_easy_getinfo(exchange->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Checked before appending, so the buffer never holds more than kMaxReplyBodyBytes.
  if (exchange->body.size() + bytes > kMaxReplyBodyBytes ||
      !exchange->body.append(data, bytes, length)) {
    exchange->failed = true;
    return 0;
  }
  return bytes;
}

int on_tick(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  const long long now = now_ms();
  // Any change in either count is progress and restarts the idle clock.
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_progress_ms = now;
  }
  if (exchange->idle_limit_ms > 0 && now - exchange->last_progress_ms > exchange->idle_limit_ms) {
    return 1;
  }
  if (!exchange->should_abort) return 0;
  // An exception from the caller's test aborts the transfer, because it must not cross curl's C
  // code.
  try {
    return exchange->should_abort() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// The header lines of the final reply, without its status line.
std::string header_lines(std::string_view raw) {
  std::string out;
  for (const std::string& line : split_crlf_lines(raw)) {
    // on_header already dropped earlier replies, so only the final reply's status line is skipped
    // here, along with empty lines.
    if (line.empty() || line.starts_with("HTTP/")) continue;
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string complete_request_headers(std::string_view headers, std::string_view url, int method) {
  std::string out(headers);
  auto add_if_absent = [&out](std::string_view name, std::string_view line) {
    // The name with its colon is looked for anywhere, values included, ignoring case. Each added
    // line is prefixed with CRLF, so empty input gives text that starts with CRLF; the parser
    // skips empty lines.
    if (ifind(out, name) == std::string::npos) {
      out += "\r\n";
      out += line;
    }
  };
  add_if_absent("Accept:", "Accept: */*");
  add_if_absent("Referer:", "Referer: " + std::string(url));
  add_if_absent("Accept-Language:", "Accept-Language: zh-cn");
  add_if_absent("User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
  if (method == kWebPost) {
    add_if_absent("Content-Type:", "Content-Type: application/x-www-form-urlencoded");
  }
  return out;
}

std::string normalise_header_names(std::string_view headers) {
  std::string out;
  bool first = true;
  for (const std::string& line : split_crlf_lines(headers)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Only raises the first letter and each letter after '-', leaving the others as they are:
    // "x-REQUEST-id" becomes "X-REQUEST-Id". Lines without a colon are dropped.
    bool piece_start = true;
    for (char& c : name) {
      if (piece_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      piece_start = c == '-';
    }
    if (!first) out += "\r\n";
    first = false;
    out += name;
    out += line.substr(colon);
  }
  return out;
}

std::string merge_sent_cookies(std::string_view sent, std::string_view received) {
  std::string sent_text = trim_spaces(sent);
  std::string received_text = trim_spaces(received);
  // A trailing ';' gets a space, so the split at "; " separates it instead of leaving it on the
  // last cookie.
  if (sent_text.ends_with(';')) sent_text += ' ';
  if (received_text.ends_with(';')) received_text += ' ';
  // Received cookies come first, and a sent cookie is kept only when no received one has its name.
  // Sent "a=1; b=2" with received "b=3; c=deleted" gives "b=3; a=1".
  std::vector<std::string> merged = split_cookie_list(received_text);
  std::vector<std::string> received_names;
  for (const std::string& cookie : merged) received_names.push_back(cookie_name(cookie));
  for (std::string& cookie : split_cookie_list(sent_text)) {
    if (std::find(received_names.begin(), received_names.end(), cookie_name(cookie)) ==
        received_names.end()) {
      merged.push_back(std::move(cookie));
    }
  }
  std::vector<std::string> kept;
  for (std::string& cookie : merged) {
    if (cookie.ends_with("=deleted")) continue;
    if (std::find(kept.begin(), kept.end(), cookie) != kept.end()) continue;
    kept.push_back(std::move(cookie));
  }
  std::string out;
  for (const std::string& cookie : kept) {
    if (!out.empty()) out += "; ";
    out += cookie;
  }
  return out;
}

std::string cookies_from_headers(std::string_view response_headers) {
  std::string out;
  for (const std::string& line : split_crlf_lines(response_headers)) {
    // The name is the text before the first ": ", compared in lower case. The value runs to the
    // first ';', so "Set-Cookie: sid=9; path=/" yields "sid=9".
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || to_lower(line.substr(0, colon)) != "set-cookie") continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    const std::string cookie = trim_spaces(rest.substr(0, rest.find(';')));
    if (cookie.empty()) continue;
    out += cookie;
    out += "; ";
  }
  if (out.ends_with("; ")) out.resize(out.size() - 2);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t left = bytes.size() - i;
  // One or two bytes left over are padded with '=': "Ma" gives "TWE=" and "M" gives "TQ==".
  if (left > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

WebResponse web_request(const WebRequest& request) {
  const std::string wire_url = http_internal::escape_url(gbk_to_utf8(request.url));
  // Checked after escaping, so a URL with a leading space becomes "%20http..." and is refused.
  if (!http_internal::has_web_scheme(wire_url)) return {};
  http_internal::CurlEasy easy = http_internal::new_easy_handle();
  if (!easy) return {};
  CURL* h = easy.get();

  const int method_index = request.method >= 0 && request.method < static_cast<int>(kMethods.size())
                               ? request.method
                               : kWebGet;
  const std::string_view method = kMethods[static_cast<size_t>(method_index)];

  Exchange exchange;
  exchange.handle = h;
  exchange.should_abort = request.should_abort;
  long connect_ms = kOwnConnectTimeoutMs;
  exchange.idle_limit_ms = kOwnIdleTimeoutMs;
  // -1 keeps the request's own limits (60 s to connect, 30 s idle). One second or more sets both,
  // so 5 gives 5000 ms, while 0 and other negatives give 15000 ms.
  if (request.timeout_seconds != -1) {
    const long long t = request.timeout_seconds >= 1 ? request.timeout_seconds * 1000LL : 15000LL;
    // Clamped to the largest 32-bit value because the option takes a long.
    connect_ms = static_cast<long>(std::min<long long>(t, 0x7fffffff));
    exchange.idle_limit_ms = t;
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  const long long total_ms = request.total_timeout_ms > 0 ? request.total_timeout_ms
                                                          : http_internal::default_total_limit_ms();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  // An announced length beyond the bound fails before any byte is stored.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBodyBytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.error_text);

  if (!request.proxy.empty()) {
    const std::string proxy = gbk_to_utf8(request.proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // The credentials are the proxy's: curl puts them on the requests to the
    // proxy itself (its own requests and the tunnel's CONNECT) and never into
    // the headers of a request the proxy passes on.
    if (!request.proxy_user.empty() && request.proxy_auth == 1) {
      const std::string user = gbk_to_utf8(request.proxy_user);
      const std::string password = gbk_to_utf8(request.proxy_password);
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, wire_url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.forbid_redirects ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);

  std::string header_text = request.extra_headers;
  if (request.complete_headers) {
    // Completed with request.url, the text as given, so Referer carries the URL before conversion
    // and escaping.
    header_text = complete_request_headers(header_text, request.url, method_index);
  }
  if (request.normalise_header_names) header_text = normalise_header_names(header_text);

  std::vector<Header> headers;
  // The cookie header is set first, so a Cookie line in the header text replaces its value rather
  // than adding a second one.
  const std::string sent_cookies = remove_cookie_markers(request.cookies);
  if (!sent_cookies.empty()) set_request_header(headers, "Cookie", sent_cookies);
  for (const std::string& line : split_crlf_lines(header_text)) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim_spaces(std::string_view(line).substr(0, colon));
    std::string value = trim_spaces(std::string_view(line).substr(colon + 1));
    if (name.empty() || (name == "Connection" && value == "keep-alive")) continue;
    set_request_header(headers, std::move(name), std::move(value));
  }

  // post_bytes wins when it is not empty. POSTFIELDS keeps only this pointer, which stays valid
  // because it points into the caller's request for the whole perform.
  const std::string_view body =
      !request.post_bytes.empty() ? std::string_view(request.post_bytes) : request.post_text;
  // POST always sends a body, even an empty one. Another method with a body becomes a custom
  // request carrying the post fields, and a bodiless method other than GET becomes a plain custom
  // request.
  const bool has_body = !body.empty() || method == "POST";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  http_internal::CurlHeaderList header_list;
  for (const Header& header : headers) {
    const std::string name = gbk_to_utf8(header.name);
    // An empty value is written as "Name;", curl's way of sending a header with no value; names
    // and values go out as UTF-8.
    header_list.append(header.value.empty() ? name + ";" : name + ": " + gbk_to_utf8(header.value));
  }
  // A bare "Name:" removes curl's own header: its default Accept, Expect: 100-continue, and the
  // form Content-Type it adds to posts.
  if (!has_request_header(headers, "Accept")) header_list.append("Accept:");
  header_list.append("Expect:");
  if (has_body && !has_request_header(headers, "Content-Type")) header_list.append("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  // Started just before the perform, so the idle limit measures from now rather than from setup.
  exchange.last_progress_ms = now_ms();

  // CURLOPT_CUSTOMREQUEST copies its text, so the temporaries above are safe.
  const CURLcode code = curl_easy_perform(h);
  // Called for every outcome; it does nothing unless the code is a certificate failure.
  http_internal::report_certificate_failure(h, code, exchange.error_text);
  if (code != CURLE_OK || exchange.failed) return {};

  WebResponse response;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.body = exchange.body.bytes(exchange.body.size());
  exchange.body.release();
  response.response_headers = utf8_to_gbk(header_lines(exchange.raw_headers));
  response.returned_cookies = cookies_from_headers(response.response_headers);
  if (request.merge_cookies && !sent_cookies.empty()) {
    response.returned_cookies = merge_sent_cookies(sent_cookies, response.returned_cookies);
  }
  return response;
}

// Returns only the body, empty on any failure, with every other request field at its default.
ByteString web_request(std::string_view url, int method) {
  WebRequest request;
  request.url = url;
  request.method = method;
  return web_request(request).body;
}

}  // namespace livekeep
