/*
 * Checks, kind by kind, the notice text event_notice builds for an event and whether
 * alert_has_own_toast is true for that kind, plus the two notice titles. event_notice returns GBK
 * text, so each result is converted to UTF-8 before it is compared; an empty expected notice means
 * the kind produces no text at all.
 */
#include "notify/event_notices.h"

#include <gtest/gtest.h>

#include "text/encoding.h"

namespace livekeep {
namespace {

TEST(EventNotices, LiveStreamersAndAlertsAreToldTheRestIsNot) {
  struct Case {
    std::string_view kind;
    std::string detail;
    std::string notice;  // UTF-8; empty: not told
    bool own_toast;
    std::string data_json = {};
  };
  // In the refusing-platform rows the notice follows data_json rather than the detail. A 429
  // status gives the HTTP wording. A status of 0, no data at all or data that does not parse
  // ("{broken") each fall back to the repeated-failure wording, even when the detail itself
  // mentions HTTP 412.
  const Case cases[] = {
      {event_kind::kStreamerLive, "", "小明(xm) 开播了", false},
      // The cause is read from the data the monitor sends, not the detail.
      {event_kind::kAlertPlatformRefusing, "HTTP 429", "平台拒绝了查询（HTTP 429），稍后自动重试",
       true, R"({"http_status":429,"pause_ms":60000,"round":1})"},
      {event_kind::kAlertPlatformRefusing, "3 failed queries in a row",
       "平台查询连续失败，稍后自动重试", true, R"({"http_status":0,"pause_ms":60000,"round":1})"},
      {event_kind::kAlertPlatformRefusing, "HTTP 412 from a peer without data",
       "平台查询连续失败，稍后自动重试", true},
      {event_kind::kAlertPlatformRefusing, "", "平台查询连续失败，稍后自动重试", true, "{broken"},
      {event_kind::kAlertBehind, "/rec/a.flv", "小明(xm) 的录制慢于实时，可能丢失画面", false},
      {event_kind::kAlertLowDisk, "无法录制到 /rec：磁盘空间不足，剩余 5 MB",
       "无法录制到 /rec：磁盘空间不足，剩余 5 MB", true},
      {event_kind::kAlertRecovered, "已修复录制文件 /rec/a.flv", "已修复录制文件 /rec/a.flv", true},
      {event_kind::kAlertConfigNotSaved, "config.json 保存失败：磁盘已满",
       "config.json 保存失败：磁盘已满", true},
      {event_kind::kAlertCertificate, "无法验证 h 的证书：x", "无法验证 h 的证书：x", true},
      {event_kind::kRecordingStarted, "/rec/a.flv", "", false},
      {event_kind::kPartClosed, "/rec/a.flv", "", false},
      {event_kind::kRecordingEnded, "stream_ended", "", false},
      {event_kind::kStreamerOffline, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Event event;
    event.kind = c.kind;
    // Every case uses the same streamer (userid, nickname, account), so the live and behind
    // notices can be checked as "nickname(account)".
    event.streamer = {"7", "小明", "xm"};
    event.detail = c.detail;
    event.data_json = c.data_json;
    // SCOPED_TRACE above names the kind when this comparison fails.
    EXPECT_EQ(gbk_to_utf8(event_notice(event)), c.notice);
    EXPECT_EQ(alert_has_own_toast(c.kind), c.own_toast);
  }
  EXPECT_EQ(gbk_to_utf8(kLiveNoticeTitle), "开播提醒");
  EXPECT_EQ(gbk_to_utf8(kAlertNoticeTitle), "健康提醒");
}

}  // namespace
}  // namespace livekeep
