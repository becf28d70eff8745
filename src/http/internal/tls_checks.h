// How each curl handle is made to verify certificates, and how a refused
// certificate is reported. Shared by the client, the one-shot request and
// the download.
#pragma once

#include <curl/curl.h>

#include <string>

namespace livekeep::http_internal {

// Room for curl's error text (CURLOPT_ERRORBUFFER).
inline constexpr std::size_t kErrorTextSize = CURL_ERROR_SIZE;

// Peer and host name verified against the system store plus the extra CA
// file. With OpenSSL, naming a CA file replaces curl's built-in bundle, so
// the system's hashed CA folder is always named beside it.
void apply_certificate_checks(CURL* handle);

// The codes of a certificate that was refused or could not be checked.
bool is_certificate_failure(CURLcode code);

// Tells the process's handler when `code` is a certificate failure: the host
// of the handle's last address and `error_text` (curl's own words for the
// code when empty). Never throws.
void report_certificate_failure(CURL* handle, CURLcode code, const char* error_text);

// The CA folder named beside the extra file: curl's built-in one, or the
// Debian default. Tests point it at a folder of their own (empty: back to the
// system's).
std::string system_ca_folder();
// Whether a bundle file with content, or a folder holding any certificate
// file, is there to verify peers with.
bool ca_store_present(const std::string& bundle_file, const std::string& folder);
void set_system_ca_folder_for_testing(std::string folder);

}  // namespace livekeep::http_internal
