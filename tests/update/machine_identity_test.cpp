/*
 * Tests the machine identity helpers. The hardware texts and machine_id are checked by shape and
 * stability. machine_id is checked as 16 characters from the middle of the MD5 hex digest of its
 * two texts joined, and pcid as that id encrypted and written in upper-case hex. The hex and
 * cipher helpers are checked both ways. FakeRoot builds a temporary tree with sysfs-like links and
 * an etc folder so disk_text can be run against a chosen root. Against that root, a disk serial
 * must win over /etc/machine-id, and with neither present the result must be "0".
 */
#include "update/machine_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/temp_dir.h"

namespace livekeep {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// regex_match must cover the whole text, so each pattern also fixes the exact length.
bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(MachineIdentity, TextsHaveTheirShapes) {
  EXPECT_TRUE(matches(cpu_text(), "[0-9A-F]{16}")) << cpu_text();
  EXPECT_TRUE(matches(disk_text(), "[0-9]+")) << disk_text();
  EXPECT_TRUE(matches(machine_id(), "[0-9a-f]{16}")) << machine_id();
  // Stable from call to call.
  EXPECT_EQ(machine_id(), machine_id());
}

TEST(MachineIdentity, MachineIdIsTheMiddleOfTheMd5) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e; characters 9 to 24.
  EXPECT_EQ(machine_id("", ""), "8f00b204e9800998");
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(machine_id("ab", "c"), "3cd24fb0d6963f7d");
  // Ids that differ only in the disk text must give different results.
  EXPECT_NE(machine_id("0000000000000000", "1"), machine_id("0000000000000000", "2"));
}

TEST(MachineIdentity, PcidIsAWholeExtraBlockOfCipherInHex) {
  const std::string id = machine_id();
  const std::string encrypted = pcid(id);
  // 16 bytes of id plus a whole block of padding: 32 bytes, 64 digits.
  EXPECT_TRUE(matches(encrypted, "[0-9A-F]{64}")) << encrypted;
  const auto cipher = from_hex(encrypted);
  ASSERT_TRUE(cipher);
  // The id comes back exactly, so pcid uses the same key, IV and padding that settings_decrypt
  // expects.
  EXPECT_EQ(settings_decrypt(*cipher), id);
  // The key, and the IV as the key reversed, pinned by an answer worked out
  // with the openssl command line tool.
  EXPECT_EQ(pcid("8f00b204e9800998"),
            "322EB871F97B7472D37461BBCE8AEC4E027425CB110595E38427F0460ED4F289");
}

TEST(MachineIdentity, CipherRoundTripsAndRefusesGarbage) {
  for (const std::string& plain :
       {std::string(""), std::string("x"), std::string(15, 'a'), std::string(16, 'b'),
        std::string(R"({"updateUrl":"https://u.test/check"})"), std::string(1000, 'z')}) {
    const std::string cipher = settings_encrypt(plain);
    // A whole block of padding is always added: 0 bytes give 16, 15 give 16, 16 give 32, and 1000
    // give 1008.
    EXPECT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(settings_decrypt(cipher), plain);
  }
  EXPECT_FALSE(settings_decrypt("not a multiple of sixteen"));
  EXPECT_FALSE(settings_decrypt(std::string(16, '\x01')));  // bad padding
  EXPECT_FALSE(settings_decrypt(""));
}

TEST(MachineIdentity, HexBothWays) {
  struct Case {
    std::string hex;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"ABcd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
  };
  // Mixed case is accepted; odd length and letters past f are refused; empty hex gives an empty
  // string, not nothing.
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.hex), c.bytes) << c.hex;
  EXPECT_EQ(hex_upper(std::string("\x00\xab\x10", 3)), "00AB10");
}

// A fake tree: the disk that holds the tree's own folder, with or without a
// serial, and /etc/machine-id.
class FakeRoot {
 public:
  // stat gives the device holding the temp folder. sys/dev/block/<major:minor> then links to the
  // fake partition folder, whose parent is the fake disk, and sys/block/fakedisk links to that
  // disk.
  FakeRoot() {
    struct stat st {};
    ::stat(dir_.path().c_str(), &st);
    const std::string dev =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const fs::path disk = fs::path(dir_.path()) / "sys/devices/virtual/fakedisk";
    fs::create_directories(disk / "fakedisk1");
    // The partition file marks fakedisk1 as a partition of fakedisk.
    std::ofstream(disk / "fakedisk1/partition") << "1";
    fs::create_directories(fs::path(dir_.path()) / "sys/dev/block");
    fs::create_directory_symlink(disk / "fakedisk1", fs::path(dir_.path()) / "sys/dev/block" / dev);
    fs::create_directories(fs::path(dir_.path()) / "sys/block");
    fs::create_directory_symlink(disk, fs::path(dir_.path()) / "sys/block/fakedisk");
    fs::create_directories(fs::path(dir_.path()) / "etc");
  }
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(fs::path(dir_.path()) / relative) << text;
  }
  std::string path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(MachineIdentity, DiskTextFollowsTheSerialThenTheMachineId) {
  FakeRoot root;
  // Nothing at all.
  EXPECT_EQ(disk_text(root.path()), "0");
  root.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string from_machine_id = disk_text(root.path());
  EXPECT_NE(from_machine_id, "0");
  // A serial on the partition's disk wins, whatever the machine id.
  root.write("sys/devices/virtual/fakedisk/serial", "  SN-12345 \n");
  const std::string from_serial = disk_text(root.path());
  EXPECT_NE(from_serial, from_machine_id);
  root.write("etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(disk_text(root.path()), from_serial);
  root.write("sys/devices/virtual/fakedisk/serial", "SN-99999");
  // A different serial changes the result, so it depends on the serial's content and not only on
  // whether a serial exists.
  EXPECT_NE(disk_text(root.path()), from_serial);
}

}  // namespace
}  // namespace livekeep
