/*
 * Tests the endpoint configuration: is_valid_host decides what counts as a host, and
 * parse_endpoints turns JSON text into an EndpointsFile. load_endpoints reads endpoints.json from
 * a home folder, and endpoints_notice turns the result into a GBK message. parse_endpoints keeps
 * only members that are valid host strings and lists the rest as missing in a fixed member order.
 * load_endpoints additionally resolves the optional ca_file below the home folder. A complete file
 * gives an empty notice and an empty missing list.
 */
#include "platform_api/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/temp_dir.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using livekeep::test::TempDir;

// Valid hosts are a name, an IPv4 address or a bracketed IPv6 address, optionally followed by a
// port from 1 to 65535; any scheme, path, user part, blank, query, fragment, leading dot, empty
// port or unclosed bracket makes the host invalid.
TEST(Endpoints, HostsAreNamesOrAddressesWithAnOptionalPort) {
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"api.example.test", true},
      {"127.0.0.1:8443", true},
      {"localhost", true},
      {"[::1]:443", true},
      {"[::1]", true},
      {"a-b_c.d:65535", true},
      {"", false},
      {"https://api.test", false},
      {"api.test/path", false},
      {"user@api.test", false},
      {"api test", false},
      {"api.test:", false},
      {"api.test:0", false},
      {"api.test:65536", false},
      {"api.test:80a", false},
      {".api.test", false},
      {"[::1", false},
      {"[zz]:1", false},
      {"api.test?x=1", false},
      {"api.test#f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host(c.host), c.valid) << c.host;
}

TEST(Endpoints, MissingAndInvalidMembersAreListedInOrder) {
  // share_api is a string but not a host and web_api is a number, so both are left empty and
  // listed; the unknown "extra" member is ignored without complaint.
  const EndpointsFile file = parse_endpoints(R"({
      "webcast_api": "127.0.0.1:1001", "share_api": "file:///etc/passwd",
      "web_api": 42, "web": "127.0.0.1:1004", "extra": "ignored"})");
  EXPECT_TRUE(file.found);
  EXPECT_EQ(file.endpoints.webcast_api, "127.0.0.1:1001");
  EXPECT_EQ(file.endpoints.web, "127.0.0.1:1004");
  EXPECT_EQ(file.endpoints.share_api, "");
  EXPECT_EQ(file.endpoints.web_api, "");
  // The order follows the members, not the JSON text: share_api, web_api, short_link, update.
  EXPECT_EQ(file.missing,
            (std::vector<std::string>{"share_api", "web_api", "short_link", "update"}));
  EXPECT_EQ(gbk_to_utf8(endpoints_notice(file)),
            "endpoints.json 缺少：share_api、web_api、short_link、update");
}

TEST(Endpoints, AMissingOrBrokenFileIsSaidOnce) {
  TempDir home;
  // Without a file, found is false and all six host members are listed as missing.
  const EndpointsFile missing = load_endpoints(home.path());
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.missing.size(), 6u);
  EXPECT_EQ(gbk_to_utf8(endpoints_notice(missing)), "未找到 endpoints.json，无法访问直播平台");

  // A file that is not JSON is treated like no file at all.
  std::ofstream(home / "endpoints.json") << "{ not json";
  EXPECT_FALSE(load_endpoints(home.path()).found);

  std::ofstream(home / "endpoints.json", std::ios::trunc)
      << R"({"webcast_api":"a:1","share_api":"b:2","web_api":"c:3","web":"d:4",)"
      << R"("short_link":"e:5","update":"f:6"})";
  // A trailing slash on the home path is accepted the same as none.
  const EndpointsFile complete = load_endpoints(home.path() + "/");
  EXPECT_TRUE(complete.found);
  EXPECT_TRUE(complete.missing.empty());
  EXPECT_EQ(endpoints_notice(complete), "");
  EXPECT_EQ(complete.endpoints.update, "f:6");
}

TEST(Endpoints, CaFileIsOptionalAndTakenBelowTheHomeFolder) {
  TempDir home;
  const std::string hosts = R"("webcast_api":"a:1","share_api":"b:2","web_api":"c:3","web":"d:4",)"
                            R"("short_link":"e:5","update":"f:6")";
  struct Case {
    std::string member;  // the ca_file member as written, or nothing
    std::string parsed;  // as parse_endpoints reads it
    std::string loaded;  // as load_endpoints resolves it
  };
  const Case cases[] = {
      {"", "", ""},
      {R"(,"ca_file":"stand-in-ca.pem")", "stand-in-ca.pem", home.path() + "/stand-in-ca.pem"},
      {R"(,"ca_file":"certs//extra.pem")", "certs//extra.pem", home.path() + "/certs/extra.pem"},
      {R"(,"ca_file":"/etc/ssl/extra.pem")", "/etc/ssl/extra.pem", "/etc/ssl/extra.pem"},
      {R"(,"ca_file":"")", "", ""},
      {R"(,"ca_file":42)", "", ""},
      {R"(,"ca_file":"\u8bc1\u4e66.pem")", utf8_to_gbk("证书.pem"),
       home.path() + "/" + utf8_to_gbk("证书.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string json = "{" + hosts + c.member + "}";
    const EndpointsFile parsed = parse_endpoints(json);
    EXPECT_TRUE(parsed.found);
    // ca_file is optional, so even an invalid ca_file member never adds to the missing list or to
    // the notice.
    EXPECT_TRUE(parsed.missing.empty()) << "ca_file is never missing";
    EXPECT_EQ(parsed.endpoints.ca_file, c.parsed);
    EXPECT_EQ(endpoints_notice(parsed), "");

    std::ofstream(home / "endpoints.json", std::ios::trunc) << json;
    // The file is rewritten for each case with trunc, so every load sees only that case's JSON.
    const EndpointsFile loaded = load_endpoints(home.path() + "/");
    EXPECT_EQ(loaded.endpoints.ca_file, c.loaded);
    EXPECT_EQ(loaded.endpoints.webcast_api, "a:1");
  }
  // Without a file there is nothing to trust either.
  std::filesystem::remove(home / "endpoints.json");
  // With endpoints.json removed, no ca_file is resolved from the earlier file.
  EXPECT_EQ(load_endpoints(home.path()).endpoints.ca_file, "");
}

}  // namespace
}  // namespace livekeep
