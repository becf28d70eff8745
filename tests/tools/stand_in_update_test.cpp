// The stand-in's update role: the remote settings reply, the update check,
// their faults and the control requests that set them, seen through a plain
// HTTPS client. Cipher texts are checked against vectors made with the
// openssl command-line tool and decrypted here with OpenSSL directly, not
// with the stand-in's own cipher.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "stand_in_platform/update_role.h"
#include "tools/stand_in_fixture.h"

namespace livekeep::stand_in {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// openssl enc -aes-128-cbc -K <"Vq4NXe82kRt0WbJ5" as hex> -iv <"5JbW0tRk28eXN4qV" as hex>,
// over the machine id named in each constant.
constexpr const char* kPcid = "352FCE0424BB3A787D02147F91C80AE18EFBF454D45C79BC3E3CAC2C4EF92A6A";
// Each of these constants is a full vector for a different machine id, so accepted and refused
// settings requests differ only in what the pcid decrypts to.
constexpr const char* kPcidOther =  // "fedcba9876543210"
    "0BB6B1022EA509BAE0EC271CE1142C464F4CD305A96A0D117214F6BAE887B860";
// This and the next three decrypt and unpad cleanly, so the settings reply can refuse them only on
// the decrypted id itself: the tests expect exactly sixteen lower-case hex characters.
constexpr const char* kPcidUpperId =  // "0123456789ABCDEF"
    "0075BFF08DCB3B973FCDAA97C84D2290FDDBEFCF87BE0EAEEB56DC9563433D36";
// 15 id bytes plus one padding byte fill a single block, hence 32 digits rather than 64.
constexpr const char* kPcidShortId = "17509ADFC4D376C77C46E4BDCD93AF25";  // "0123456789abcde"
// 17 bytes take two blocks; the first 32 digits equal kPcid's because in CBC the first block
// depends only on the first 16 plaintext bytes and the IV.
constexpr const char* kPcidLongId =                                       // "0123456789abcdef0"
    "352FCE0424BB3A787D02147F91C80AE13D19477CB36F0F7BD6A0FBD5FA8AE3E0";
constexpr const char* kPcidNotHexId =  // "0123456789abcdeg"
    "7CB73B4953134E46E6891541A0727EB617813F2A804642D467DDF13F7AECD01F";
// The first block of kPcid alone: it decrypts to "0123456789abcdef", whose
// last byte is no PKCS#7 padding.
constexpr const char* kPcidBadPadding = "352FCE0424BB3A787D02147F91C80AE1";

// Both paths serve as request targets and as keys into the platform's request log
// (wait_for_request, requests_to).
constexpr const char* kSettings = "/soft/tapelive/check_pcid.php";
constexpr const char* kCheck = "/update/check";

// Lets unique_ptr free the OpenSSL context on every return path of decrypt_hex.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-128-CBC with PKCS#7 under the settings key; nothing when the hex or
// the padding is bad.
std::optional<std::string> decrypt_hex(const std::string& hex) {
  // An empty string has no block to unpad, and an odd length would leave half a byte.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string cipher;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    // Each pair is checked before std::stoi, because stoi would accept a leading sign or space and
    // stop at the first bad character instead of failing.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    cipher += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  // The arrays keep their terminating null, but AES-128 reads only the first 16 bytes of key and
  // IV.
  static const unsigned char kKey[] = "Vq4NXe82kRt0WbJ5";
  static const unsigned char kIv[] = "5JbW0tRk28eXN4qV";
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  // EVP_DecryptUpdate may write up to one block more than it is given, so the buffer gets 16 spare
  // bytes.
  std::string plain(cipher.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int tail = 0;
  // A failure at any step yields nothing: allocation, init, update, or the final step, where
  // OpenSSL rejects bad PKCS#7 padding or input that is not whole blocks.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, kKey, kIv) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + written, &tail) != 1) {
    return std::nullopt;
  }
  // For kPcid: 32 cipher bytes, update writes 16 and holds back the last block, and final finds a
  // whole padding block and adds 0, so 16 bytes remain.
  plain.resize(static_cast<std::size_t>(written + tail));
  return plain;
}

// Only upper-case digits count, and empty text fails; the settings reply's data must be
// upper-case, while the pcid it accepts may be either case.
bool is_upper_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Gives a null value when no response came, and a discarded value when the body is not JSON,
// because exceptions are turned off; the HTML fault cases rely on is_discarded.
json parse(const httplib::Result& res) {
  if (!res) return json();
  return json::parse(res->body, nullptr, false);
}

// Keys always come out as pcid then source, with values pasted in unencoded; the hex ids and plain
// sources used here need no escaping.
std::string settings_target(const std::string& pcid, const std::string& source = "linux") {
  return std::string(kSettings) + "?pcid=" + pcid + "&source=" + source;
}

std::string check_target(const std::string& source = "linux") {
  return std::string(kCheck) + "?source=" + source;
}

// Adds helpers over the fixture's update and control clients and one shared check of the usual
// settings reply.
class StandInUpdateTest : public testing::StandInFixture {
 protected:
  httplib::Result get_update(const std::string& target) const { return get(Role::kUpdate, target); }

  // Returns -1 when no response arrived, so a dropped connection shows as a status no server sends
  // rather than a crash.
  int post_control(const std::string& path, const std::string& body) const {
    auto res = client(Role::kControl).Post(path, body, "application/json");
    return res ? res->status : -1;
  }

  // Reads back what the control requests stored, so tests can compare it with platform_ directly.
  json control_state() const { return parse(client(Role::kControl).Get("/control/state")); }

  // The usual settings reply: status 200 and data that decrypts to the update check URL.
  void expect_settings_ok(const httplib::Result& res) const {
    // A failed ASSERT here returns only from this helper; the calling test keeps running after it.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    json body = parse(res);
    ASSERT_TRUE(body.is_object()) << res->body;
    // The JSON status is a number here, unlike the check reply's strings, and it is what tells
    // success from refusal, since HTTP status is 200 either way.
    EXPECT_EQ(body["status"], 200);
    ASSERT_TRUE(body["data"].is_string()) << res->body;
    const std::string data = body["data"];
    EXPECT_TRUE(is_upper_hex(data)) << data;
    auto plain = decrypt_hex(data);
    ASSERT_TRUE(plain) << data;
    // Whole-object equality: the decrypted data must hold updateUrl and nothing else.
    EXPECT_EQ(json::parse(*plain, nullptr, false),
              json({{"updateUrl", platform_.update_check_url()}}))
        << *plain;
  }
};

// Pins the platform's settings cipher to fixed vectors, then tries from_hex and settings_decrypt
// on edge inputs.
TEST(StandInUpdateCipher, MatchesTheCommandLineTool) {
  EXPECT_EQ(to_hex_upper(settings_encrypt("0123456789abcdef")), kPcid);
  EXPECT_EQ(to_hex_upper(settings_encrypt("0123456789abcde")), kPcidShortId);
  // This JSON is 48 bytes, a multiple of 16, so a whole padding block is added: 64 bytes, 128 hex
  // digits.
  EXPECT_EQ(to_hex_upper(settings_encrypt(R"({"updateUrl":"https://127.0.0.1:1/update/check"})")),
            "BE7435CDBA1D72C6BEAD9AD7352A2DC331EDBC93EAFCFB8BC652A107E033494F"
            "570C85B0197E176F09020B58C3605457B2A63F32F4014597B331422B584265F8");

  struct Case {
    const char* hex;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {kPcid, "0123456789abcdef"},
      {"352fce0424bb3a787d02147f91c80ae18efbf454d45c79bc3e3cac2c4ef92a6a", "0123456789abcdef"},
      {kPcidBadPadding, std::nullopt},
      {"352FCE0424BB3A787D02147F91C80A", std::nullopt},  // not whole blocks
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = from_hex(c.hex);
    // Every hex in the table is well formed, so only decryption is expected to fail.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(settings_decrypt(*bytes), c.plain);
  }
  // An odd length, letters past F, an x prefix and an inner space are each refused.
  for (const char* bad : {"ABC", "GG", "0x12", "12 4"}) EXPECT_FALSE(from_hex(bad)) << bad;
  // Unpadded blocks whose last byte is no padding never decrypt.
  const std::string zeros(32, '\0');
  // Decrypting gives back the 32 zero bytes; a last byte of 0 is no valid padding length (1 to
  // 16), so the whole decrypt fails.
  EXPECT_FALSE(settings_decrypt(settings_encrypt_unpadded(zeros)));
  // Unpadded encryption of 15 bytes, not a whole block, gives an empty result.
  EXPECT_EQ(settings_encrypt_unpadded("fifteen bytes!!"), "");
}

// The URL handed out is built from the update role's actual port plus kCheck, so it changes with
// each run's port.
TEST_F(StandInUpdateTest, SettingsReplyHandsOutTheUpdateCheckUrlForAValidPcidOnly) {
  EXPECT_EQ(platform_.update_check_url(),
            "https://127.0.0.1:" + std::to_string(platform_.port(Role::kUpdate)) + kCheck);
  struct Case {
    const char* what;
    std::string target;
    bool accepted;
  };
  const std::string path = kSettings;
  // Accepted cases need exactly one pcid and one source, both non-empty, in either order, with the
  // pcid decrypting to a well-formed id; the source value itself is not restricted.
  const std::vector<Case> cases = {
      {"the program's request", settings_target(kPcid), true},
      {"another machine", settings_target(kPcidOther), true},
      {"lower-case hex",
       settings_target("352fce0424bb3a787d02147f91c80ae18efbf454d45c79bc3e3cac2c4ef92a6a"), true},
      {"another source", settings_target(kPcid, "other"), true},
      {"keys in the other order", path + "?source=linux&pcid=" + kPcid, true},
      {"no query", path, false},
      {"no pcid", path + "?source=linux", false},
      {"no source", path + "?pcid=" + kPcid, false},
      {"empty source", settings_target(kPcid, ""), false},
      {"empty pcid", settings_target(""), false},
      {"pcid twice", settings_target(kPcid) + "&pcid=" + kPcid, false},
      {"an extra key", settings_target(kPcid) + "&v=1", false},
      {"pcid not hex", settings_target("XYZ"), false},
      {"pcid of odd length", settings_target(std::string(kPcid).substr(1)), false},
      {"pcid with bad padding", settings_target(kPcidBadPadding), false},
      {"machine id in upper case", settings_target(kPcidUpperId), false},
      {"machine id of 15 characters", settings_target(kPcidShortId), false},
      {"machine id of 17 characters", settings_target(kPcidLongId), false},
      {"machine id not hex", settings_target(kPcidNotHexId), false},
  };
  // Refused requests still get HTTP 200; the refusal shows only in the body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = get_update(c.target);
    if (c.accepted) {
      expect_settings_ok(res);
    } else {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      // Exact equality: a refused reply is a numeric status of 400 with no data member.
      EXPECT_EQ(parse(res), json({{"status", 400}})) << res->body;
    }
  }
}

TEST_F(StandInUpdateTest, CheckReplyCarriesTheOfferAsTexts) {
  // With no offer set, downUrl points at the web role's download page, which is checked as served
  // below.
  const std::string default_download = "https://" + platform_.host(Role::kWeb) + "/download";
  struct Case {
    const char* what;
    UpdateOfferSetting offer;
    json expected;
  };
  // The offer fields go in the order status, ver, update, msg, downUrl, force, matching the
  // expected members; {} gives the defaults.
  const std::vector<Case> cases = {
      {"the default offer",
       {},
       {{"status", "1"},
        {"ver", "0.0.0"},
        {"update", ""},
        {"msg", ""},
        {"downUrl", default_download},
        {"force", "0"}}},
      {"a compulsory update",
       {"1", "9.9.9", "2026年12月1日", "修复问题\r\n更快", "https://127.0.0.1:1/get", "1"},
       {{"status", "1"},
        {"ver", "9.9.9"},
        {"update", "2026年12月1日"},
        {"msg", "修复问题\r\n更快"},
        {"downUrl", "https://127.0.0.1:1/get"},
        {"force", "1"}}},
      {"another scheme and an odd status, sent as given",
       {"2", "v1", "", "", "file:///etc/passwd", "x"},
       {{"status", "2"},
        {"ver", "v1"},
        {"update", ""},
        {"msg", ""},
        {"downUrl", "file:///etc/passwd"},
        {"force", "x"}}},
  };
  // Each offer is set and read back, then sent on as given: the check reply neither validates
  // values nor converts them from text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_.set_update_offer(c.offer);
    EXPECT_EQ(platform_.update_offer(), c.offer);
    auto res = get_update(check_target());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse(res), c.expected) << res->body;
  }
  // The default download page is there.
  auto page = get(Role::kWeb, "/download");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Refused check requests: no query, empty source, source twice, and an extra pcid key. The reply
  // then is {"status":"400"}, a string, unlike the settings reply's number.
  for (const std::string& target :
       {std::string(kCheck), check_target(""), check_target() + "&source=linux",
        check_target() + "&pcid=" + kPcid}) {
    SCOPED_TRACE(target);
    auto res = get_update(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse(res), json({{"status", "400"}})) << res->body;
  }
}

// Unknown paths, including a trailing slash or a missing .php, give 404; known paths with the
// wrong method give 405.
TEST_F(StandInUpdateTest, OtherPathsAndMethodsAreRefused) {
  struct Case {
    const char* method;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 404},
      {"GET", "/update/check/", 404},
      {"GET", "/soft/tapelive/check_pcid", 404},
      {"POST", settings_target(kPcid), 405},
      {"POST", check_target(), 405},
      {"DELETE", check_target(), 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto cli = client(Role::kUpdate);
    // Picks the httplib call by method name, passing agent() as the headers argument each time.
    auto res = std::string(c.method) == "GET"    ? cli.Get(c.target, agent())
               : std::string(c.method) == "POST" ? cli.Post(c.target, agent(), "", "text/plain")
                                                 : cli.Delete(c.target, agent());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(StandInUpdateTest, EachFaultChangesItsReplyAndClearsAgain) {
  // A non-default offer makes the check's usual reply recognizable and distinct from the
  // status_zero variant.
  platform_.set_update_offer({"1", "2.0.0", "today", "notes", "https://127.0.0.1:1/d", "1"});
  const json offer_body = {{"status", "1"},
                           {"ver", "2.0.0"},
                           {"update", "today"},
                           {"msg", "notes"},
                           {"downUrl", "https://127.0.0.1:1/d"},
                           {"force", "1"}};
  enum class Expect { kUsual, kHtml, kStatusZero, kUndecryptable };
  struct Case {
    UpdateEndpoint endpoint;
    UpdateFault fault;
    Expect expect;
  };
  // Each endpoint runs its faults and then kNone, which shows the fault clears. On the check
  // endpoint, undecryptable yields HTML just as not_json does.
  const Case cases[] = {
      {UpdateEndpoint::kSettings, UpdateFault::kNotJson, Expect::kHtml},
      {UpdateEndpoint::kSettings, UpdateFault::kStatusZero, Expect::kStatusZero},
      {UpdateEndpoint::kSettings, UpdateFault::kUndecryptable, Expect::kUndecryptable},
      {UpdateEndpoint::kSettings, UpdateFault::kNone, Expect::kUsual},
      {UpdateEndpoint::kCheck, UpdateFault::kNotJson, Expect::kHtml},
      {UpdateEndpoint::kCheck, UpdateFault::kStatusZero, Expect::kStatusZero},
      {UpdateEndpoint::kCheck, UpdateFault::kUndecryptable, Expect::kHtml},
      {UpdateEndpoint::kCheck, UpdateFault::kNone, Expect::kUsual},
  };
  for (const Case& c : cases) {
    const bool settings = c.endpoint == UpdateEndpoint::kSettings;
    SCOPED_TRACE(std::string(update_endpoint_name(c.endpoint)) + " " +
                 std::string(update_fault_name(c.fault)));
    // Setting a fault replaces that endpoint's previous one, so each case depends only on its own
    // row, and the last kNone leaves both endpoints clean.
    platform_.set_update_fault(c.endpoint, c.fault);
    auto res = get_update(settings ? settings_target(kPcid) : check_target());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    json body = parse(res);
    switch (c.expect) {
      case Expect::kUsual:
        if (settings) {
          expect_settings_ok(res);
        } else {
          EXPECT_EQ(body, offer_body);
        }
        break;
      case Expect::kHtml:
        // The HTML fault must both fail to parse as JSON and contain an html tag.
        EXPECT_TRUE(body.is_discarded()) << res->body;
        EXPECT_NE(res->body.find("<html>"), std::string::npos) << res->body;
        break;
      case Expect::kStatusZero:
        // Status zero on settings keeps the decryptable data and sets a numeric 0; on check, only
        // the status member becomes the string "0".
        if (settings) {
          ASSERT_TRUE(body.is_object()) << res->body;
          EXPECT_EQ(body["status"], 0);
          auto plain = decrypt_hex(body.value("data", ""));
          ASSERT_TRUE(plain);  // the rest of the reply is still there
          EXPECT_EQ(json::parse(*plain, nullptr, false)["updateUrl"], platform_.update_check_url());
        } else {
          json expected = offer_body;
          expected["status"] = "0";
          EXPECT_EQ(body, expected);
        }
        break;
      case Expect::kUndecryptable: {
        ASSERT_TRUE(body.is_object()) << res->body;
        EXPECT_EQ(body["status"], 200);
        const std::string data = body.value("data", "");
        EXPECT_TRUE(is_upper_hex(data)) << data;
        // The data is still whole 16-byte blocks in hex, 32 digits each, so it fails on content,
        // not on length.
        EXPECT_EQ(data.size() % 32, 0u) << data;
        EXPECT_FALSE(decrypt_hex(data)) << data;
        break;
      }
    }
    // A fault on one endpoint leaves the other as it was.
    if (settings) {
      EXPECT_EQ(parse(get_update(check_target())), offer_body);
    } else {
      expect_settings_ok(get_update(settings_target(kPcid)));
    }
  }
}

// With silent on one endpoint, the request is logged but held, the other endpoint keeps answering,
// and clearing the fault releases the held request with the usual reply.
TEST_F(StandInUpdateTest, SilentEndpointHoldsTheRequestUntilTheFaultIsCleared) {
  for (UpdateEndpoint endpoint : kAllUpdateEndpoints) {
    const bool settings = endpoint == UpdateEndpoint::kSettings;
    SCOPED_TRACE(std::string(update_endpoint_name(endpoint)));
    // Clearing the log keeps wait_for_request from finding the previous loop's request.
    platform_.clear_requests();
    platform_.set_update_fault(endpoint, UpdateFault::kSilent);
    // Runs the held GET on another thread so the test thread can go on; the captured references
    // outlive it because reply.get() is called in the same loop pass.
    auto reply = std::async(std::launch::async, [&] {
      return get_update(settings ? settings_target(kPcid) : check_target());
    });
    // The request was read and logged, and no answer comes.
    EXPECT_TRUE(platform_.wait_for_request(settings ? kSettings : kCheck, 5s));
    // 300 ms shows only that no reply has come yet, not that none ever would.
    EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
    // The other endpoint still answers meanwhile.
    auto other = get_update(settings ? check_target() : settings_target(kPcid));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    platform_.set_update_fault(endpoint, UpdateFault::kNone);
    // Clearing the fault must release the request already held, not only affect new ones.
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto res = reply.get();
    if (settings) {
      expect_settings_ok(res);
    } else {
      ASSERT_TRUE(res);
      // No offer is set in this test, so the released check reply carries the default ver "0.0.0".
      EXPECT_EQ(parse(res)["ver"], "0.0.0");
    }
  }
}

// Stop must return within 3 s while both endpoints hold a request, and each held client must end
// with no response.
TEST_F(StandInUpdateTest, SilentEndpointDoesNotHoldUpStop) {
  platform_.set_update_fault(UpdateEndpoint::kSettings, UpdateFault::kSilent);
  platform_.set_update_fault(UpdateEndpoint::kCheck, UpdateFault::kSilent);
  auto settings =
      std::async(std::launch::async, [&] { return get_update(settings_target(kPcid)); });
  auto check = std::async(std::launch::async, [&] { return get_update(check_target()); });
  // Waiting for both log entries makes sure both requests are inside the server before stop runs.
  ASSERT_TRUE(platform_.wait_for_request(kSettings, 5s));
  ASSERT_TRUE(platform_.wait_for_request(kCheck, 5s));

  const auto start = std::chrono::steady_clock::now();
  platform_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Both connections end without a reply.
  ASSERT_EQ(settings.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(settings.get());
  EXPECT_FALSE(check.get());
}

// Control updates merge: only the members given change. Numbers become their text: force 1 gives
// "1", 20261201 gives "20261201", 3.5 gives "3.5". status keeps its default "1".
TEST_F(StandInUpdateTest, ControlRequestsSetTheOfferAndTheFaults) {
  // Given members replace, numbers become their text, the rest stays.
  EXPECT_EQ(post_control("/control/update",
                         R"({"ver":"3.1.4","msg":"新版","force":1,"update":20261201})"),
            200);
  EXPECT_EQ(post_control("/control/update", R"({"downUrl":"https://127.0.0.1:2/x","ver":3.5})"),
            200);
  const UpdateOfferSetting expected{"1", "3.5", "20261201", "新版", "https://127.0.0.1:2/x", "1"};
  EXPECT_EQ(platform_.update_offer(), expected);
  EXPECT_EQ(parse(get_update(check_target())), json({{"status", "1"},
                                                     {"ver", "3.5"},
                                                     {"update", "20261201"},
                                                     {"msg", "新版"},
                                                     {"downUrl", "https://127.0.0.1:2/x"},
                                                     {"force", "1"}}));

  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  // Refused: non-JSON, a non-object, unknown member names, boolean, array or object values; a
  // fault request also needs both members, a known endpoint and kind, and a string endpoint.
  const Case refused[] = {
      {"/control/update", "not json", 400},
      {"/control/update", R"(["ver"])", 400},
      {"/control/update", R"({"version":"9"})", 400},  // misspelt members are not ignored
      {"/control/update", R"({"ver":"9","force":true})", 400},
      {"/control/update", R"({"msg":["a"]})", 400},
      {"/control/update", R"({"status":{}})", 400},
      {"/control/update_fault", R"({"endpoint":"settings"})", 400},
      {"/control/update_fault", R"({"endpoint":"elsewhere","kind":"silent"})", 400},
      {"/control/update_fault", R"({"endpoint":"check","kind":"slow"})", 400},
      {"/control/update_fault", R"({"endpoint":1,"kind":"none"})", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(post_control(c.path, c.body), c.status);
  }
  // A refused request changed nothing.
  EXPECT_EQ(platform_.update_offer(), expected);
  // The state shows the offer under "update" and each endpoint's fault by name.
  json state = control_state();
  EXPECT_EQ(state["update"], json({{"status", "1"},
                                   {"ver", "3.5"},
                                   {"update", "20261201"},
                                   {"msg", "新版"},
                                   {"downUrl", "https://127.0.0.1:2/x"},
                                   {"force", "1"}}));
  EXPECT_EQ(state["update_faults"], json({{"settings", "none"}, {"check", "none"}}));

  struct FaultCase {
    const char* endpoint;
    const char* kind;
  };
  // All eight endpoint and kind pairs are accepted and read back by name.
  const FaultCase faults[] = {{"settings", "not_json"},      {"settings", "status_zero"},
                              {"settings", "undecryptable"}, {"settings", "silent"},
                              {"check", "not_json"},         {"check", "status_zero"},
                              {"check", "undecryptable"},    {"check", "silent"}};
  for (const FaultCase& f : faults) {
    SCOPED_TRACE(std::string(f.endpoint) + " " + f.kind);
    EXPECT_EQ(post_control("/control/update_fault",
                           json({{"endpoint", f.endpoint}, {"kind", f.kind}}).dump()),
              200);
    EXPECT_EQ(control_state()["update_faults"][f.endpoint], f.kind);
  }
  // The check's status_zero shows in its reply.
  EXPECT_EQ(post_control("/control/update_fault", R"({"endpoint":"check","kind":"status_zero"})"),
            200);
  EXPECT_EQ(parse(get_update(check_target()))["status"], "0");

  // Reset clears the faults and keeps the offer.
  EXPECT_EQ(post_control("/control/update_fault", R"({"endpoint":"settings","kind":"not_json"})"),
            200);
  // Reset sets both faults back to none but keeps the offer set earlier.
  EXPECT_EQ(post_control("/control/reset", ""), 200);
  EXPECT_EQ(control_state()["update_faults"], json({{"settings", "none"}, {"check", "none"}}));
  expect_settings_ok(get_update(settings_target(kPcid)));
  EXPECT_EQ(parse(get_update(check_target()))["ver"], "3.5");
  EXPECT_EQ(platform_.update_offer(), expected);
}

// Every request to the update role is logged, refused ones included, with method, query in the
// order sent, headers and remote address.
TEST_F(StandInUpdateTest, RequestsAreLoggedAsSent) {
  platform_.clear_requests();
  ASSERT_TRUE(get_update(settings_target(kPcid)));
  ASSERT_TRUE(get_update(check_target("linux")));
  // This refused request makes the second kSettings entry; entries keep arrival order.
  ASSERT_TRUE(get_update(settings_target("XYZ")));  // refused ones too
  auto settings = platform_.requests_to(kSettings);
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].role, "update");
  EXPECT_EQ(settings[0].method, "GET");
  EXPECT_EQ(settings[0].query, std::string("pcid=") + kPcid + "&source=linux");
  EXPECT_EQ(settings[0].header("User-Agent"), "Mozilla/5.0 test");
  EXPECT_EQ(settings[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(settings[1].query, "pcid=XYZ&source=linux");
  auto check = platform_.requests_to(kCheck);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].role, "update");
  EXPECT_EQ(check[0].query, "source=linux");
}

// An installed handler answers every path on the update role, unknown ones too, and a silent fault
// does not hold its requests. The recorded path has no query, hence the cut at '?'.
TEST_F(StandInUpdateTest, AnInstalledHandlerAnswersInsteadOfTheBuiltInReplies) {
  platform_.set_update_fault(UpdateEndpoint::kCheck, UpdateFault::kSilent);
  platform_.set_update_handler([](const RecordedRequest& request) {
    // Reply fields: status, content type, body, and a fourth member left empty.
    return Reply{200, "application/json", R"({"handled":")" + request.path + "\"}", {}};
  });
  for (const std::string& target : {settings_target(kPcid), check_target(), std::string("/x")}) {
    SCOPED_TRACE(target);
    auto res = get_update(target);  // the silent fault does not apply either
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse(res)["handled"], target.substr(0, target.find('?')));
  }
  // An empty function removes the handler, so the settings endpoint gives its built-in reply
  // again.
  platform_.set_update_handler({});
  platform_.set_update_fault(UpdateEndpoint::kCheck, UpdateFault::kNone);
  expect_settings_ok(get_update(settings_target(kPcid)));
}

// An update object in the scenario sets the offer at start, with no control request; status is not
// given and comes out as "1".
TEST(StandInUpdateScenario, TheScenarioSetsTheOfferTheCheckAnswers) {
  std::string error;
  auto scenario = parse_scenario(R"({"update": {"ver": "9.9.9", "update": "2026-12-01",
      "msg": "新功能", "downUrl": "https://127.0.0.1:3/dl", "force": "1"}})",
                                 error);
  ASSERT_TRUE(scenario) << error;
  StandInPlatform platform;
  ASSERT_TRUE(platform.start(std::move(*scenario), &error)) << error;
  // The platform is started by hand here, without the fixture, so the client is set up directly,
  // with certificate verification turned off.
  httplib::Client cli(platform.base_url(Role::kUpdate));
  cli.enable_server_certificate_verification(false);
  cli.set_connection_timeout(2, 0);
  // The timeouts make a hung server fail the test instead of blocking it.
  cli.set_read_timeout(10, 0);
  auto res = cli.Get(check_target());
  ASSERT_TRUE(res);
  EXPECT_EQ(parse(res), json({{"status", "1"},
                              {"ver", "9.9.9"},
                              {"update", "2026-12-01"},
                              {"msg", "新功能"},
                              {"downUrl", "https://127.0.0.1:3/dl"},
                              {"force", "1"}}));
}

}  // namespace
}  // namespace livekeep::stand_in
