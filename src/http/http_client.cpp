/*
 * Wraps one libcurl easy handle as a reusable HTTP session. open() validates and normalises a URL
 * and resets the request, the header and cookie setters shape the request, and send() runs the
 * exchange with retries, a deadline shared across hops and, in the cookie modes, redirects
 * followed by hand. The callbacks in HttpClientCallbacks write straight into the client's status,
 * header and body fields, and they start afresh at each status line; the getters read the last
 * reply from those fields. Cookies travel one of three ways chosen by cookie_mode_: through curl's
 * own engine, through the "; name=value; " jar string, or through the http_internal store. Text is
 * kept as GBK and converted to UTF-8 for curl, and replies are converted back.
 */
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <mutex>
#include <new>
#include <random>

#include "http/internal/body_buffer.h"
#include "http/internal/cookie_store.h"
#include "http/internal/curl_util.h"
#include "http/internal/text_search.h"
#include "http/internal/tls_checks.h"
#include "text/encoding.h"
#include "text/text_ops.h"

namespace livekeep {

using http_internal::ifind;
using http_internal::to_lower;

namespace {

// Body capacity that init() reserves for each new handle, before any reply arrives.
constexpr size_t kInitialBodyCapacity = 10240;
// Limit on the hops curl follows by itself within one perform. This applies when redirects are
// left to curl.
constexpr long kMaxAutoRedirects = 10;
// Limit on the hops follow_redirect makes itself, counted in redirect_count_ across nested sends.
// The 21st hop is not taken, and its 3xx reply stays as the result.
constexpr int kMaxManualRedirects = 20;

// Ten CRLF-separated User-Agent lines, split once into g_agents. The last line has no trailing
// CRLF.
constexpr std::string_view kUserAgentLines =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.0.0 Safari/537.36\r\n"
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.61 Safari/537.36\r\n"
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.5026.0 Safari/537.36 Edg/103.0.1254.0\r\n"
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.5026.0 Safari/537.36 Edg/103.0.1253.0\r\n"
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.54 Safari/537.36 Edg/101.0.1210.39\r\n"
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.54 Safari/537.36 Edg/101.0.1210.39\r\n"
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/100.0.4896.127 Safari/537.36\r\n"
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/100.0.4896.60 Safari/537.36\r\n"
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/100.0.4896.60 Safari/537.36\r\n"
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/15.4 Safari/605.1.15";

// Guards the one-time fill of g_agents, so concurrent first callers of user_agents() all see a
// complete array.
std::once_flag g_agents_once;
std::array<std::string, kUserAgentCount> g_agents;

// Monotonic milliseconds for deadlines and stall checks. steady_clock does not jump when the wall
// clock is changed.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// HTTP token characters: letters, digits and the listed symbols. open() rejects any method
// containing something else.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Upper-cases byte by byte. The unsigned char cast keeps bytes above 0x7F from reaching toupper as
// negative values.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces only, not tabs. An all-space input gives an empty string.
std::string left_trim_spaces(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Matches exactly three spellings of the "deleted" value; any other casing counts as an ordinary
// value.
bool ends_in_deletion_marker(std::string_view cookie) {
  return ends_with(cookie, "=deleted;") || ends_with(cookie, "=DELETED;") ||
         ends_with(cookie, "=Deleted;");
}

// Reads a decimal Content-Length value; -1 when it is not a number that fits.
int parse_content_length(std::string_view value) {
  // Leading blanks are skipped, then digits are read up to the first non-digit. " 1234" gives
  // 1234, "12x" gives 12, and "x" or an empty value gives -1. The INT_MAX check inside the loop
  // stops the running value before the int cast could overflow.
  size_t i = value.find_first_not_of(" \t");
  if (i == std::string_view::npos || !std::isdigit(static_cast<unsigned char>(value[i]))) {
    return -1;
  }
  long long n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > INT_MAX) return -1;
  }
  return static_cast<int>(n);
}

// Each "Set-Cookie:" line's cookie text: name, "=", value and ";", without
// attributes. A line that carries no ";" ends its cookie at the line's end,
// so one line never runs into the next.
std::vector<std::string> set_cookie_texts(std::string_view headers) {
  std::vector<std::string> cookies;
  size_t pos = 0;
  // Each match moves the search past the line just read. "Set-Cookie: sid=xy; Path=/\r\n" yields
  // "sid=xy;", and "Set-Cookie: a=1\r\n" yields "a=1;".
  while ((pos = ifind(headers, "Set-Cookie:", pos)) != std::string_view::npos) {
    // 11 is the length of "Set-Cookie:".
    pos += 11;
    size_t line_end = headers.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = headers.size();
    std::string_view line = headers.substr(pos, line_end - pos);
    const size_t semicolon = line.find(';');
    std::string text = left_trim_spaces(line.substr(0, semicolon));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    text += ';';
    cookies.push_back(std::move(text));
    pos = line_end;
  }
  return cookies;
}

// Splits at every separator and keeps empty pieces. "a;b;" gives "a", "b" and "", and an empty
// text gives one empty piece. When end is npos, end - start still reaches the end of text.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide set-up and the User-Agent pool.

void http_global_init() {
  static std::once_flag once;
  // The function-local once_flag turns every later call into a no-op, so curl's global set-up runs
  // once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void fill_user_agents() {
  std::call_once(g_agents_once, [] {
    const std::vector<std::string> lines = split_crlf_lines(kUserAgentLines);
    // Lines beyond kUserAgentCount are ignored, and slots past the last line stay empty strings.
    for (size_t i = 0; i < kUserAgentCount && i < lines.size(); ++i) g_agents[i] = lines[i];
  });
}

const std::array<std::string, kUserAgentCount>& user_agents() {
  fill_user_agents();
  return g_agents;
}

std::string pick_user_agent() {
  // Each thread has its own engine, seeded once from random_device, so threads never share
  // generator state.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(1, kUserAgentCount);
  // The draw runs from 1 to kUserAgentCount and then drops by one, so every index from 0 to
  // kUserAgentCount-1 is equally likely.
  return user_agents()[pick(engine) - 1];
}

// ---------------------------------------------------------------------------
// Callbacks from curl. None of them lets an exception escape.

struct HttpClientCallbacks {
  // Receives one header line per call, including each status line. Returning anything but bytes
  // makes curl fail the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpClient*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    try {
      if (line.starts_with("HTTP/")) {
        // A new reply (an interim or a followed one) replaces the last.
        self->raw_headers_.clear();
        self->body_buffer_->clear();
        self->status_code_ = 0;
        self->status_text_.clear();
        // For "HTTP/1.1 200 OK\r\n", code_at is 8, at most three digits give 200, and the
        // remaining " OK\r\n" trims to "OK". A status line without a space leaves the code at 0.
        const size_t code_at = line.find(' ');
        if (code_at != std::string_view::npos) {
          std::string_view rest = line.substr(code_at + 1);
          int code = 0;
          size_t i = 0;
          for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]));
               ++i) {
            code = code * 10 + (rest[i] - '0');
          }
          self->status_code_ = code;
          rest.remove_prefix(i);
          const size_t end = rest.find_first_of("\r\n");
          self->status_text_ = trim_spaces(rest.substr(0, end));
        }
      }
      // A head without end fails the call like a body beyond the bound.
      if (self->raw_headers_.size() + line.size() > http_internal::kMaxReplyHeaderBytes) return 0;
      self->raw_headers_.append(line);
    } catch (...) {
      // Any exception from the string operations becomes a failed transfer instead of crossing
      // into curl's C frames.
      return 0;
    }
    return bytes;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    // The buffer was cleared at this reply's status line, so it holds only the body of the reply
    // now arriving.
    auto* self = static_cast<HttpClient*>(user);
    const size_t bytes = size * count;
    // Past the bound the transfer stops and the send fails.
    if (self->body_buffer_->size() + bytes > kMaxReplyBodyBytes) return 0;
    curl_off_t length = -1;
    // The announced length, or -1 when curl does not know it, is handed to append together with
    // the chunk.
    curl_easy_getinfo(self->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Out of memory stops the transfer, which then fails.
    return self->body_buffer_->append(data, bytes, length) ? bytes : 0;
  }

  // Stall timer: progress_at_ms_ moves whenever either byte count changes, and the limit is
  // measured from it. The send limit applies while an upload is unfinished and the receive limit
  // otherwise, and 0 disables the check. With a 5000 ms receive limit, 5001 ms without a new byte
  // returns 1 and curl ends the perform.
  static int on_tick(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
    auto* self = static_cast<HttpClient*>(user);
    const long long now = now_ms();
    if (dlnow != self->last_dlnow_ || ulnow != self->last_ulnow_) {
      self->last_dlnow_ = dlnow;
      self->last_ulnow_ = ulnow;
      self->progress_at_ms_ = now;
    }
    const bool sending = ultotal > 0 && ulnow < ultotal;
    const int limit = sending ? self->send_timeout_ms_ : self->receive_timeout_ms_;
    if (limit > 0 && now - self->progress_at_ms_ > limit) return 1;
    // The caller's check runs only once no timer has fired. Any exception counts as a request to
    // abort, and abort_requested_ stays set until the next perform_once, so send() stops retrying.
    if (self->should_abort_) {
      try {
        if (self->should_abort_()) self->abort_requested_ = true;
      } catch (...) {
        self->abort_requested_ = true;
      }
    }
    return self->abort_requested_ ? 1 : 0;
  }
};

// ---------------------------------------------------------------------------
// Session.

HttpClient::HttpClient() : body_buffer_(std::make_unique<http_internal::BodyBuffer>()) {
  // init() must come first because apply_defaults() sets the timeouts only on an existing handle.
  init();
  apply_defaults();
}

HttpClient::~HttpClient() {
  close();
}

// Does nothing while a handle exists. If creation fails, curl_ stays null and every method that
// checks it returns false. Ownership moves from CurlEasy to the raw pointer, which close() frees.
void HttpClient::init(std::string_view user_agent) {
  if (curl_ != nullptr) return;
  curl_ = http_internal::new_easy_handle().release();
  if (curl_ == nullptr) return;
  // The agent is kept as GBK for user_agent_ and sent to curl as UTF-8.
  user_agent_ = user_agent.empty() ? std::string(kDefaultClientAgent) : std::string(user_agent);
  const std::string agent = gbk_to_utf8(user_agent_);
  curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // the session's own cookie engine
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &HttpClientCallbacks::on_header);
  // Every callback receives this pointer and writes into the client's fields directly.
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClientCallbacks::on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &HttpClientCallbacks::on_tick);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms_));
  // curl writes up to CURL_ERROR_SIZE bytes into the error buffer, so the array must be at least
  // that large.
  static_assert(std::tuple_size_v<decltype(error_text_)> >= CURL_ERROR_SIZE);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text_.data());
  body_buffer_->reserve_first(kInitialBodyCapacity);
}

void HttpClient::close() {
  // The request state is cleared before the handle is freed. Proxy credentials still waiting are
  // dropped. cookie_mode_ and the jar are left alone; reset() restores them through
  // apply_defaults().
  close_request();
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_ = nullptr;
  connected_ = false;
  body_buffer_->release();
  body_length_ = 0;
  content_length_ = 0;
  port_ = 0;
  redirects_disabled_ = false;
  proxy_credentials_pending_ = false;
  response_headers_.clear();
  raw_headers_.clear();
  proxy_user_.clear();
  proxy_password_.clear();
  host_.clear();
  url_.clear();
  proxy_.clear();
}

bool HttpClient::apply_defaults() {
  use_default_headers_ = true;
  cookie_mode_ = 0;
  // The jar starts as "; " and entries are appended as "name=value; ", so any entry can be found
  // by searching for "; name=".
  cookie_jar_ = "; ";
  return set_timeouts() && set_total_timeout();
}

bool HttpClient::reset(std::string_view user_agent) {
  // The old handle is cleaned up, so curl's own cookies and cached connections go with it.
  close();
  init(user_agent);
  apply_defaults();
  return curl_ != nullptr;
}

std::size_t HttpClient::body_capacity() const {
  return body_buffer_->capacity();
}

CURL* HttpClient::session_handle() const {
  return curl_;
}
CURL* HttpClient::connection_handle() const {
  // Null until open() records a host. request_handle is null outside an open request.
  return connected_ ? curl_ : nullptr;
}
CURL* HttpClient::request_handle() const {
  return request_open_ ? curl_ : nullptr;
}

bool HttpClient::set_use_default_headers(bool on) {
  use_default_headers_ = on;
  return true;
}

int HttpClient::set_cookie_mode(int mode) {
  // Out-of-range modes fall back to 0. In mode 0 curl's engine keeps the cookies, in mode 1
  // cookie_jar_ keeps them, and in mode 2 they are stored per URL through http_internal.
  cookie_mode_ = (mode >= 0 && mode <= 2) ? mode : 0;
  return cookie_mode_;
}

void HttpClient::set_abort_check(std::function<bool()> should_abort) {
  should_abort_ = std::move(should_abort);
}

// ---------------------------------------------------------------------------
// Request.

void HttpClient::close_request() {
  // Resetting these flags keeps a Cookie header or a redirect choice made for one request from
  // carrying over to the next.
  request_open_ = false;
  request_headers_.clear();
  auto_cookies_disabled_ = false;
  auto_redirects_disabled_ = false;
}

void HttpClient::clear_response() {
  body_buffer_->clear();
  body_length_ = 0;
  content_length_ = 0;
  response_headers_.clear();
  raw_headers_.clear();
  status_code_ = 0;
  status_text_.clear();
}

bool HttpClient::open(std::string_view method, std::string_view url) {
  if (curl_ == nullptr) return false;

  std::string normalised(url);
  const std::string head = to_lower(url.substr(0, 8));
  if (url.size() < 8 || !(head == "https://" || head.starts_with("http://"))) {
    normalised = "http://" + normalised;
  }

  // The URL is converted to UTF-8 and escaped before curl parses it. owner frees the parsed handle
  // on every return.
  const std::string wire = http_internal::escape_url(gbk_to_utf8(normalised));
  CURLU* parts = curl_url();
  if (parts == nullptr) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owner(parts, &curl_url_cleanup);
  if (curl_url_set(parts, CURLUPART_URL, wire.c_str(), 0) != CURLUE_OK) return false;

  auto get = [parts](CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    std::string out;
    // A missing part gives an empty string. curl_free accepts the null left by a failed get.
    if (curl_url_get(parts, part, &value, flags) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  const std::string scheme = get(CURLUPART_SCHEME);
  const std::string host = get(CURLUPART_HOST);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so port_text is not
  // empty just because no port was written.
  const std::string port_text = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port_text.empty() || (scheme != "http" && scheme != "https")) return false;

  // curl reports an empty path as "/", so look at the text itself: a URL whose
  // path is empty asks for "/" and its query is dropped.
  const size_t authority = wire.find("://") + 3;
  const size_t path_at = wire.find_first_of("/?#", authority);
  const bool empty_path = path_at == std::string::npos || wire[path_at] != '/';
  if (empty_path) curl_url_set(parts, CURLUPART_QUERY, nullptr, 0);
  // The fragment is always removed and never sent.
  curl_url_set(parts, CURLUPART_FRAGMENT, nullptr, 0);

  std::string method_text = method.empty() ? std::string("GET") : upper_ascii(method);
  if (!std::all_of(method_text.begin(), method_text.end(),
                   [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return false;  // a method never carries spaces or line breaks
  }

  // State is cleared only after every check has passed, so a rejected URL or method leaves the
  // previous reply readable.
  clear_response();
  close_request();

  const std::string host_gbk = utf8_to_gbk(host);
  const int port = std::atoi(port_text.c_str());
  // host_ is stored as GBK, so the comparison is made in GBK. A new host or port changes only this
  // bookkeeping; curl picks the connection itself.
  if (!connected_ || host_gbk != host_ || port != port_) {
    // curl keeps the previous connection in its cache and opens the new one on
    // the next send; a failed connect shows as a failed send.
    host_ = host_gbk;
    port_ = port;
    connected_ = true;
  }

  // An empty method, as follow_redirect passes, leaves is_post_ from the previous request, so the
  // default Content-Type choice carries over to the hop.
  if (!method.empty() && use_default_headers_) is_post_ = method_text == "POST";
  method_ = std::move(method_text);
  std::string path = get(CURLUPART_PATH);
  const std::string query = get(CURLUPART_QUERY);
  object_path_ = empty_path ? "/" : (query.empty() ? path : path + "?" + query);
  // redirect_location uses 2 for https and 1 for http.
  scheme_ = scheme == "https" ? 2 : 1;
  url_ = std::move(normalised);
  wire_url_ = get(CURLUPART_URL);
  // The request is open only if curl could rebuild the URL. send() and the header setters require
  // it.
  request_open_ = !wire_url_.empty();
  return request_open_;
}

void HttpClient::prepare_send() {
  // Proxy credentials stored while no request was open are applied here once, then wiped from the
  // client's strings.
  if (proxy_credentials_pending_) {
    const std::string user = gbk_to_utf8(proxy_user_);
    const std::string password = gbk_to_utf8(proxy_password_);
    curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, password.c_str());
    proxy_credentials_pending_ = false;
    proxy_user_.clear();
    proxy_password_.clear();
  }
  // In cookie modes 1 and 2, curl's automatic redirects are turned off so that follow_redirect
  // makes each hop and handles the cookies of every reply.
  if (redirects_disabled_ || cookie_mode_ > 0) auto_redirects_disabled_ = true;
  if (cookie_mode_ != 0) {
    auto_cookies_disabled_ = true;
    // The jar or store Cookie header replaces any Cookie line already set, or adds one.
    if (cookie_mode_ == 1) add_jar_cookie_header();
    if (cookie_mode_ == 2) add_system_cookie_header();
  }
}

void HttpClient::add_default_headers(bool has_body) {
  // kHeaderAddIfNew lets any header the caller already set win over these defaults.
  add_header_line("Accept:*/*", kHeaderAddIfNew);
  add_header_line("Accept-Language:zh-cn", kHeaderAddIfNew);
  add_header_line("Cache-Control:no-cache", kHeaderAddIfNew);
  if (is_post_ || has_body) {
    add_header_line("Content-Type:application/x-www-form-urlencoded", kHeaderAddIfNew);
  }
}

// Only failures where no reply arrived count as retryable. Timeouts, certificate failures and the
// like end the send at once.
bool HttpClient::is_retryable(int curl_code) const {
  switch (curl_code) {
    case CURLE_COULDNT_CONNECT:  // cannot connect
    case CURLE_SEND_ERROR:       // connection reset or closed
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

bool HttpClient::send(std::string_view body, int keep_existing, int retries) {
  if (!request_open_ || curl_ == nullptr) return false;
  // Manual redirect hops send from inside this send and share its limit.
  if (send_depth_ == 0)
    send_deadline_ms_ = total_timeout_ms_ > 0 ? now_ms() + total_timeout_ms_ : 0;
  // The guard below undoes this on every return path, so depth is 0 again after the outermost
  // send, even when a nested hop fails.
  ++send_depth_;
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{send_depth_};

  prepare_send();
  // Default headers are added once, before the loop; every attempt sends the same
  // request_headers_.
  if (use_default_headers_) add_default_headers(!body.empty());

  bool received = false;
  // Up to max(retries, 0) + 1 performs: retries of 2 allows three, and a negative count allows
  // one.
  for (int attempt = 0; attempt <= std::max(retries, 0); ++attempt) {
    const int code = perform_once(body);
    if (abort_requested_) break;
    // Success needs both CURLE_OK and a parsed status line.
    if (code == CURLE_OK && status_code_ > 0) {
      received = true;
      break;
    }
    // A reply that began and then broke off is not asked for again.
    if (status_code_ > 0 || !is_retryable(code)) break;
  }
  if (!received) {
    // Nothing of a failed exchange may pass for a reply.
    clear_response();
    body_buffer_->trim();
    return false;
  }
  // Headers are read before any hop is followed, so cookies from a 3xx reply are recorded before
  // the next request goes out.
  read_response_headers(keep_existing);
  follow_redirect(keep_existing, retries);
  // A followed hop that failed leaves no reply behind.
  return status_code_ > 0;
}

bool HttpClient::send_bytes(const ByteString& body, int keep_existing, int retries) {
  return send(std::string_view(body), keep_existing, retries);
}

int HttpClient::perform_once(std::string_view body) {
  // The handle keeps its options between sends, so every option one request may change is set
  // again or reset here.
  clear_response();
  abort_requested_ = false;
  CURL* h = curl_;
  long total_ms = 0;
  // The time left before the shared deadline becomes curl's total timeout. Once the deadline has
  // passed, CURLE_OPERATION_TIMEDOUT is returned without any network traffic, and 0 means no
  // limit.
  if (send_deadline_ms_ > 0) {
    const long long left = send_deadline_ms_ - now_ms();
    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
    total_ms = static_cast<long>(std::min<long long>(left, LONG_MAX));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  // An announced length beyond the bound fails before any byte is stored.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBodyBytes));
  http_internal::apply_certificate_checks(h);
  error_text_[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, wire_url_.c_str());

  // Method and body. POST goes without a custom method so that a followed
  // 301/302/303 turns into a GET, as browsers do.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A POST without a body still goes out as a POST, with an empty body.
  const bool has_body = !body.empty() || method_ == "POST";
  // HEAD asks for no body. A body is sent as post fields, with the verb overridden unless it is
  // POST (a PUT with a body, say). A non-GET without a body, such as DELETE, sets only the verb.
  if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // The size is set explicitly, so a body containing NUL bytes is sent whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, auto_redirects_disabled_ ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxAutoRedirects);

  http_internal::CurlHeaderList headers;
  for (const Header& header : request_headers_) {
    const std::string name = gbk_to_utf8(header.name);
    // An empty value is written as "Name;", which curl sends as a header with an empty value;
    // "Name:" would suppress the header instead.
    headers.append(header.value.empty() ? name + ";" : name + ": " + gbk_to_utf8(header.value));
  }
  // Only the headers asked for go out: curl's own Accept, Expect and form
  // Content-Type are suppressed unless the request carries them.
  if (!has_header("Accept")) headers.append("Accept:");
  if (!has_header("Expect")) headers.append("Expect:");
  if (has_body && !has_header("Content-Type")) headers.append("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // Without automatic cookies the session's cookies are neither sent nor
  // updated by this request: set them aside and put them back afterwards.
  curl_slist* kept_cookies = nullptr;
  if (auto_cookies_disabled_) {
    // With curl's cookie handling off, the engine's cookies are copied out and then erased, so
    // none go out with this request.
    curl_easy_getinfo(h, CURLINFO_COOKIELIST, &kept_cookies);
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
  }

  last_dlnow_ = 0;
  last_ulnow_ = 0;
  progress_at_ms_ = now_ms();
  const CURLcode code = curl_easy_perform(h);
  http_internal::report_certificate_failure(h, code, error_text_.data());

  if (auto_cookies_disabled_) {
    // Erasing everything again drops any cookie this reply set. Each saved line is then put back,
    // so the engine ends as it began.
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
    for (curl_slist* item = kept_cookies; item != nullptr; item = item->next) {
      curl_easy_setopt(h, CURLOPT_COOKIELIST, item->data);
    }
    curl_slist_free_all(kept_cookies);
  }
  // The header list and the caller's body belong to this call, so the handle must hold no pointer
  // to them afterwards.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  // Clamped so that a body above INT_MAX bytes cannot wrap the int length.
  body_length_ = static_cast<int>(std::min<size_t>(body_buffer_->size(), INT_MAX));
  return code;
}

bool HttpClient::read_response_headers(int keep_existing) {
  // on_header restarts raw_headers_ at every status line, so only the last reply's headers are
  // parsed here.
  if (raw_headers_.empty()) {
    content_length_ = -1;
    return false;
  }
  response_headers_ = utf8_to_gbk(raw_headers_);
  const size_t at = ifind(response_headers_, "\r\nContent-Length:");
  if (at == std::string::npos) {
    content_length_ = -1;
  } else {
    // 17 is the length of "\r\nContent-Length:". The leading CRLF makes the match start a line. A
    // value that is not a number gives -1, the same as a missing header.
    const size_t from = at + 17;
    const size_t end = response_headers_.find("\r\n", from);
    content_length_ = parse_content_length(
        std::string_view(response_headers_)
            .substr(from, end == std::string::npos ? std::string::npos : end - from));
  }
  if (cookie_mode_ == 1) merge_response_cookies(keep_existing);
  if (cookie_mode_ == 2) store_response_cookies(keep_existing);
  return true;
}

void HttpClient::follow_redirect(int keep_existing, int retries) {
  // In mode 0 curl follows redirects itself, and with redirects disabled none are followed. Each
  // hop recurses through open and send, and the count goes back to 0 at the end of the chain, at
  // the limit or on failure.
  if (cookie_mode_ == 0 || redirects_disabled_) return;
  // Only a redirect status is followed; a Location on any other reply (201,
  // for one) names a resource, not a new address to fetch.
  const bool is_redirect = status_code_ >= 300 && status_code_ < 400;
  const std::string location = is_redirect ? redirect_location(1) : std::string();
  if (location.empty()) {
    redirect_count_ = 0;
    return;
  }
  if (++redirect_count_ > kMaxManualRedirects) {
    redirect_count_ = 0;
    return;
  }
  // The empty method makes each hop a GET. A failed send has already cleared the reply, so the
  // outer send reports failure too.
  if (!open({}, location) || !send({}, keep_existing, retries)) redirect_count_ = 0;
}

// ---------------------------------------------------------------------------
// Response.

ByteString HttpClient::response_bytes() {
  // A Content-Length of 0 yields nothing even if bytes arrived. -1 (no header or an unreadable
  // one) still returns the body.
  if (!request_open_ || content_length_ == 0) return {};
  return body_buffer_->bytes(static_cast<size_t>(body_length_));
}

std::string HttpClient::response_text_raw() {
  return response_bytes();
}

std::string HttpClient::response_text() {
  const ByteString bytes = response_bytes();
  if (bytes.empty()) return {};
  // The bytes are converted from UTF-8 to GBK; response_text_raw returns them unconverted.
  return utf8_to_gbk(bytes);
}

int HttpClient::status_code() const {
  return request_open_ ? status_code_ : 0;
}

std::string HttpClient::status_text() const {
  return request_open_ ? status_text_ : "";
}

std::string HttpClient::response_headers_text() const {
  return response_headers_;
}

std::string HttpClient::response_header(std::string_view name) const {
  if (response_headers_.empty() || name.empty()) return {};
  // The leading CRLF makes the match start a header line, so the status line never matches. The
  // value is trimmed on the left only, and a last line without CRLF runs to the end of the text.
  const std::string needle = "\r\n" + std::string(name) + ":";
  const size_t at = ifind(response_headers_, needle);
  if (at == std::string::npos) return {};
  const size_t from = at + needle.size();
  const size_t end = response_headers_.find("\r\n", from);
  return left_trim_spaces(
      std::string_view(response_headers_)
          .substr(from, end == std::string::npos ? std::string::npos : end - from));
}

std::string HttpClient::redirect_location(int absolute) const {
  if (response_headers_.empty()) return {};
  // The line must start with the name: "Content-Location:" is another header.
  const size_t at = ifind(response_headers_, "\r\nLocation:");
  if (at == std::string::npos) return {};
  const size_t from = at + 11;
  const size_t end = response_headers_.find("\r\n", from);
  // A value without a terminating CRLF is not returned.
  if (end == std::string::npos) return {};
  std::string value = trim_spaces(std::string_view(response_headers_).substr(from, end - from));
  if (absolute != 1 || value.empty()) return value;

  const std::string scheme = scheme_ == 2 ? "https:" : "http:";
  if (value.starts_with("//")) return scheme + value;
  if (value.starts_with("/")) return scheme + "//" + host_ + ":" + std::to_string(port_) + value;
  if (http_internal::has_web_scheme(value)) return value;
  const size_t slash = url_.rfind('/');
  if (slash == std::string::npos) return url_ + "/" + value;
  return url_.substr(0, slash + 1) + value;
}

// ---------------------------------------------------------------------------
// Options.

bool HttpClient::set_timeouts(std::optional<int> resolve_ms, std::optional<int> connect_ms,
                              std::optional<int> send_ms, std::optional<int> receive_ms) {
  if (curl_ == nullptr) return false;
  const int resolve = resolve_ms.value_or(kResolveTimeoutMs);
  const int connect = connect_ms.value_or(kConnectTimeoutMs);
  // Resolve 5000 and connect 10000 give a connect limit of 15000 ms. If either is 0 or less, the
  // limit is 0.
  connect_timeout_ms_ = (resolve <= 0 || connect <= 0) ? 0 : resolve + connect;
  // Negative values become 0, which on_tick treats as no stall limit.
  send_timeout_ms_ = std::max(send_ms.value_or(kSendTimeoutMs), 0);
  receive_timeout_ms_ = std::max(receive_ms.value_or(kReceiveTimeoutMs), 0);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms_));
  return true;
}

bool HttpClient::set_total_timeout(std::optional<int> total_ms) {
  if (curl_ == nullptr) return false;
  const long long limit = total_ms ? *total_ms : http_internal::default_total_limit_ms();
  // The value is clamped to 0..INT_MAX. At 0, send() sets no deadline.
  total_timeout_ms_ = static_cast<int>(std::clamp<long long>(limit, 0, INT_MAX));
  return true;
}

bool HttpClient::set_proxy(std::string_view proxy, std::string_view user,
                           std::string_view password) {
  if (curl_ == nullptr) return false;
  if (proxy.empty()) {
    proxy_.clear();
    // An empty proxy string tells curl to use no proxy.
    return curl_easy_setopt(curl_, CURLOPT_PROXY, "") == CURLE_OK;
  }
  // With a request open the credentials take effect now. Otherwise they are kept as GBK and
  // applied by prepare_send() at the next send.
  if (request_open_) {
    const std::string u = gbk_to_utf8(user);
    const std::string p = gbk_to_utf8(password);
    curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, u.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, p.c_str());
  } else {
    proxy_user_ = user;
    proxy_password_ = password;
    proxy_credentials_pending_ = true;
  }
  proxy_ = proxy;
  const std::string wire = gbk_to_utf8(proxy);
  return curl_easy_setopt(curl_, CURLOPT_PROXY, wire.c_str()) == CURLE_OK;
}

bool HttpClient::set_credentials(std::string_view user, std::string_view password, int targets,
                                 int scheme) {
  if (curl_ == nullptr) return false;
  unsigned long method = 0;
  if (scheme & kAuthSchemeBasic) method |= CURLAUTH_BASIC;
  if (scheme & kAuthSchemeNtlm) method |= CURLAUTH_NTLM;
  if (scheme & kAuthSchemeDigest) method |= CURLAUTH_DIGEST;
  if (scheme & kAuthSchemeNegotiate) method |= CURLAUTH_NEGOTIATE;
  // The scheme bits are OR'd together, so several may be offered at once. Bits with no match give
  // 0 and a false result.
  if (method == 0) return false;
  const std::string u = gbk_to_utf8(user);
  const std::string p = gbk_to_utf8(password);
  if (targets == kAuthTargetProxy) {
    return curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, method) == CURLE_OK &&
           curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, u.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, p.c_str()) == CURLE_OK;
  }
  // targets must be exactly the proxy or the server value; anything else is refused.
  if (targets != kAuthTargetServer) return false;
  return curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, method) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_USERNAME, u.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_PASSWORD, p.c_str()) == CURLE_OK;
}

bool HttpClient::set_option(int, int option_id, const void* value, std::size_t value_size) {
  if (curl_ == nullptr || value == nullptr) return false;
  const auto option = static_cast<CURLoption>(option_id);
  // The first argument is ignored. Looking the id up rejects unknown options and gives the type
  // used below.
  const curl_easyoption* info = curl_easy_option_by_id(option);
  if (info == nullptr) return false;
  // The protocol restriction, the progress callback and the certificate
  // checks are the client's own.
  const std::string_view name = info->name;
  // Names are matched by substring, so every option whose name contains PROTOCOLS is refused.
  if (name.find("PROTOCOLS") != std::string_view::npos || name == "NOPROGRESS") return false;
  for (std::string_view guarded : {"SSL_VERIFY", "CAINFO", "CAPATH"}) {
    if (name.find(guarded) != std::string_view::npos) return false;
  }
  // Set again at every send, so a raw value would silently not hold.
  for (std::string_view own : {"TIMEOUT", "TIMEOUT_MS", "MAXFILESIZE", "MAXFILESIZE_LARGE"}) {
    if (name == own) return false;
  }
  switch (info->type) {
    case CURLOT_LONG:
    case CURLOT_VALUES: {
      long number = 0;
      // int-sized or long-sized input is accepted and widened to long. Other sizes are refused
      // rather than misread.
      if (value_size == sizeof(int)) {
        number = *static_cast<const int*>(value);
      } else if (value_size == sizeof(long)) {
        number = *static_cast<const long*>(value);
      } else {
        return false;
      }
      return curl_easy_setopt(curl_, option, number) == CURLE_OK;
    }
    case CURLOT_OFF_T: {
      if (value_size != sizeof(curl_off_t)) return false;
      return curl_easy_setopt(curl_, option, *static_cast<const curl_off_t*>(value)) == CURLE_OK;
    }
    case CURLOT_STRING: {
      // value_size bytes are copied into a std::string, so the caller's text needs no NUL
      // terminator.
      const std::string text(static_cast<const char*>(value), value_size);
      return curl_easy_setopt(curl_, option, text.c_str()) == CURLE_OK;
    }
    default:
      // Pointer, callback, list and blob options are refused.
      return false;
  }
}

void HttpClient::set_follow_redirects(bool follow) {
  redirects_disabled_ = !follow;
}

// ---------------------------------------------------------------------------
// Request headers.

bool HttpClient::has_header(std::string_view name) const {
  // Both sides are lowercased, so the comparison ignores ASCII case.
  const std::string lower = to_lower(name);
  return std::any_of(request_headers_.begin(), request_headers_.end(),
                     [&](const Header& h) { return to_lower(h.name) == lower; });
}

bool HttpClient::add_header_line(std::string_view line, std::uint32_t modifiers) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string name = trim_spaces(line.substr(0, colon));
  std::string value = trim_spaces(line.substr(colon + 1));
  if (name.empty()) return false;
  const std::string lower = to_lower(name);
  auto same = [&](const Header& h) { return to_lower(h.name) == lower; };
  auto found = std::find_if(request_headers_.begin(), request_headers_.end(), same);

  // kHeaderAddIfNew is checked first and overrides the other flags: an existing name of any case
  // makes it return false.
  if (modifiers & kHeaderAddIfNew) {
    if (found != request_headers_.end()) return false;
    request_headers_.push_back({std::move(name), std::move(value)});
    return true;
  }
  if (modifiers & kHeaderReplace) {
    if (found == request_headers_.end()) {
      // Replace on an absent name adds a line only with kHeaderAdd and a non-empty value. With
      // kHeaderAdd and an empty value it returns true and adds nothing; without kHeaderAdd it
      // returns false.
      if (!(modifiers & kHeaderAdd) || value.empty()) return (modifiers & kHeaderAdd) != 0;
      request_headers_.push_back({std::move(name), std::move(value)});
      return true;
    }
    if (value.empty()) {
      // An empty value removes every line of that name.
      std::erase_if(request_headers_, same);
      return true;
    }
    found->value = std::move(value);
    // Later duplicates of the same name go: replacing leaves one line.
    request_headers_.erase(std::remove_if(std::next(found), request_headers_.end(), same),
                           request_headers_.end());
    return true;
  }
  // Without flags the line is appended, and duplicates are kept.
  request_headers_.push_back({std::move(name), std::move(value)});
  return true;
}

bool HttpClient::add_header_block(std::string_view block, std::uint32_t modifiers) {
  bool ok = true;
  for (const std::string& line : split_crlf_lines(block)) {
    if (line.empty()) continue;
    // Later lines are processed even after a failure, and the result is false if any line failed.
    // Empty lines are skipped.
    ok = add_header_line(line, modifiers) && ok;
  }
  return ok;
}

bool HttpClient::set_header(std::string_view name, std::string_view value,
                            std::uint32_t modifiers) {
  if (!request_open_ || name.empty()) return false;
  // In mode 0, a Cookie header set by hand turns off curl's cookies for this request, so two
  // Cookie sources never mix. close_request() clears the flag.
  if (cookie_mode_ == 0 && to_lower(name) == "cookie") auto_cookies_disabled_ = true;
  return add_header_block(std::string(name) + ":" + std::string(value), modifiers);
}

bool HttpClient::remove_header(std::string_view name) {
  if (!request_open_ || name.empty()) return false;
  // Replace with an empty value erases every line of the name. An absent name gives false.
  return add_header_line(std::string(name) + ":", kHeaderReplace);
}

bool HttpClient::set_request_cookies(std::string_view cookies) {
  // Modes 1 and 2 need no open request; mode 0 does, since it sets a header.
  if (cookie_mode_ == 1) return merge_cookies(cookies);
  if (cookie_mode_ == 2) return set_system_cookies(cookies);
  if (!request_open_) return false;
  auto_cookies_disabled_ = true;
  return set_header("Cookie", cookies);
}

bool HttpClient::set_user_agent(std::string_view value) {
  return set_header("User-Agent", value);
}

bool HttpClient::set_referer(std::optional<std::string_view> value) {
  return set_header("Referer", value.value_or(url_));
}

bool HttpClient::set_accept(std::string_view value) {
  return set_header("Accept", value);
}

bool HttpClient::set_accept_language(std::string_view value) {
  return set_header("Accept-Language", value);
}

bool HttpClient::set_content_type(std::string_view value) {
  return set_header("Content-Type", value);
}

bool HttpClient::set_ajax_header() {
  return set_header("x-requested-with", "XMLHttpRequest");
}

bool HttpClient::set_client_ip(std::string_view ip) {
  if (!request_open_) return false;
  const std::string value(ip);
  // Each of the four headers is replaced or added. An empty ip removes them.
  return add_header_block("X-Forwarded-For:" + value + "\r\nCLIENT_IP:" + value +
                              "\r\nVIA:" + value + "\r\nREMOTE_ADDR:" + value,
                          kHeaderAdd | kHeaderReplace);
}

// ---------------------------------------------------------------------------
// Cookies.

void HttpClient::merge_response_cookies(int keep_existing) {
  for (const std::string& text : set_cookie_texts(response_headers_)) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = text.substr(0, equals + 1);
    const bool deletion = ends_in_deletion_marker(text);
    // The key ends in '=' and the search adds "; ", so only whole names match: "; b=" is not found
    // in "; ab=1; ".
    const size_t at = cookie_jar_.find("; " + key);
    if (at == std::string::npos) {
      if (!deletion) cookie_jar_ += text + " ";
      continue;
    }
    // With keep_existing 1, an empty value does not overwrite a stored one, and a deletion marker
    // does not remove it.
    if (keep_existing == 1 && text == key + ";") continue;
    const size_t value_end = cookie_jar_.find("; ", at + 2 + key.size());
    if (value_end == std::string::npos) continue;
    if (deletion) {
      // Erasing from after the ';' through the entry's own ';' leaves the neighbours joined by ";
      // ". Deleting a from "; a=1; b=2; " gives "; b=2; ".
      if (keep_existing != 1) cookie_jar_.erase(at + 1, value_end - at);
      continue;
    }
    // Replaces name, value and ';' together: "a=3;" turns "; a=1; b=2; " into "; a=3; b=2; ".
    cookie_jar_.replace(at + 2, value_end + 1 - (at + 2), text);
  }
}

void HttpClient::store_response_cookies(int keep_existing) {
  for (const std::string& text : set_cookie_texts(response_headers_)) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (ends_in_deletion_marker(text)) {
      // A deletion is stored as an empty value unless keep_existing is 1.
      if (keep_existing != 1) http_internal::store_cookie(url_, name, "");
      continue;
    }
    // "sid=xy;" has its '=' at 3 and size 7, so 7 - 3 - 2 = 2 characters give "xy".
    const std::string value = text.substr(equals + 1, text.size() - equals - 2);
    if (value.empty() && keep_existing == 1) continue;
    http_internal::store_cookie(url_, name, value);
  }
}

bool HttpClient::add_jar_cookie_header() {
  const std::string cookies = cookie_jar_text();
  // An empty jar adds no header and returns false.
  if (cookies.empty()) return false;
  return add_header_line("Cookie:" + cookies, kHeaderAdd | kHeaderReplace);
}

bool HttpClient::add_system_cookie_header() {
  const std::string cookies = http_internal::cookies_for(url_);
  if (cookies.empty()) return false;
  return add_header_line("Cookie:" + cookies, kHeaderAdd | kHeaderReplace);
}

bool HttpClient::set_system_cookies(std::string_view cookies) {
  bool stored = false;
  // Pieces without '=' are skipped. The result is true if any cookie was stored.
  for (std::string_view piece : split_at(cookies, ';')) {
    const std::string cookie = left_trim_spaces(piece);
    const size_t equals = cookie.find('=');
    if (equals == std::string::npos) continue;
    stored =
        http_internal::store_cookie(url_, cookie.substr(0, equals), cookie.substr(equals + 1)) ||
        stored;
  }
  return stored;
}

std::string HttpClient::cookie_jar_text(std::optional<std::string_view> cookies) {
  // Without an argument, returns the jar without its outer "; ": "; a=1; b=2; " gives "a=1; b=2".
  if (!cookies) {
    std::string_view jar = cookie_jar_;
    if (jar.starts_with("; ")) jar.remove_prefix(2);
    if (ends_with(jar, "; ")) jar.remove_suffix(2);
    return std::string(jar);
  }
  std::string jar(*cookies);
  // The new jar gets the "; " framing the search code relies on: "a=1; b=2" becomes "; a=1; b=2;
  // ", and "a=1;" becomes "; a=1; ". The argument is returned as given.
  if (!jar.starts_with("; ")) jar = "; " + jar;
  if (!ends_with(jar, "; ")) jar += ends_with(jar, ";") ? " " : "; ";
  cookie_jar_ = std::move(jar);
  return std::string(*cookies);
}

std::string HttpClient::jar_cookie(std::string_view name, bool with_name) const {
  if (name.empty()) return {};
  const std::string key = "; " + std::string(name) + "=";
  const size_t at = cookie_jar_.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  // The value runs to the next ';', or to the end if none follows.
  const size_t end = cookie_jar_.find(';', from);
  const std::string value =
      cookie_jar_.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return with_name ? std::string(name) + "=" + value : value;
}

bool HttpClient::merge_cookies(std::string_view cookies) {
  const std::string before = cookie_jar_;
  for (std::string_view piece : split_at(cookies, ';')) {
    const std::string cookie = trim_spaces(piece);
    const size_t equals = cookie.find('=');
    // Pieces are trimmed; pieces without '=' or with an empty name ("=x") are skipped. An existing
    // entry is replaced up to its ';', keeping the "; " framing, and the result reports whether
    // the jar changed.
    if (equals == std::string::npos || equals == 0) continue;
    const size_t at = cookie_jar_.find("; " + cookie.substr(0, equals + 1));
    if (at == std::string::npos) {
      cookie_jar_ += cookie + "; ";
      continue;
    }
    const size_t end = cookie_jar_.find("; ", at + 2);
    if (end == std::string::npos) continue;
    cookie_jar_.replace(at + 2, end - (at + 2), cookie);
  }
  return cookie_jar_ != before;
}

bool HttpClient::remove_cookies(std::string_view names) {
  bool removed = false;
  for (std::string_view piece : split_at(names, ';')) {
    // Each name ends at '=', so "a=1; b" removes both a and b. The erase takes "name=value; "
    // whole.
    const std::string name = trim_spaces(piece.substr(0, piece.find('=')));
    if (name.empty()) continue;
    const size_t at = cookie_jar_.find("; " + name + "=");
    if (at == std::string::npos) continue;
    const size_t end = cookie_jar_.find("; ", at + 2);
    if (end == std::string::npos) continue;
    cookie_jar_.erase(at + 2, end + 2 - (at + 2));
    removed = true;
  }
  return removed;
}

std::string HttpClient::response_cookies() const {
  std::string out;
  for (const std::string& text : set_cookie_texts(response_headers_)) {
    if (text.find('=') == std::string::npos || ends_in_deletion_marker(text)) continue;
    // Cookies are joined with spaces, and the final ';' is dropped, giving "a=1; b=2".
    if (!out.empty()) out += ' ';
    out += text;
  }
  if (!out.empty()) out.pop_back();  // the final ";"
  return out;
}

std::string HttpClient::response_cookie(std::string_view name) const {
  if (name.empty()) return {};
  size_t at = ifind(response_headers_, "Set-Cookie: " + std::string(name) + "=");
  // The first try matches "Set-Cookie: " (12 characters) with a space; the fallback matches
  // "Set-Cookie:" (11) without one. The value ends at ';' or at the line end.
  size_t skip = 12 + name.size() + 1;
  if (at == std::string::npos) {
    at = ifind(response_headers_, "Set-Cookie:" + std::string(name) + "=");
    skip = 11 + name.size() + 1;
  }
  if (at == std::string::npos) return {};
  const size_t from = at + skip;
  const size_t end = response_headers_.find_first_of(";\r\n", from);
  return response_headers_.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace livekeep
