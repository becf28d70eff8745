#include "notify/event_notices.h"

#include <string>

#include "json/json_document.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

std::string streamer_name(const EventStreamer& streamer) {
  return utf8_to_gbk(streamer.nickname + "(" + streamer.account + ")");
}

// The HTTP status the platform refused a query with, from the alert's data;
// 0 when the pause came from queries failing in a row.
int refused_status(const Event& event) {
  JsonDocument data;
  if (event.data_json.empty() || !data.parse_utf8(event.data_json)) return 0;
  return data.get_int("http_status");
}

}  // namespace

std::string event_notice(const Event& event) {
  const std::string_view kind = event.kind;
  if (kind == event_kind::kStreamerLive)
    return streamer_name(event.streamer) + " \xBF\xAA\xB2\xA5\xC1\xCB";  // 开播了
  if (kind == event_kind::kAlertPlatformRefusing) {
    const int status = refused_status(event);
    if (status == 0) {
      // 平台查询连续失败，稍后自动重试
      return "\xC6\xBD\xCC\xA8\xB2\xE9\xD1\xAF\xC1\xAC\xD0\xF8\xCA\xA7\xB0\xDC\xA3\xAC"
             "\xC9\xD4\xBA\xF3\xD7\xD4\xB6\xAF\xD6\xD8\xCA\xD4";
    }
    // 平台拒绝了查询（HTTP N），稍后自动重试
    return "\xC6\xBD\xCC\xA8\xBE\xDC\xBE\xF8\xC1\xCB\xB2\xE9\xD1\xAF\xA3\xA8HTTP " +
           std::to_string(status) + "\xA3\xA9\xA3\xAC\xC9\xD4\xBA\xF3\xD7\xD4\xB6\xAF\xD6\xD8\xCA\xD4";
  }
  if (kind == event_kind::kAlertBehind) {
    // NICK(ACCOUNT) 的录制慢于实时，可能丢失画面
    return streamer_name(event.streamer) +
           " \xB5\xC4\xC2\xBC\xD6\xC6\xC2\xFD\xD3\xDA\xCA\xB5\xCA\xB1\xA3\xAC\xBF\xC9\xC4\xDC"
           "\xB6\xAA\xCA\xA7\xBB\xAD\xC3\xE6";
  }
  // The other alerts carry the notice their toast shows.
  if (event_kind::is_alert(kind)) return utf8_to_gbk(event.detail);
  return {};
}

bool alert_has_own_toast(std::string_view kind) {
  return kind == event_kind::kAlertLowDisk || kind == event_kind::kAlertRecovered ||
         kind == event_kind::kAlertConfigNotSaved || kind == event_kind::kAlertCertificate ||
         kind == event_kind::kAlertPlatformRefusing;
}

}  // namespace livekeep
