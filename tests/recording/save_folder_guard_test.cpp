#include "recording/save_folder_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

class ToastRecorder : public Toasts {
 public:
  void show_toast(std::string_view kind, std::string_view message) override {
    shown.push_back(gbk_to_utf8(std::string(kind) + "|" + std::string(message)));
  }
  std::vector<std::string> shown;
};

// A guard whose folder problem and clock the test sets.
struct GuardRig {
  ToastRecorder toasts;
  int problem = 0;
  int probes = 0;
  std::chrono::steady_clock::time_point now{};
  SaveFolderGuard guard{toasts,
                        [this](const std::string&) {
                          ++probes;
                          return problem;
                        },
                        [this] { return now; }};
};

TEST(SaveFolderGuard, AFailingFolderIsToldOncePerEpisodeAndLookedAtAgainAfterAMinute) {
  GuardRig rig;
  rig.problem = EACCES;
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  // Further passes within the minute neither look nor speak again.
  rig.now += std::chrono::seconds(59);
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  EXPECT_EQ(rig.probes, 1);
  // After a minute it looks again; the same cause is not said again.
  rig.now += std::chrono::seconds(2);
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  EXPECT_EQ(rig.probes, 2);
  // Another cause is a new episode.
  rig.problem = ENOSPC;
  rig.now += std::chrono::seconds(61);
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  EXPECT_EQ(rig.toasts.shown, (std::vector<std::string>{"警告|无法录制到 /rec：权限不足",
                                                        "警告|无法录制到 /rec：磁盘已满"}));
  EXPECT_EQ(rig.guard.current_error("/rec"), ENOSPC);
  // Mended: recordings start again and the episode is over.
  rig.problem = 0;
  rig.now += std::chrono::seconds(61);
  EXPECT_TRUE(rig.guard.may_record("/rec"));
  EXPECT_EQ(rig.guard.current_error("/rec"), 0);
}

TEST(SaveFolderGuard, AChangedFolderIsLookedAtAtOnce) {
  GuardRig rig;
  rig.problem = EROFS;
  EXPECT_FALSE(rig.guard.may_record("/old"));
  rig.problem = 0;
  EXPECT_TRUE(rig.guard.may_record("/new"));
  EXPECT_EQ(rig.probes, 2);
}

TEST(SaveFolderGuard, ARecordersFailureStartsTheEpisodeOnce) {
  GuardRig rig;
  rig.guard.report_failure("/rec/a(b)", ENOTDIR);
  rig.guard.report_failure("/rec/a(b)", ENOTDIR);
  EXPECT_FALSE(rig.guard.may_record("/rec/a(b)"));
  EXPECT_EQ(rig.probes, 0);
  EXPECT_EQ(rig.toasts.shown, std::vector<std::string>{"警告|无法录制到 /rec/a(b)：不是文件夹"});
}

// The real probe, on folders this process can make fail even as root.
TEST(SaveFolderGuard, TheFileSystemProbeNamesTheCause) {
  TempDir dir;
  std::ofstream(dir.file("plain-file")) << "x";
  struct Case {
    std::string folder;
    int error;
  };
  const Case cases[] = {
      {dir.file("fresh/nested"), 0},  // made on the way
      {dir.path(), 0},
      {dir.file("plain-file"), ENOTDIR},
      {dir.file("plain-file/below"), ENOTDIR},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(os::folder_write_problem(c.folder), c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("fresh/nested")));
  EXPECT_GT(os::free_bytes(dir.path()).value_or(0), 0u);
}

TEST(FailureReasonText, SaysTheCauseInTheUsersWords) {
  const struct {
    int error;
    const char* text;
  } cases[] = {{EACCES, "权限不足"},     {EPERM, "权限不足"},       {ENOSPC, "磁盘已满"},
               {EDQUOT, "磁盘已满"},     {EROFS, "只读文件系统"},   {ENOENT, "文件夹不存在"},
               {ENOTDIR, "不是文件夹"},  {EIO, "读写错误"},         {EMLINK, "系统错误 31"}};
  for (const auto& c : cases) EXPECT_EQ(gbk_to_utf8(os::failure_reason_text(c.error)), c.text);
}

}  // namespace
}  // namespace livekeep::test
