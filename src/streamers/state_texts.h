// The texts the monitor, the recorders and the list show and compare. They are
// GBK byte strings; the Chinese is given beside each.
#pragma once

#include <string_view>

namespace livekeep {

// live_state
inline constexpr std::string_view kNotYetMonitored =
    "\xC9\xD0\xCE\xB4\xBC\xE0\xBF\xD8";                                   // 尚未监控
inline constexpr std::string_view kLive = "\xD6\xB1\xB2\xA5\xD6\xD0";     // 直播中
inline constexpr std::string_view kNotLive = "\xCE\xB4\xBF\xAA\xB2\xA5";  // 未开播

// live_start_text after a recording ended with the broadcast
inline constexpr std::string_view kLiveEnded =
    "\xD6\xB1\xB2\xA5\xD2\xD1\xBD\xE1\xCA\xF8";  // 直播已结束

// record_state (the empty text is a freshly added row)
inline constexpr std::string_view kRecording = "\xC2\xBC\xD6\xC6\xD6\xD0";  // 录制中
inline constexpr std::string_view kManuallyStopped =
    "\xCA\xD6\xB6\xAF\xCD\xA3\xD6\xB9";                                              // 手动停止
inline constexpr std::string_view kAutoRecord = "\xD7\xD4\xB6\xAF\xC2\xBC\xD6\xC6";  // 自动录制
inline constexpr std::string_view kRecordFinished = "\xC2\xBC\xD6\xC6\xCD\xEA\xB3\xC9";  // 录制完成
inline constexpr std::string_view kRecordStopped = "\xCD\xA3\xD6\xB9\xC2\xBC\xD6\xC6";  // 停止录制
inline constexpr std::string_view kCannotRecord = "\xCE\xDE\xB7\xA8\xC2\xBC\xD6\xC6";  // 无法录制
inline constexpr std::string_view kInvalidResource =
    "\xD7\xCA\xD4\xB4\xCE\xDE\xD0\xA7";  // 资源无效
inline constexpr std::string_view kRecordFailed = "\xC2\xBC\xD6\xC6\xCA\xA7\xB0\xDC";  // 录制失败
inline constexpr std::string_view kFault = "\xD2\xEC\xB3\xA3";                         // 异常

// record_url when no stream address could be found
inline constexpr std::string_view kFetchFailed = "\xBB\xF1\xC8\xA1\xCA\xA7\xB0\xDC";  // 获取失败

// Toast shown when a recording row is to be removed
inline constexpr std::string_view kStopBeforeRemoving =
    "\xC7\xEB\xCF\xC8\xCD\xA3\xD6\xB9\xC2\xBC\xD6\xC6\xA3\xAC\xD4\xD9\xD2\xC6\xB3\xFD";  // 请先停止录制，再移除

// Toast shown when a removal would shift a row whose recorder is still ending
inline constexpr std::string_view kRecordingStillEnding =
    "\xD5\xFD\xD4\xDA\xBD\xE1\xCA\xF8\xC2\xBC\xD6\xC6\xA3\xAC\xC7\xEB\xC9\xD4"
    "\xBA\xF3\xD4\xD9\xD2\xC6\xB3\xFD";  // 正在结束录制，请稍后再移除

// The monitor switch's caption: what pressing it does next.
inline constexpr std::string_view kMonitorOffCaption =
    "\xBC\xE0\xBF\xD8\xC2\xBC\xD6\xC6";  // 监控录制 (monitoring is off)
inline constexpr std::string_view kMonitorOnCaption =
    "\xCD\xA3\xD6\xB9\xBC\xE0\xBF\xD8";  // 停止监控 (monitoring is on)
// Appended to the window title for the tray tip while monitoring.
inline constexpr std::string_view kTrayTipMonitoringSuffix =
    "\r\n\xBC\xE0\xBF\xD8\xC2\xBC\xD6\xC6\xD6\xD0";  // \r\n监控录制中

// Toasts of the monitor switch
inline constexpr std::string_view kAddStreamersFirst =
    "\xCF\xC8\xCC\xED\xBC\xD3\xD2\xAA\xBC\xE0\xBF\xD8\xB5\xC4\xD6\xF7\xB2\xA5";  // 先添加要监控的主播
inline constexpr std::string_view kMonitorStartFailed =
    "\xBC\xE0\xBF\xD8\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC";  // 监控启动失败
inline constexpr std::string_view kMonitoringStopped =
    "\xD2\xD1\xCD\xA3\xD6\xB9\xD6\xB1\xB2\xA5\xBC\xE0\xBF\xD8\xC2\xBC\xD6\xC6";  // 已停止直播监控录制

}  // namespace livekeep
