/*
 * Keeps the process's certificate-trust settings (extra CA file, test folder override, failure
 * handler) in one mutex-guarded static and applies them to each curl handle. After a call,
 * report_certificate_failure copies the handler under the lock and calls it outside the lock,
 * passing the host and curl's reason converted to GBK. CertificateFailureReporter installs a
 * handler that tells each host once. It shares its state with that handler, so a call still in
 * flight can finish after the reporter is gone.
 */
#include "http/tls.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "http/internal/tls_checks.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr const char* kDebianCaFolder = "/etc/ssl/certs";

struct TrustSettings {
  std::mutex mutex;
  std::string extra_ca_file;  // GBK
  std::string ca_folder_override;
  CertificateFailureHandler on_failure;
};

TrustSettings& settings() {
  static TrustSettings instance;
  return instance;
}

std::string builtin_ca_folder() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Prefers the CA folder curl was built with, otherwise the fixed folder above.
  if (info != nullptr && info->capath != nullptr && info->capath[0] != '\0') return info->capath;
  return kDebianCaFolder;
}

// curl's built-in bundle; null when it has none.
const char* builtin_ca_bundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr ? info->cainfo : nullptr;
}

// "host" or "host:port" as the address names it.
std::string host_of(const char* url) {
  if (url == nullptr || url[0] == '\0') return {};
  // Parsed with curl's URL API and freed by the unique_ptr on every return.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  auto get = [&parts](CURLUPart part) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parts.get(), part, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  std::string host = get(CURLUPART_HOST);
  // Empty unless the address names a port, so a default port is not appended.
  const std::string port = get(CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  return host;
}

}  // namespace

void set_extra_ca_file(std::string gbk_path) {
  TrustSettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.extra_ca_file = std::move(gbk_path);
}

std::string extra_ca_file() {
  TrustSettings& s = settings();
  std::lock_guard lock(s.mutex);
  return s.extra_ca_file;
}

void set_certificate_failure_handler(CertificateFailureHandler handler) {
  TrustSettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.on_failure = std::move(handler);
}

bool system_ca_store_present() {
  const char* bundle = builtin_ca_bundle();
  // A missing built-in bundle counts as an empty path, which ca_store_present skips.
  return http_internal::ca_store_present(bundle != nullptr ? bundle : "",
                                         http_internal::system_ca_folder());
}

std::string missing_ca_store_notice() {
  if (system_ca_store_present()) return {};
  return "\xCF\xB5\xCD\xB3\xD6\xD0\xC3\xBB\xD3\xD0 CA \xD6\xA4\xCA\xE9\xA3\xAC\xCE\xDE"
         "\xB7\xA8\xD1\xE9\xD6\xA4\xC8\xCE\xBA\xCE HTTPS \xD6\xF7\xBB\xFA\xA3\xA8\xC7\xEB"
         "\xB0\xB2\xD7\xB0 ca-certificates\xA3\xA9";
}

namespace http_internal {

bool ca_store_present(const std::string& bundle_file, const std::string& folder) {
  std::error_code error;
  // On error file_size returns its all-ones value, which is above zero, so the error test is what
  // rejects a missing file.
  if (!bundle_file.empty() && std::filesystem::file_size(bundle_file, error) > 0 && !error)
    return true;
  // The folder holds one PEM file per certificate under its hash name
  // ("ab12cd34.0"), next to the packages' own links.
  error.clear();
  std::filesystem::directory_iterator it(folder, error);
  // Incrementing with an error code ends the loop on a read failure instead of throwing.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".pem") || name.ends_with(".crt") || name.ends_with(".0")) return true;
  }
  return false;
}

std::string system_ca_folder() {
  {
    TrustSettings& s = settings();
    std::lock_guard lock(s.mutex);
    // The override is read under the lock; the built-in folder is worked out once, outside it.
    if (!s.ca_folder_override.empty()) return s.ca_folder_override;
  }
  static const std::string folder = builtin_ca_folder();
  return folder;
}

void set_system_ca_folder_for_testing(std::string folder) {
  TrustSettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.ca_folder_override = std::move(folder);
}

void apply_certificate_checks(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read afresh for every handle, so a file set later applies to handles made after that.
  const std::string extra = gbk_to_utf8(extra_ca_file());
  // curl copies both texts. Without an extra file the built-in bundle is
  // named again, since a reused handle may still name an earlier file.
  curl_easy_setopt(handle, CURLOPT_CAINFO, extra.empty() ? builtin_ca_bundle() : extra.c_str());
  const std::string folder = system_ca_folder();
  curl_easy_setopt(handle, CURLOPT_CAPATH, folder.c_str());
}

bool is_certificate_failure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:  // also CURLE_SSL_CACERT
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

void report_certificate_failure(CURL* handle, CURLcode code, const char* error_text) {
  if (!is_certificate_failure(code)) return;
  try {
    CertificateFailureHandler handler;
    {
      TrustSettings& s = settings();
      std::lock_guard lock(s.mutex);
      // Copied under the lock and called outside it, so a slow handler does not hold up other
      // threads, and the copy keeps the handler alive if it is replaced meanwhile.
      handler = s.on_failure;
    }
    if (!handler) return;
    char* url = nullptr;
    // This is the last URL used, after any redirects; host_of gives the empty text for null.
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    const std::string reason = error_text != nullptr && error_text[0] != '\0'
                                   ? std::string(error_text)
                                   : std::string(curl_easy_strerror(code));
    handler(utf8_to_gbk(host_of(url)), utf8_to_gbk(reason));
  } catch (...) {
    // A front end's trouble telling the user must not turn into ours.
  }
}

}  // namespace http_internal
std::string certificate_failure_notice(std::string_view host, std::string_view reason) {
  constexpr std::string_view kCannotVerify = "\xCE\xDE\xB7\xA8\xD1\xE9\xD6\xA4 ";   // 无法验证
  constexpr std::string_view kCertificateOf = " \xB5\xC4\xD6\xA4\xCA\xE9\xA3\xBA";  // 的证书：
  return std::string(kCannotVerify) + std::string(host) + std::string(kCertificateOf) +
         std::string(reason);
}

struct CertificateFailureReporter::State {
  std::mutex mutex;
  std::function<void(std::string_view)> say;  // empty once the reporter is gone
  std::set<std::string> told;
};

CertificateFailureReporter::CertificateFailureReporter(
    std::function<void(std::string_view notice)> say)
    : state_(std::make_shared<State>()) {
  state_->say = std::move(say);
  // The lambda holds its own share of the state, so the state outlives the reporter while any copy
  // of the handler is still running.
  set_certificate_failure_handler([state = state_](std::string_view host, std::string_view reason) {
    // Said under the lock, so the reporter's end waits for a notice
    // being said and no notice follows it.
    std::lock_guard lock(state->mutex);
    // insert fails for a host already told, so later failures of that host are dropped.
    if (!state->say || !state->told.insert(std::string(host)).second) return;
    state->say(certificate_failure_notice(host, reason));
  });
}

CertificateFailureReporter::~CertificateFailureReporter() {
  // Unregistering first stops new reports. Clearing say under the lock then waits for a notice
  // being said and silences copies of the handler already taken.
  set_certificate_failure_handler({});
  std::lock_guard lock(state_->mutex);
  state_->say = nullptr;
}

}  // namespace livekeep
