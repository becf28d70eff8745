/*
 * Tests the per-user private folder and the single-instance lock. user_private_folder must accept
 * or create only a real directory named livekeep-<uid> that the caller owns, with mode 0700. When
 * XDG_RUNTIME_DIR is empty, instance_lock_path must put the lock in that folder.
 * guard_single_instance must never write through a symlink planted at the lock path.
 */
#include "shell/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace livekeep::shell::test {
namespace {

namespace fs = std::filesystem;

// Returns only the permission and special bits (07777) of the path itself, because lstat does not
// follow links; a failed lstat gives 0, so a missing folder can never match 0700.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(UserPrivateFolder, OnlyARealFolderOfOursClosedToOthersIsUsed) {
  const std::string own_name = "livekeep-" + std::to_string(::getuid());
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& elsewhere)> prepare;
    bool used;
  };
  // Each case sets up parent/livekeep-<uid> in a different way. Only a missing folder, which must
  // then be made, and an existing 0700 folder count as usable; 0750 and 01777 are refused even
  // though the folder is ours.
  std::vector<Case> cases = {
      {"missing: made 0700", [](const std::string&, const std::string&) {}, true},
      {"ours with 0700", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0700); },
       true},
      {"open to the group",
       [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0750);
       },
       false},
      {"open to all, sticky",
       [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 01777);
       },
       false},
      {"a file",
       [](const std::string& f, const std::string&) {
         // An ASSERT inside the lambda returns from the lambda only, but it still marks the test
         // failed.
         ASSERT_TRUE(os::write_file_atomically(f, "x"));
       },
       false},
      {"a link to a private folder",
       [](const std::string& f, const std::string& elsewhere) {
         ::mkdir(elsewhere.c_str(), 0700);
         // The link's target is a genuine 0700 folder, so a refusal here must come from the link
         // itself and not from what it points to.
         fs::create_directory_symlink(elsewhere, f);
       },
       false},
  };
  // Only root can give a folder to somebody else.
  if (::getuid() == 0) {
    cases.push_back({"someone else's",
                     [](const std::string& f, const std::string&) {
                       ::mkdir(f.c_str(), 0700);
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parent for each case keeps one case's leftovers from deciding the next one.
    livekeep::test::TempDir parent;
    const std::string folder = parent / own_name;
    c.prepare(folder, parent / "elsewhere");
    const std::optional<std::string> used = user_private_folder(parent.path());
    EXPECT_EQ(used.has_value(), c.used);
    if (used) {
      EXPECT_EQ(*used, folder);
      // A folder that is made or accepted must end up at exactly 0700.
      EXPECT_EQ(mode_of(folder), 0700u);
    }
  }
}

TEST(SingleInstanceLock, WithoutARuntimeFolderItLivesInThePrivateFolder) {
  livekeep::test::ScopedEnv unset("XDG_RUNTIME_DIR", "");
  // Uses the real /tmp, so this test fails if /tmp/livekeep-<uid> already exists in a form that is
  // not accepted.
  const std::optional<std::string> folder = user_private_folder("/tmp");
  ASSERT_TRUE(folder.has_value()) << "/tmp/livekeep-<uid> exists and is not ours alone";
  EXPECT_EQ(instance_lock_path("name"), *folder + "/name.lock");
}

TEST(SingleInstanceLock, APlantedLinkIsNotFollowed) {
  livekeep::test::TempDir runtime;
  livekeep::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string victim = runtime / "victim";
  ASSERT_TRUE(os::write_file_atomically(victim, "precious"));
  fs::create_symlink(victim, instance_lock_path("planted"));

  int told = 0;
  // told counts calls of the callback, which must stay at zero.
  const auto lock = guard_single_instance("planted", [&] { ++told; });
  // The program starts without the guard rather than write through the link.
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->status(), os::ProcessLock::Status::failed);
  EXPECT_EQ(told, 0);
  // value_or("") turns a failed read into a plain mismatch; the victim keeping its content shows
  // that nothing was written through the link.
  EXPECT_EQ(os::read_file(victim).value_or(""), "precious");
}

}  // namespace
}  // namespace livekeep::shell::test
