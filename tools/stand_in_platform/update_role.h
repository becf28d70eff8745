// The update role: the program maker's endpoint, which hands out the remote
// settings (where the update check asks) and answers the update check with
// the current offer. Its cipher is written here with OpenSSL's EVP calls, on
// purpose apart from the program's own, so that a mistake cannot hide by
// being made the same way on both sides.
//
//   GET /soft/tapelive/check_pcid.php?pcid=HEX&source=TAG
//       pcid: AES-128-CBC (PKCS#7) of a 16-character lower-case hex machine
//       id, as hex. Reply {"status":200,"data":HEX}, data being the cipher
//       text of {"updateUrl":"<update check URL>"}; {"status":400} when the
//       query is not as described.
//   GET /update/check?source=TAG
//       Reply {"status","ver","update","msg","downUrl","force"}, all texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stand_in_platform/platform_state.h"
#include "stand_in_platform/replies.h"
#include "stand_in_platform/request_log.h"

namespace livekeep::stand_in {

inline constexpr std::string_view kRemoteSettingsPath = "/soft/tapelive/check_pcid.php";
inline constexpr std::string_view kUpdateCheckPath = "/update/check";
// The AES-128 key of the settings exchange; the IV is the same text reversed.
inline constexpr std::string_view kSettingsKey = "Vq4NXe82kRt0WbJ5";

// The settings cipher over raw bytes. Encryption pads with PKCS#7 (a whole
// block when the input fills its last one); decryption fails on a length
// that is not whole blocks or on bad padding.
std::string settings_encrypt(std::string_view plain);
std::optional<std::string> settings_decrypt(std::string_view cipher);
// Cipher text of exactly the bytes given (a multiple of 16), no padding
// added: how the stand-in makes data that cannot be decrypted.
std::string settings_encrypt_unpadded(std::string_view blocks);

std::string to_hex_upper(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);  // either case; nothing if not hex

// Which of the update role's replies a path asks for.
std::optional<UpdateEndpoint> update_endpoint_of(std::string_view path);

struct UpdateContext {
  const PlatformState& state;
  std::string check_url;  // the updateUrl the settings reply hands out
  std::string web_host;   // "127.0.0.1:port" of the web role, for the default download page
};

// The reply for the offer and faults as they are now. A kSilent fault is the
// server's to carry out (it must wait); here it reads as kNone.
Reply reply_update(const RecordedRequest& request, const UpdateContext& context);

// The download page the check offers when the offer names none.
std::string default_download_url(std::string_view web_host);

}  // namespace livekeep::stand_in
