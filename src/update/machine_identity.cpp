/*
 * Builds the machine id the update endpoint sees, and the cipher that carries it. cpu_text and
 * disk_text each produce a raw text. machine_id hashes the two texts joined, and pcid encrypts
 * that id with settings_encrypt and then hex-encodes it. disk_text looks in sysfs first, then
 * /dev/disk/by-id, then /etc/machine-id, and reads each of them under a given root.
 * settings_encrypt and settings_decrypt share run_cipher, which uses a fixed key and an IV made
 * from that key.
 */
#include "update/machine_identity.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace livekeep {
namespace {

namespace fs = std::filesystem;

// Returns the whole file with trailing spaces, tabs, CR and LF removed, and leading spaces and
// tabs removed. A missing or unreadable file yields an empty string, and every caller treats that
// as absent.
std::string read_trimmed(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  text.erase(0, std::min(text.size(), text.find_first_not_of(" \t")));
  return text;
}

std::string hex8(std::uint32_t value) {
  char text[9];
  // %08X pads to eight upper-case digits, so 0x306A9 becomes "000306A9". Nine bytes leave room for
  // the terminator.
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The block device ("vda", "nvme0n1", "sda") of the file system at "/":
// a partition's parent disk when "/" lives on a partition.
std::string system_disk(const fs::path& root) {
  struct stat st {};
  // Appending an empty component makes stat see the directory itself. If stat fails, the empty
  // name sends disk_text to the machine-id fallback.
  if (::stat((root / "").c_str(), &st) != 0) return {};
  // sysfs names block devices "major:minor", so st_dev 8:2 gives "8:2".
  const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code error;
  fs::path device = fs::canonical(root / "sys/dev/block" / dev, error);
  if (error) return {};
  // A partition's directory holds a "partition" file and sits inside its disk's directory, so
  // .../sda/sda2 becomes sda.
  if (fs::exists(device / "partition", error)) device = device.parent_path();
  return device.filename().string();
}

std::string serial_from_sysfs(const fs::path& root, const std::string& disk) {
  // Drivers expose the serial under different names, so the first non-empty one in this order
  // wins.
  for (const char* name : {"serial", "device/serial", "device/wwid", "wwid"}) {
    const std::string serial = read_trimmed(root / "sys/block" / disk / name);
    if (!serial.empty()) return serial;
  }
  return {};
}

// /dev/disk/by-id names a disk by its bus, model and serial.
std::string serial_from_by_id(const fs::path& root, const std::string& disk) {
  std::error_code error;
  std::vector<std::string> names;
  // An error opening or advancing the directory ends the scan quietly, keeping whatever was found
  // so far.
  for (fs::directory_iterator it(root / "dev/disk/by-id", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("wwn-")) continue;
    std::error_code ignored;
    // Only links that resolve to the whole disk's node match; partition links resolve to other
    // names. A failed canonical gives an empty path, which never matches.
    if (fs::canonical(it->path(), ignored).filename() == disk) names.push_back(name);
  }
  // Sorting makes the pick independent of directory order, so one disk yields the same name on
  // every run.
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

std::string decimal_hash(std::string_view text) {
  // FNV-1a: stable across runs and machines of any byte order.
  std::uint32_t hash = 2166136261u;
  // Each byte is XORed in and then multiplied by the FNV prime. uint32 arithmetic wraps modulo
  // 2^32.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return std::to_string(hash);
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The IV is the key's bytes in reverse order, so it has the key's length.
std::string settings_iv() {
  return std::string(kSettingsKey.rbegin(), kSettingsKey.rend());
}

std::optional<std::string> run_cipher(std::string_view input, bool encrypt) {
  // The deleter frees the context on every return path, failures included.
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  const std::string iv = settings_iv();
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(kSettingsKey.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds at most one 16-byte block, and decrypting never grows the text. A 16-byte input
  // fits in 32 bytes.
  std::string out(input.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  // Final adds the padding when encrypting and checks it when decrypting. A wrong key or a damaged
  // tail fails there, and the whole call yields nothing.
  if (EVP_CipherUpdate(context.get(), out_bytes, &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out_bytes + written, &tail) != 1)
    return std::nullopt;
  // Keeps only what Update and Final wrote together, for example 16 + 16 = 32 for a 16-byte input.
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

}  // namespace

std::string cpu_text() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when leaf 1 is missing. In that case, and off x86, sixteen zeros keep
  // the text at the same length.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) return hex8(edx) + hex8(eax);
#endif
  return std::string(16, '0');
}

std::string disk_text(std::string_view root_text) {
  // An empty root means the live system.
  const fs::path root(root_text.empty() ? "/" : std::string(root_text));
  const std::string disk = system_disk(root);
  if (!disk.empty()) {
    std::string serial = serial_from_sysfs(root, disk);
    // by-id is read only when sysfs had no serial attribute.
    if (serial.empty()) serial = serial_from_by_id(root, disk);
    if (!serial.empty()) return decimal_hash(serial);
  }
  // Virtual disks often have no serial; the installation's own id is the
  // next most stable thing a machine has.
  const std::string machine = read_trimmed(root / "etc/machine-id");
  // With neither a serial nor a machine id, every such machine gets the same disk text, "0".
  return machine.empty() ? "0" : decimal_hash(machine);
}

std::string machine_id(std::string_view cpu, std::string_view disk) {
  const std::string input = std::string(cpu) + std::string(disk);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest failure, or any length other than MD5's 16 bytes, yields an empty id.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16)
    return {};
  std::string hex = hex_upper(std::string_view(reinterpret_cast<char*>(digest), length));
  // hex_upper writes upper case, so the digits are lowered here before slicing.
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  // Of the 32 hex digits, the 16 starting at index 8 are kept.
  return hex.substr(8, 16);
}

std::string machine_id() {
  return machine_id(cpu_text(), disk_text());
}

std::string settings_encrypt(std::string_view plain) {
  // A cipher failure turns into an empty string rather than an error.
  return run_cipher(plain, true).value_or("");
}

std::optional<std::string> settings_decrypt(std::string_view cipher) {
  return run_cipher(cipher, false);
}

std::string pcid(std::string_view machine_id_text) {
  // If encryption fails, the empty result hex-encodes to an empty id.
  return hex_upper(settings_encrypt(machine_id_text));
}

std::string hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xA5 becomes "A5".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Rejecting odd lengths up front keeps hex[i + 1] in range below.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "7f" gives 7 * 16 + 15 = 127.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace livekeep
