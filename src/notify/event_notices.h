// What the front ends say of an event: the window's tray messages and
// toasts, the terminal's notice lines. Texts are GBK, like every notice.
#pragma once

#include <string>
#include <string_view>

#include "events/event_stream.h"

namespace livekeep {

// The tray message's title for a streamer going live: "开播提醒" (GBK); the
// tray menu's switch of these messages has the same name.
inline constexpr std::string_view kLiveNoticeTitle = "\xBF\xAA\xB2\xA5\xCC\xE1\xD0\xD1";
// The title for health alerts: "健康提醒" (GBK).
inline constexpr std::string_view kAlertNoticeTitle = "\xBD\xA1\xBF\xB5\xCC\xE1\xD0\xD1";

// The notice for a streamer going live or a health alert (GBK):
// "NICK(ACCOUNT) 开播了", "平台拒绝了查询（HTTP 429），稍后自动重试", ...; the
// empty text for events the front ends do not tell.
std::string event_notice(const Event& event);

// Alerts a toast already tells where they happen (a full disk, a repaired
// recording, config.json not saved, a refused certificate, the platform
// refusing): a front end that
// shows the toasts need not tell them again.
bool alert_has_own_toast(std::string_view kind);

}  // namespace livekeep
