// Who this machine is, as the maker's update endpoint sees it: a short hash
// of the processor's signature and the system disk's serial, sent only
// encrypted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace livekeep {

// The AES-128 key of the settings exchange; its reverse is the IV.
inline constexpr std::string_view kSettingsKey = "Vq4NXe82kRt0WbJ5";

// EDX then EAX of the processor's identification leaf 1, each as 8
// upper-case hex digits ("0000000000000000" where there is no such leaf).
std::string cpu_text();

// A decimal number derived from the serial of the disk that holds "/", as
// Linux shows it without root (sysfs, /dev/disk/by-id); where no serial can
// be found, from /etc/machine-id; "0" when neither exists. `root` lets tests
// point it at a fake tree ("" is the real one).
std::string disk_text(std::string_view root = "");

// Characters 9 to 24 of the lower-case MD5 hex of cpu_text + disk_text.
std::string machine_id(std::string_view cpu, std::string_view disk);
std::string machine_id();

// AES-128-CBC with PKCS#7 padding under kSettingsKey and its reverse as IV;
// nothing when the cipher text does not decrypt.
std::string settings_encrypt(std::string_view plain);
std::optional<std::string> settings_decrypt(std::string_view cipher);

// The encrypted machine id as the settings request carries it: 64 upper-case
// hex digits (16 bytes plus a whole block of padding).
std::string pcid(std::string_view machine_id);

std::string hex_upper(std::string_view bytes);
// Hex of either case; nothing for an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace livekeep
