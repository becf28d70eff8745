/*
 * Loads and checks the platform host table. parse_endpoints walks kMembers and copies each JSON
 * text member that passes is_valid_host into its Endpoints field through a member pointer; every
 * other member is listed as missing. load_endpoints reads the file from the home folder and
 * anchors a relative ca_file there, and endpoints_notice turns the result into the notice shown to
 * the user.
 */
#include "platform_api/endpoints.h"

#include <array>
#include <utility>

#include "json/json_document.h"
#include "os/os.h"

namespace livekeep {
namespace {

// Pairs each JSON member name with its Endpoints field; this order is the order of
// EndpointsFile::missing and of the names in the notice.
constexpr std::array<std::pair<std::string_view, std::string Endpoints::*>, 6> kMembers = {{
    {"webcast_api", &Endpoints::webcast_api},
    {"share_api", &Endpoints::share_api},
    {"web_api", &Endpoints::web_api},
    {"web", &Endpoints::web},
    {"short_link", &Endpoints::short_link},
    {"update", &Endpoints::update},
}};

// 未找到 endpoints.json，无法访问直播平台
constexpr std::string_view kNoEndpointsFile =
    "\xCE\xB4\xD5\xD2\xB5\xBD "
    "endpoints.json\xA3\xAC\xCE\xDE\xB7\xA8\xB7\xC3\xCE\xCA\xD6\xB1\xB2\xA5"
    "\xC6\xBD\xCC\xA8";
// endpoints.json 缺少：
constexpr std::string_view kEndpointsLack = "endpoints.json \xC8\xB1\xC9\xD9\xA3\xBA";
constexpr std::string_view kListSeparator = "\xA1\xA2";  // 、
constexpr std::string_view kCaFileMember = "ca_file";

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// At most five digits are allowed, so value cannot overflow before the 1..65535 check; "0" and
// "65536" are refused.
bool is_valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Only the character set is checked (hex digits, colons, dots), not the layout of the groups.
bool is_valid_ipv6_literal(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool is_valid_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // In the bracketed form, anything after ']' must be empty or ":port", so "[::1]:8443" passes and
  // "[::1]x" is refused.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !is_valid_ipv6_literal(host.substr(1, close - 1)))
      return false;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && is_valid_port(rest.substr(1));
  }
  // The first colon splits name from port, so an unbracketed IPv6 address fails the port check.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!is_valid_port(port)) return false;
  }
  // An empty name is refused, which also makes the empty host invalid.
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (!is_host_char(c)) return false;
  return true;
}

EndpointsFile parse_endpoints(std::string_view utf8_json) {
  EndpointsFile file;
  JsonDocument doc;
  file.found = doc.parse_utf8(utf8_json);
  for (const auto& [name, member] : kMembers) {
    // When the file did not parse, every host text is empty and therefore invalid, so all six
    // members end up in missing.
    const bool is_text = file.found && doc.kind_of(name) == kJsonString;
    const std::string host = is_text ? doc.get_text(name) : std::string();
    if (is_valid_host(host)) {
      file.endpoints.*member = host;
    } else {
      file.missing.emplace_back(name);
    }
  }
  if (file.found && doc.kind_of(kCaFileMember) == kJsonString) {
    file.endpoints.ca_file = doc.get_text(kCaFileMember);
  }
  return file;
}

EndpointsFile load_endpoints(std::string_view home_folder) {
  const std::string path = std::string(home_folder) + "/" + std::string(kEndpointsFileName);
  const std::optional<std::string> content = os::read_file(os::collapse_doubled_separators(path));
  EndpointsFile file = parse_endpoints(content ? *content : std::string_view());
  std::string& ca_file = file.endpoints.ca_file;
  // Only a leading '/' counts as absolute; any other path is joined to the home folder.
  if (!ca_file.empty() && ca_file.front() != '/') {
    ca_file = os::collapse_doubled_separators(std::string(home_folder) + "/" + ca_file);
  }
  return file;
}

std::string endpoints_notice(const EndpointsFile& file) {
  // A missing file gives the fixed notice alone, without listing the members.
  if (!file.found) return std::string(kNoEndpointsFile);
  if (file.missing.empty()) return {};
  std::string notice(kEndpointsLack);
  for (size_t i = 0; i < file.missing.size(); ++i) {
    if (i > 0) notice += kListSeparator;
    notice += file.missing[i];
  }
  return notice;
}

}  // namespace livekeep
