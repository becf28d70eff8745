// The process-wide per-URL cookie store of cookie mode 2. Safe for concurrent
// use from any thread.
#pragma once

#include <string>
#include <string_view>

namespace livekeep::http_internal {

// Stores `value` under `name` for the host and folder of `url`; an empty value
// removes the cookie. False when the URL has no host or the name is empty.
bool store_cookie(std::string_view url, std::string_view name, std::string_view value);
// Every cookie that applies to `url` (same host, folder a prefix of the URL's
// path), as "a=1; b=2"; empty when none.
std::string cookies_for(std::string_view url);
// Empties the store (tests).
void clear_cookie_store();

}  // namespace livekeep::http_internal
