/*
 * Keeps cookies for the whole process in one mutex-guarded map, keyed by the lower-case host (with
 * port) and the folder of the URL they were stored for. store_cookie and cookies_for both reduce a
 * URL to that scope with split_scope. A lookup joins every list whose host equals the URL's and
 * whose folder is a prefix of its path.
 */
#include "http/internal/cookie_store.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace livekeep::http_internal {
namespace {

struct Scope {
  std::string host;    // lower case, with ":port" when one was given
  std::string folder;  // path up to and including its last "/"
  std::string path;    // the whole path
};

// Splits "scheme://host[:port]/path?query#fragment" without judging it.
bool split_scope(std::string_view url, Scope& scope) {
  const size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const size_t path_start = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, path_start);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return false;
  scope.host.assign(host);
  std::transform(scope.host.begin(), scope.host.end(), scope.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  scope.path = path.empty() ? "/" : std::string(path);
  scope.folder = scope.path.substr(0, scope.path.rfind('/') + 1);
  return true;
}

// Cookies by (host, folder), each an ordered list of name and value.
using CookieList = std::vector<std::pair<std::string, std::string>>;

struct Store {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CookieList> cookies;
};

Store& store() {
  // A function-local static, so it is built on first use from whichever thread gets there first.
  static Store instance;
  return instance;
}

}  // namespace

bool store_cookie(std::string_view url, std::string_view name, std::string_view value) {
  Scope scope;
  if (name.empty() || !split_scope(url, scope)) return false;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // operator[] creates the list even when the call only removes, leaving an empty entry that adds
  // nothing to lookups.
  CookieList& list = s.cookies[{scope.host, scope.folder}];
  auto found = std::find_if(list.begin(), list.end(),
                            [name](const auto& cookie) { return cookie.first == name; });
  if (value.empty()) {
    if (found != list.end()) list.erase(found);
    return true;
  }
  if (found != list.end()) {
    found->second.assign(value);
  } else {
    list.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

std::string cookies_for(std::string_view url) {
  Scope scope;
  if (!split_scope(url, scope)) return {};
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::string out;
  // Map order puts a prefix folder before longer ones, so for one URL the cookies of "/" come
  // before those of "/a/"; a name stored in both folders is sent twice.
  for (const auto& [key, list] : s.cookies) {
    if (key.first != scope.host || scope.path.compare(0, key.second.size(), key.second) != 0) {
      continue;
    }
    for (const auto& [name, value] : list) {
      if (!out.empty()) out += "; ";
      out += name + "=" + value;
    }
  }
  return out;
}

void clear_cookie_store() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.cookies.clear();
}

}  // namespace livekeep::http_internal
