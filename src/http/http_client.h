// The reusable HTTP/HTTPS client object and the browser User-Agent pool.
//
// Every text handed to or returned by HttpClient is GBK; the client converts
// URLs, header lines and credentials to UTF-8 at its edge and hands bodies over
// as their bytes. A client is created for one operation on one thread and
// destroyed when it returns. Failures are results (false, 0, empty text); no
// operation throws.
//
// The client sits on one libcurl easy handle: the handle is the session, it
// keeps the connection to the last host and port open for the next request,
// and the request is the per-send state kept in the object. Only http and
// https are ever fetched, on redirects too; certificates are always verified
// (http/tls.h). A body is held in memory up to kMaxReplyBodyBytes, and a send
// ends after kTotalTimeoutMs however slowly the server keeps talking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace livekeep {

namespace http_internal {
class BodyBuffer;
}

// Body bytes travel in a std::string; they are never converted.
using ByteString = std::string;

// Runs the process-wide libcurl initialisation exactly once; every entry
// point of this library calls it, so callers need not.
void http_global_init();

// The ten browser User-Agent texts. fill_user_agents is idempotent and
// thread-safe; user_agents and pick_user_agent fill the pool on first use.
inline constexpr std::size_t kUserAgentCount = 10;
void fill_user_agents();
const std::array<std::string, kUserAgentCount>& user_agents();
// Entry k of the pool, k uniformly random in 1..10.
std::string pick_user_agent();

// Header modifiers of set_header (the values of the original platform).
inline constexpr std::uint32_t kHeaderAddIfNew = 0x10000000;
inline constexpr std::uint32_t kHeaderAdd = 0x20000000;
inline constexpr std::uint32_t kHeaderReplace = 0x80000000;

// set_credentials: targets and schemes.
inline constexpr int kAuthTargetServer = 0;
inline constexpr int kAuthTargetProxy = 1;
inline constexpr int kAuthSchemeBasic = 1;
inline constexpr int kAuthSchemeNtlm = 2;
inline constexpr int kAuthSchemeDigest = 8;
inline constexpr int kAuthSchemeNegotiate = 16;

// Default time-outs in milliseconds.
inline constexpr int kResolveTimeoutMs = 10000;
inline constexpr int kConnectTimeoutMs = 15000;
inline constexpr int kSendTimeoutMs = 120000;
inline constexpr int kReceiveTimeoutMs = 300000;
// The longest one send may take, its redirects and retries included: a server
// that sends a byte now and then never trips the idle time-outs.
inline constexpr int kTotalTimeoutMs = 60000;

// The longest reply body read into memory; a longer one fails the call.
inline constexpr std::size_t kMaxReplyBodyBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kDefaultClientAgent =
    "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)";

class HttpClient {
 public:
  // Opens the session (init with no agent) and applies the defaults.
  HttpClient();
  ~HttpClient();
  // A client owns its curl handle; it is neither copied nor moved.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // --- session -------------------------------------------------------------
  // Opens the session with the given agent (empty: kDefaultClientAgent).
  void init(std::string_view user_agent = {});
  // Closes request, connection and session; keeps the cookie jar and modes.
  void close();
  // use_default_headers, cookie mode 0, an empty jar "; ", the four default
  // time-outs and the total limit.
  bool apply_defaults();
  // close, init, apply_defaults.
  bool reset(std::string_view user_agent = {});

  // --- internal steps, public as in the original object ---------------------
  void merge_response_cookies(int keep_existing = 0);
  void store_response_cookies(int keep_existing = 0);
  bool set_system_cookies(std::string_view cookies);
  bool add_jar_cookie_header();
  bool add_system_cookie_header();
  void add_default_headers(bool has_body);
  void prepare_send();
  bool read_response_headers(int keep_existing = 0);
  void follow_redirect(int keep_existing, int retries);

  // The easy handle is the session; connection_handle and request_handle
  // return it while a connection or a request is open, else nullptr. Handles
  // cannot be swapped in from outside.
  CURL* session_handle() const;
  CURL* connection_handle() const;
  CURL* request_handle() const;

  bool set_use_default_headers(bool on = true);
  // Omitted: 1; a value outside 0..2 sets 0. Returns the mode now set.
  int set_cookie_mode(int mode = 1);

  // --- request and response -------------------------------------------------
  // Prepares a request; an empty method is "GET". Fails without a session or
  // when the URL cannot be split.
  bool open(std::string_view method, std::string_view url);
  bool open(std::string_view url) { return open({}, url); }
  // Sends the body's bytes unconverted; the two connection errors are retried
  // `retries` times. True only for a whole reply: a reply cut short, too
  // large, too slow or refused on its certificate fails the send and leaves
  // no status, headers or body behind.
  bool send(std::string_view body = {}, int keep_existing = 0, int retries = 0);
  bool send_bytes(const ByteString& body = {}, int keep_existing = 0, int retries = 0);

  ByteString response_bytes();
  std::string response_text_raw();
  // The body decoded from UTF-8 and encoded to GBK.
  std::string response_text();
  int status_code() const;
  std::string status_text() const;
  std::string response_headers_text() const;
  std::string response_header(std::string_view name) const;
  std::string response_cookies() const;
  std::string response_cookie(std::string_view name) const;
  // The "Location:" value; with absolute 1 made absolute against the request.
  std::string redirect_location(int absolute = 0) const;

  // --- options ----------------------------------------------------------------
  // Each omitted value takes its default above. A value of 0 or less means no
  // limit. Resolve and connect share one connection time-out; send and receive
  // are the longest time without progress while sending or receiving.
  bool set_timeouts(std::optional<int> resolve_ms = {}, std::optional<int> connect_ms = {},
                    std::optional<int> send_ms = {}, std::optional<int> receive_ms = {});
  // The longest one send may take in all; omitted: kTotalTimeoutMs (tests may
  // shorten the process's default); 0 or less: no limit.
  bool set_total_timeout(std::optional<int> total_ms = {});
  // A named proxy "host:port" (with optional user and password), or direct
  // connections when empty.
  bool set_proxy(std::string_view proxy = {}, std::string_view user = {},
                 std::string_view password = {});
  bool set_credentials(std::string_view user, std::string_view password,
                       int targets = kAuthTargetServer, int scheme = kAuthSchemeBasic);
  // A raw curl option: `option_id` is a CURLoption; long and curl_off_t options
  // take a pointer to an integer of value_size bytes, string options the text's
  // bytes. Other option types, the protocol restrictions and the certificate
  // checks and trust are refused.
  // handle_kind is accepted for compatibility; every kind is the one handle.
  bool set_option(int handle_kind, int option_id, const void* value, std::size_t value_size);
  void set_follow_redirects(bool follow = true);

  // --- request headers ----------------------------------------------------------
  // Omitted modifiers: add-or-replace. `value` may hold further CR LF
  // separated lines, each added the same way.
  bool set_header(std::string_view name, std::string_view value,
                  std::uint32_t modifiers = kHeaderAdd | kHeaderReplace);
  bool remove_header(std::string_view name);
  bool set_request_cookies(std::string_view cookies);
  bool set_user_agent(std::string_view value = kDefaultClientAgent);
  // Omitted: the current request's URL.
  bool set_referer(std::optional<std::string_view> value = {});
  bool set_accept(std::string_view value = "*/*");
  bool set_accept_language(std::string_view value = "zh-cn");
  bool set_content_type(std::string_view value = "application/x-www-form-urlencoded");
  bool set_ajax_header();
  bool set_client_ip(std::string_view ip);

  // --- cookie jar (cookie mode 1) -----------------------------------------------
  // Omitted: the jar without its leading and trailing "; ". Given: replaces
  // the jar and returns the given text.
  std::string cookie_jar_text(std::optional<std::string_view> cookies = {});
  std::string jar_cookie(std::string_view name, bool with_name = false) const;
  bool merge_cookies(std::string_view cookies);
  bool remove_cookies(std::string_view names);

  // --- extras ---------------------------------------------------------------------
  // Asked while a send runs (about once a second when idle); returning true
  // ends the exchange as a failed send. Lets a caller stop a thread promptly.
  void set_abort_check(std::function<bool()> should_abort);

  // Read-only views of the object's state, for callers and tests.
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int scheme() const { return scheme_; }
  bool is_post() const { return is_post_; }
  int content_length() const { return content_length_; }
  int cookie_mode() const { return cookie_mode_; }
  const std::string& cookie_jar() const { return cookie_jar_; }
  int cookie_jar_length() const { return static_cast<int>(cookie_jar_.size()); }
  bool redirects_disabled() const { return redirects_disabled_; }
  int redirect_count() const { return redirect_count_; }
  int total_timeout_ms() const { return total_timeout_ms_; }
  std::size_t body_capacity() const;

 private:
  struct Header {
    std::string name;
    std::string value;
  };
  friend struct HttpClientCallbacks;

  bool add_header_block(std::string_view block, std::uint32_t modifiers);
  bool add_header_line(std::string_view line, std::uint32_t modifiers);
  bool has_header(std::string_view name) const;
  int perform_once(std::string_view body);
  bool is_retryable(int curl_code) const;
  void clear_response();
  void close_request();

  CURL* curl_ = nullptr;
  bool connected_ = false;
  bool request_open_ = false;
  std::string host_;
  int port_ = 0;
  std::string url_;
  std::string object_path_;
  std::string wire_url_;
  std::string method_ = "GET";
  int scheme_ = 0;
  bool is_post_ = false;
  std::unique_ptr<http_internal::BodyBuffer> body_buffer_;
  int body_length_ = 0;
  int content_length_ = 0;
  std::string response_headers_;
  std::string raw_headers_;  // the final reply's header block as received
  int status_code_ = 0;
  std::string status_text_;
  bool use_default_headers_ = false;
  int cookie_mode_ = 0;
  std::string cookie_jar_;
  bool redirects_disabled_ = false;
  int redirect_count_ = 0;
  bool proxy_credentials_pending_ = false;
  std::string proxy_user_;
  std::string proxy_password_;

  std::string user_agent_;
  std::string proxy_;
  int connect_timeout_ms_ = kResolveTimeoutMs + kConnectTimeoutMs;
  int send_timeout_ms_ = kSendTimeoutMs;
  int receive_timeout_ms_ = kReceiveTimeoutMs;
  int total_timeout_ms_ = kTotalTimeoutMs;
  std::vector<Header> request_headers_;
  bool auto_cookies_disabled_ = false;
  bool auto_redirects_disabled_ = false;
  std::function<bool()> should_abort_;
  // Per-send progress bookkeeping for the idle time-outs and the abort check.
  long long last_dlnow_ = 0;
  long long last_ulnow_ = 0;
  long long progress_at_ms_ = 0;
  bool abort_requested_ = false;
  bool in_redirect_reply_ = false;
  // The end of the outermost send's total limit (0: none), shared by its
  // retries and manual redirect hops.
  long long send_deadline_ms_ = 0;
  int send_depth_ = 0;
  std::array<char, 256> error_text_{};  // CURLOPT_ERRORBUFFER
};

}  // namespace livekeep
