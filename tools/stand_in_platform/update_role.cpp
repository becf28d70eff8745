/*
 * Answers the update role's two GET endpoints. The remote-settings endpoint returns JSON whose
 * "data" holds an updateUrl object encrypted with AES-128-CBC and written as uppercase hex. The
 * check endpoint returns the current offer as plain JSON. Each request is first checked strictly:
 * the query must name exactly the expected parameters, and for settings the pcid must decrypt to
 * 16 lowercase hex characters. Faults read from PlatformState then replace or spoil one endpoint's
 * reply. reply_update matches the path first, then the method, then builds the reply.
 */
#include "stand_in_platform/update_role.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

namespace livekeep::stand_in {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMachineIdLength = 16;

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The IV is the key in reverse order. With padding on, PKCS#7 is applied when encrypting and
// checked when decrypting, and a bad pad makes EVP_CipherFinal_ex fail, which gives nullopt.
std::optional<std::string> run_cipher(std::string_view input, bool encrypt, bool padding) {
  static_assert(kSettingsKey.size() == kBlock);
  const std::string iv(kSettingsKey.rbegin(), kSettingsKey.rend());
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(kSettingsKey.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // One extra block covers what padding can add. For example, a 20-byte plain text encrypts to 32
  // bytes, and the buffer holds 36.
  std::string out(input.size() + kBlock, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(context.get(), bytes, &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), bytes + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The query holds exactly these names, each once and not empty.
bool has_exactly(const NameValues& params, std::initializer_list<std::string_view> names) {
  // Comparing sizes first rules out extra names. With equal sizes, each listed name matching
  // exactly once leaves no room for duplicates or other names.
  if (params.size() != names.size()) return false;
  for (std::string_view name : names) {
    auto count = std::count_if(params.begin(), params.end(),
                               [&](const auto& p) { return p.first == name && !p.second.empty(); });
    if (count != 1) return false;
  }
  return true;
}

std::string param(const NameValues& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    // The first occurrence wins; a missing name gives an empty string.
    if (key == name) return value;
  }
  return {};
}

// A pcid the program could have sent: hex of the cipher text of a machine id.
bool is_valid_pcid(std::string_view pcid) {
  auto cipher = from_hex(pcid);
  // Odd length, non-hex characters or an empty value fail here before any decryption is tried.
  if (!cipher || cipher->empty()) return false;
  auto machine_id = settings_decrypt(*cipher);
  return machine_id && machine_id->size() == kMachineIdLength && is_lower_hex(*machine_id);
}

// The plain text with a final block whose padding bytes are all zero, which
// PKCS#7 never produces, so decryption fails every time (random bytes would
// pass as padded now and then).
std::string undecryptable_cipher(std::string plain) {
  // A 30-byte text gains 2 zero bytes to reach 32; a 32-byte text gains a whole 16-byte block of
  // zeros and becomes 48.
  plain.append(kBlock - plain.size() % kBlock, '\0');
  return settings_encrypt_unpadded(plain);
}

Reply html_reply() {
  return {200, kHtmlType, "<html><body><h1>Service unavailable</h1></body></html>", {}};
}

Reply wrong_method(const RecordedRequest& request) {
  return {405, "text/plain", request.method + " is not served here", {{"Allow", "GET"}}};
}

Reply settings_reply(const RecordedRequest& request, const UpdateContext& context) {
  const NameValues params = parse_form(request.query);
  if (!has_exactly(params, {"pcid", "source"}) || !is_valid_pcid(param(params, "pcid"))) {
    // A bad request still gets HTTP 200, with the error given as a numeric status in the body.
    return {200, kJsonType, R"({"status":400})", {}};
  }
  const UpdateFault fault = context.state.update_fault(UpdateEndpoint::kSettings);
  if (fault == UpdateFault::kNotJson) return html_reply();
  const std::string plain = dump(Json{{"updateUrl", context.check_url}});
  const std::string cipher =
      fault == UpdateFault::kUndecryptable ? undecryptable_cipher(plain) : settings_encrypt(plain);
  Json body;
  // kStatusZero keeps a valid cipher text and only changes the status.
  body["status"] = fault == UpdateFault::kStatusZero ? 0 : 200;
  body["data"] = to_hex_upper(cipher);
  return {200, kJsonType, dump(body), {}};
}

Reply check_reply(const RecordedRequest& request, const UpdateContext& context) {
  if (!has_exactly(parse_form(request.query), {"source"})) {
    return {200, kJsonType, R"({"status":"400"})", {}};
  }
  const UpdateFault fault = context.state.update_fault(UpdateEndpoint::kCheck);
  // The check reply carries no cipher text, so kUndecryptable is answered with the same HTML as
  // kNotJson.
  if (fault == UpdateFault::kNotJson || fault == UpdateFault::kUndecryptable) return html_reply();
  const UpdateOfferSetting offer = context.state.update_offer();
  Json body;
  body["status"] = fault == UpdateFault::kStatusZero ? std::string("0") : offer.status;
  body["ver"] = offer.version;
  body["update"] = offer.release_date;
  body["msg"] = offer.notes;
  body["downUrl"] =
      offer.download_url.empty() ? default_download_url(context.web_host) : offer.download_url;
  body["force"] = offer.force;
  return {200, kJsonType, dump(body), {}};
}

}  // namespace

std::string settings_encrypt(std::string_view plain) {
  // Any cipher failure gives an empty string instead of an error.
  return run_cipher(plain, true, true).value_or("");
}

std::optional<std::string> settings_decrypt(std::string_view cipher) {
  return run_cipher(cipher, false, true);
}

std::string settings_encrypt_unpadded(std::string_view blocks) {
  // Without padding the cipher accepts only whole 16-byte blocks, so any other length returns
  // empty before OpenSSL is called.
  if (blocks.size() % kBlock != 0) return {};
  return run_cipher(blocks, true, false).value_or("");
}

std::string to_hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x3F becomes "3F".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Both letter cases are accepted. An odd length or any non-hex character gives nullopt, and
  // empty input gives an empty string.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::optional<UpdateEndpoint> update_endpoint_of(std::string_view path) {
  if (path == kRemoteSettingsPath) return UpdateEndpoint::kSettings;
  if (path == kUpdateCheckPath) return UpdateEndpoint::kCheck;
  return std::nullopt;
}

Reply reply_update(const RecordedRequest& request, const UpdateContext& context) {
  const auto endpoint = update_endpoint_of(request.path);
  // The path is checked before the method, so an unknown path answers 404 whatever the method.
  if (!endpoint) return {404, "text/plain", "not found", {}};
  if (request.method != "GET" && request.method != "HEAD") return wrong_method(request);
  return *endpoint == UpdateEndpoint::kSettings ? settings_reply(request, context)
                                                : check_reply(request, context);
}

std::string default_download_url(std::string_view web_host) {
  return "https://" + std::string(web_host) + "/download";
}

}  // namespace livekeep::stand_in
