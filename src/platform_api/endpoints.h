// The live platform's hosts. This project does not know them: they come from
// endpoints.json in the program's home folder, a JSON object whose members
// name each host with an optional ":port", and optionally "ca_file", a PEM
// file of certificates trusted besides the system's (a stand-in platform
// names its own certificate there).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

struct Endpoints {
  std::string webcast_api;  // live status and room info
  std::string share_api;    // share-text exchange
  std::string web_api;      // user profiles
  std::string web;          // home pages
  std::string short_link;   // short share links
  std::string update;       // the maker's update endpoint
  // GBK path of the extra trusted certificates; empty: none. load_endpoints
  // makes a relative one absolute against the home folder.
  std::string ca_file;
};

struct EndpointsFile {
  Endpoints endpoints;
  bool found = false;                // the file was read and parsed
  std::vector<std::string> missing;  // member names left empty, in member order
};

inline constexpr std::string_view kEndpointsFileName = "endpoints.json";

// A host name or IPv4 address, or a bracketed IPv6 address, with an optional
// ":port". Anything else (a scheme, a path, user info, blanks) is refused, so
// a host can only ever be put between "https://" and a path.
bool is_valid_host(std::string_view host);

// Reads the members from UTF-8 JSON text; a missing, non-text or invalid host
// member is left empty and listed as missing. "ca_file" is optional: taken as
// written when it is a text, never listed as missing.
EndpointsFile parse_endpoints(std::string_view utf8_json);
// Reads home_folder/endpoints.json; a missing or unreadable file lists every
// host member as missing. A relative ca_file is taken below home_folder.
EndpointsFile load_endpoints(std::string_view home_folder);

// The GBK notice to show once at start when the file is missing or
// incomplete; empty when every member is set.
std::string endpoints_notice(const EndpointsFile& file);

}  // namespace livekeep
