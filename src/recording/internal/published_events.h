// What the recording subsystem tells the event stream: who an event is
// about, in the stream's UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "events/event_stream.h"
#include "recording/health_log.h"
#include "text/encoding.h"

namespace livekeep::recording_internal {

inline EventStreamer event_streamer(std::string_view userid, std::string_view nickname_gbk,
                                    std::string_view account_gbk) {
  return {std::string(userid), gbk_to_utf8(nickname_gbk), gbk_to_utf8(account_gbk)};
}

inline EventStreamer event_streamer(const RecordingHealth& health) {
  return event_streamer(health.userid, health.nickname, health.account);
}

}  // namespace livekeep::recording_internal
