// The window's side of the event stream: a tray message when a streamer goes
// live (unless the user switched those off with the tray menu's "开播提醒")
// and on each health alert. Without a tray the same are toasts, except the
// alerts that were toasts already where they happened.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "streamers/toasts.h"

namespace livekeep::shell {

class EventNotifier : public QObject {
  Q_OBJECT

 public:
  // Shows a tray message: title, text, whether it warns.
  using TrayMessage =
      std::function<void(const QString& title, const QString& message, bool warning)>;

  // Reads `events` on the window's thread every `interval`, from its first
  // event on. Without `tray`, toasts. Everything given must outlive it.
  EventNotifier(const EventStream& events, const RecordingSettings& settings, Toasts& toasts,
                TrayMessage tray,
                std::chrono::milliseconds interval = std::chrono::milliseconds(300));

  // Tells what arrived since the last look; the timer calls it.
  void tell_new_events();

 private:
  void tell(const Event& event);

  const EventStream& events_;
  const RecordingSettings& settings_;
  Toasts& toasts_;
  TrayMessage tray_;
  std::uint64_t seen_ = 0;
  QTimer timer_;
};

}  // namespace livekeep::shell
