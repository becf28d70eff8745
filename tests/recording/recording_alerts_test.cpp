// The health alerts the recording subsystem publishes besides its toasts: a
// disk that fills and a recording repaired at start, once each.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "flv/flv_test_writer.h"
#include "os/os.h"
#include "recording/health_log.h"
#include "recording/recovery.h"
#include "recording/save_folder_guard.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

namespace fw = flv::testing;

class QuietToasts : public Toasts {
 public:
  void show_toast(std::string_view, std::string_view message) override {
    shown.push_back(gbk_to_utf8(message));
  }
  std::vector<std::string> shown;
};

std::vector<Event> of_kind(const EventStream& events, std::string_view kind) {
  std::vector<Event> out;
  for (const Event& e : events.after(0))
    if (e.kind == kind) out.push_back(e);
  return out;
}

// A guard whose folder problem, free space and clock the test sets.
struct LowDiskRig {
  LowDiskRig() {
    guard.set_events(&events);
    guard.set_min_free_bytes(100 * 1024 * 1024);
  }
  QuietToasts toasts;
  EventStream events;
  int problem = 0;
  std::uint64_t free = 1ull << 40;
  std::chrono::steady_clock::time_point now{};
  SaveFolderGuard guard{toasts, [this](const std::string&) { return problem; },
                        [this] { return now; },
                        [this](const std::string&) { return std::optional<std::uint64_t>(free); }};
  void minute_passes() { now += std::chrono::seconds(61); }
};

TEST(RecordingAlerts, AFullDiskIsOneAlertPerEpisode) {
  LowDiskRig rig;
  rig.free = 5 * 1024 * 1024;
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  rig.minute_passes();
  EXPECT_FALSE(rig.guard.may_record("/rec"));  // the same episode
  rig.problem = EACCES;                        // another cause: no disk alert
  rig.minute_passes();
  EXPECT_FALSE(rig.guard.may_record("/rec"));
  rig.problem = 0;
  rig.free = 1ull << 40;  // mended: the episode ends
  rig.minute_passes();
  EXPECT_TRUE(rig.guard.may_record("/rec"));
  // A running recording finds the disk full again: a new episode.
  rig.free = 1024 * 1024;
  auto last_look = rig.now;
  rig.minute_passes();
  EXPECT_TRUE(rig.guard.space_ran_out("/rec", last_look));

  const auto alerts = of_kind(rig.events, event_kind::kAlertLowDisk);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].detail, "无法录制到 /rec：磁盘空间不足，剩余 5 MB");
  EXPECT_EQ(alerts[1].detail, "无法录制到 /rec：磁盘空间不足，剩余 1 MB");
  const auto data = nlohmann::json::parse(alerts[0].data_json);
  EXPECT_EQ(data["folder"], "/rec");
  EXPECT_EQ(data["free_bytes"], 5 * 1024 * 1024);
  EXPECT_EQ(data["min_free_bytes"], 100 * 1024 * 1024);
  // Each alert is a toast too; the permission problem only a toast.
  EXPECT_EQ(rig.toasts.shown.size(), 3u);
  EXPECT_EQ(rig.events.last_sequence(), 2u);
}

TEST(RecordingAlerts, EachRepairedRecordingIsAnAlertAboutItsStreamer) {
  TempDir home;
  fw::StreamBuilder b;
  for (int ms = 0; ms < 4000; ms += 40)
    b.video(ms, fw::legacy_video(ms % 1000 == 0 ? 1 : 2, 7, 1, 0, fw::payload(500, ms)));
  const std::string torn = home.file("torn.flv");
  ASSERT_TRUE(os::write_file_atomically(torn, b.bytes() + std::string("\x09\x00", 2)));
  HealthLog log(home.path());
  RecordingHealth open;
  open.id = "rec-1";
  open.path = torn;
  open.userid = "42";
  open.nickname = utf8_to_gbk("小明");
  open.account = "xm";
  ASSERT_TRUE(log.append("open", open));

  QuietToasts toasts;
  EventStream events;
  recover_and_tell(log, toasts, &events);
  const auto alerts = events.after(0);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, event_kind::kAlertRecovered);
  EXPECT_EQ(alerts[0].streamer, (EventStreamer{"42", "小明", "xm"}));
  ASSERT_EQ(toasts.shown.size(), 1u);
  EXPECT_EQ(alerts[0].detail, toasts.shown[0]);
  const auto record = nlohmann::json::parse(alerts[0].data_json);
  EXPECT_EQ(record["id"], "rec-1");
  EXPECT_EQ(record["reason"], "recovered");
  EXPECT_EQ(record["bytes_cut"], 2);
  // Nothing is left to repair, so a second start tells nothing.
  recover_and_tell(log, toasts, &events);
  EXPECT_EQ(events.last_sequence(), 1u);
}

}  // namespace
}  // namespace livekeep::test
