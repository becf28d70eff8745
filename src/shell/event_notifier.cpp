/*
 * Polls the event stream on a timer and turns live-start and alert events into a tray message, or
 * into toasts when no tray callback was given. seen_ holds the sequence number of the last event
 * read, so each poll passes on only the events after it.
 */
#include "shell/event_notifier.h"

#include "notify/event_notices.h"
#include "shell/qt_text.h"

namespace livekeep::shell {

EventNotifier::EventNotifier(const EventStream& events, const RecordingSettings& settings,
                             Toasts& toasts, TrayMessage tray, std::chrono::milliseconds interval)
    : events_(events), settings_(settings), toasts_(toasts), tray_(std::move(tray)) {
  timer_.setInterval(static_cast<int>(interval.count()));
  connect(&timer_, &QTimer::timeout, this, &EventNotifier::tell_new_events);
  timer_.start();
}

void EventNotifier::tell_new_events() {
  for (const Event& event : events_.after(seen_)) {
    // Advanced for every event, including kinds that tell ignores, so no event is ever read twice.
    seen_ = event.sequence;
    tell(event);
  }
}

void EventNotifier::tell(const Event& event) {
  const bool live = event.kind == event_kind::kStreamerLive;
  const bool alert = event_kind::is_alert(event.kind);
  if ((!live && !alert) || (live && !settings_.notify_live())) return;
  const std::string notice = event_notice(event);
  if (notice.empty()) return;
  if (tray_) {
    tray_(qt_text(live ? kLiveNoticeTitle : kAlertNoticeTitle), qt_text(notice), alert);
    return;
  }
  if (live) {
    toasts_.show_toast(kToastNormal, notice);
  } else if (!alert_has_own_toast(event.kind)) {
    toasts_.show_toast(kToastWarning, notice);
  }
}

}  // namespace livekeep::shell
