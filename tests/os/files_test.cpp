/*
 * Exercises the os layer's filesystem helpers, each test in a fresh temporary folder. It covers
 * folder creation with GBK names converted to UTF-8, size queries, atomic file replacement,
 * exclusive creation of new files, removal, and the process lock over a folder or a named file.
 * The thread race and the forked child check the guarantees under concurrency and crashes: each
 * name is claimed by exactly one caller, and a lock does not outlive its process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "os/os.h"

namespace livekeep::os {
namespace {

using livekeep::test::TempDir;
namespace fs = std::filesystem;

// Returns only the bare names of the folder's direct entries in directory order, so comparisons
// are reliable only with a single expected entry.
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
  // The folder seen through std::filesystem must carry the UTF-8 spelling, showing the GBK bytes
  // were converted rather than stored raw.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b/小明(42)"));
  // Creating it again is fine.
  EXPECT_TRUE(create_folders(gbk_path));
  // A trailing separator on an existing folder must still count as success.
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
  // The length-11 constructor keeps the embedded NUL, so a writer that stopped at the first zero
  // byte would fail the read-back.
  ASSERT_TRUE(write_file_atomically(path, std::string("new\0content", 11)));
  EXPECT_EQ(read_file(path), std::string("new\0content", 11));
  // Only the target may remain, so any temporary file used for the replacement must have been
  // renamed or removed.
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
  // Neither failure may leave a temporary file behind in the folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(dir / "nothing"), std::nullopt);
}

TEST(Files, NewFileClaimsANameOnceEvenUnderARace) {
  TempDir dir;
  const std::string path = dir / "2024-03-05 2107.flv";
  ASSERT_TRUE(create_new_file(path));
  EXPECT_EQ(file_size(path), 0u);
  EXPECT_FALSE(create_new_file(path));
  EXPECT_FALSE(create_new_file(dir / "no-such-folder/x.flv"));
  EXPECT_FALSE(create_new_file(""));

  // Many threads race for the same few names: each name goes to exactly one.
  constexpr int kThreads = 8;
  constexpr int kNames = 16;
  // Each counter starts at zero and counts the successful claims of its name across all threads.
  std::atomic<int> claimed[kNames] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kNames; ++n)
        if (create_new_file(dir / ("race-" + std::to_string(n)))) ++claimed[n];
    });
  }
  for (auto& thread : threads) thread.join();
  // Exactly one success per name shows creation is exclusive; a check-then-create sequence could
  // let two threads both succeed.
  for (int n = 0; n < kNames; ++n) EXPECT_EQ(claimed[n].load(), 1) << n;
}

TEST(Files, RemoveFileTakesFilesOnly) {
  TempDir dir;
  std::ofstream(dir / "f") << "x";
  fs::create_directory(dir / "d");
  EXPECT_TRUE(remove_file(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  // Removing a file that is already gone counts as success.
  EXPECT_TRUE(remove_file(dir / "f"));  // already gone
  EXPECT_FALSE(remove_file(dir / "d"));
  EXPECT_TRUE(fs::is_directory(dir / "d"));
}

TEST(ProcessLocks, OneHolderAtATimeAndTheHolderIsNamed) {
  TempDir dir;
  ProcessLock first = ProcessLock::try_acquire_folder(dir.path());
  ASSERT_EQ(first.status(), ProcessLock::Status::acquired);

  ProcessLock second = ProcessLock::try_acquire_folder(dir.path());
  EXPECT_EQ(second.status(), ProcessLock::Status::held_elsewhere);
  // Even within one process a second claim is refused, and the holder is reported as this test's
  // own process id.
  EXPECT_EQ(second.holder_pid(), static_cast<long>(::getpid()));

  // Another folder is independent.
  fs::create_directory(dir / "other");
  EXPECT_TRUE(ProcessLock::try_acquire_folder(dir / "other").acquired());

  // Moving keeps the claim; destroying the holder releases it.
  ProcessLock moved = std::move(first);
  EXPECT_FALSE(ProcessLock::try_acquire_folder(dir.path()).acquired());
  { ProcessLock gone = std::move(moved); }
  EXPECT_TRUE(ProcessLock::try_acquire_folder(dir.path()).acquired());

  EXPECT_EQ(ProcessLock::try_acquire_folder(dir / "missing").status(), ProcessLock::Status::failed);

  // A named lock file anywhere, as the single-instance guard uses.
  const std::string named = dir / "instance.lock";
  ProcessLock instance = ProcessLock::try_acquire_file(named);
  ASSERT_TRUE(instance.acquired());
  EXPECT_EQ(ProcessLock::try_acquire_file(named).status(), ProcessLock::Status::held_elsewhere);
  EXPECT_EQ(ProcessLock::try_acquire_file("").status(), ProcessLock::Status::failed);
}

TEST(ProcessLocks, ADeadHolderLeavesTheFolderFree) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProcessLock lock = ProcessLock::try_acquire_folder(dir.path());
    // Ends without any clean-up, as a crash would.
    ::_exit(lock.acquired() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ProcessLock::try_acquire_folder(dir.path()).acquired());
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
  // os_tests is the name this test binary is expected to have in its own folder.
  EXPECT_TRUE(fs::exists(folder + "/os_tests"));
}

}  // namespace
}  // namespace livekeep::os
