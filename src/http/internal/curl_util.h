// Small owners and settings shared by the client, the one-shot request and the
// download.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace livekeep::http_internal {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A curl header list that frees itself.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(list_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when curl could not copy the line.
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A fresh easy handle with the settings every request shares: no signals,
// only http and https (on redirects too), no proxy from the environment,
// certificates verified.
CurlEasy new_easy_handle();

// Percent-encodes what may not stand raw in a URL sent on the wire: bytes of
// 0x80 and above, spaces and control characters. Everything else, "%"
// included, passes unchanged.
std::string escape_url(std::string_view utf8_url);

// True when the text starts with "http://" or "https://", ignoring case.
bool has_web_scheme(std::string_view url);

// The most header bytes of one reply kept in memory; more fails the call.
inline constexpr std::size_t kMaxReplyHeaderBytes = 1024 * 1024;

// The total limit a new client or request takes unless given its own:
// kTotalTimeoutMs, or what a test set (0 or less: back to kTotalTimeoutMs).
long long default_total_limit_ms();
void set_default_total_limit_for_testing(long long limit_ms);

}  // namespace livekeep::http_internal
