/*
 * Gives each request a libcurl handle with the shared settings and prepares URLs for the wire. The
 * default total time limit is kept in an atomic, so tests may change it while requests read it.
 */
#include "http/internal/curl_util.h"

#include <atomic>
#include <cctype>

#include "http/http_client.h"
#include "http/internal/tls_checks.h"

namespace livekeep::http_internal {
namespace {

std::atomic<long long> g_total_limit_ms{kTotalTimeoutMs};

}  // namespace

CurlEasy new_easy_handle() {
  http_global_init();
  CurlEasy easy(curl_easy_init());
  // A failed curl_easy_init yields an empty handle, which callers test.
  if (!easy) return easy;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy means direct connections; the environment is not read.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  apply_certificate_checks(h);
  return easy;
}

std::string escape_url(std::string_view utf8_url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8_url.size());
  for (const char c : utf8_url) {
    const auto b = static_cast<unsigned char>(c);
    // Only 0x21..0x7E pass unchanged; a space becomes "%20" and byte 0xC3 becomes "%C3".
    if (b > 0x20 && b < 0x7F) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool has_web_scheme(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      // Only the URL is lowered; the prefixes are already lower case.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

long long default_total_limit_ms() {
  return g_total_limit_ms.load();
}

void set_default_total_limit_for_testing(long long limit_ms) {
  // Zero or a negative value restores the built-in limit.
  g_total_limit_ms = limit_ms > 0 ? limit_ms : kTotalTimeoutMs;
}

}  // namespace livekeep::http_internal
