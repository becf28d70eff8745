#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/temp_dir.h"
#include "os/os.h"

namespace livekeep::os {
namespace {

using livekeep::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(Folders, CreatesEveryMissingParentAndNamesThemInUtf8) {
  TempDir dir;
  // "小明" in GBK; on disk it must read as UTF-8.
  const std::string gbk_path = dir.path() + "/a/b/\xD0\xA1\xC3\xF7(42)";
  EXPECT_FALSE(is_folder(gbk_path));
  ASSERT_TRUE(create_folders(gbk_path));
  EXPECT_TRUE(is_folder(gbk_path));
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b/小明(42)"));
  // Creating it again is fine.
  EXPECT_TRUE(create_folders(gbk_path));
  EXPECT_TRUE(create_folders(gbk_path + "/"));
}

TEST(Folders, FailsWhereAFileStandsInTheWay) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_folders(dir / "file"));
  EXPECT_FALSE(create_folders(dir / "file/sub"));
  EXPECT_FALSE(is_folder(dir / "file"));
  EXPECT_FALSE(is_folder(""));
  EXPECT_FALSE(create_folders(""));
}

TEST(Files, SizeOfRegularFilesOnly) {
  TempDir dir;
  std::ofstream(dir / "five") << "12345";
  std::ofstream(dir / "empty");
  EXPECT_EQ(file_size(dir / "five"), 5u);
  EXPECT_EQ(file_size(dir / "empty"), 0u);
  EXPECT_EQ(file_size(dir / "missing"), std::nullopt);
  EXPECT_EQ(file_size(dir.path()), std::nullopt);
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(write_file_atomically(path, "old"));
  ASSERT_TRUE(write_file_atomically(path, std::string("new\0content", 11)));
  EXPECT_EQ(read_file(path), std::string("new\0content", 11));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST(Files, AtomicWriteFailureKeepsTheOldContent) {
  TempDir dir;
  EXPECT_FALSE(write_file_atomically(dir / "missing-folder/config.json", "x"));
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(write_file_atomically(dir / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(dir / "nothing"), std::nullopt);
}

TEST(Paths, DoubledSeparatorsCollapse) {
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      {"/save//n(a)/f.flv", "/save/n(a)/f.flv"},
      {"/save///x", "/save/x"},
      {"//", "/"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_doubled_separators(c.input), c.expected);
}

TEST(Paths, ExecutableFolderIsTheTestProgramsFolder) {
  const std::string folder = executable_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(is_folder(folder));
  EXPECT_TRUE(fs::exists(folder + "/os_tests"));
}

}  // namespace
}  // namespace livekeep::os
