// Hand-offs to the desktop: a web page to the browser, a recording or a folder
// to the file manager. Window thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <utility>

class QDBusConnection;

namespace livekeep::shell {

// How the hand-offs reach the desktop. Tests put recorders here so that
// nothing is ever launched.
struct DesktopBackend {
  // Opens an address with the desktop's handler for it.
  std::function<bool(const QUrl& url)> open_url;
  // Shows these file:// URIs selected in the file manager.
  std::function<bool(const QStringList& uris)> show_items;
};

// QDesktopServices::openUrl and the session bus's file manager.
DesktopBackend default_desktop_backend();
// Installs `backend` (a missing member falls back to the default one) and
// returns the one it replaces.
DesktopBackend set_desktop_backend(DesktopBackend backend);

// Puts a backend in place for the lifetime of the object.
class ScopedDesktopBackend {
 public:
  explicit ScopedDesktopBackend(DesktopBackend backend)
      : previous_(set_desktop_backend(std::move(backend))) {}
  ~ScopedDesktopBackend() { set_desktop_backend(std::move(previous_)); }
  ScopedDesktopBackend(const ScopedDesktopBackend&) = delete;
  ScopedDesktopBackend& operator=(const ScopedDesktopBackend&) = delete;

 private:
  DesktopBackend previous_;
};

// Calls org.freedesktop.FileManager1.ShowItems on `bus`. False when the bus is
// not connected, no file manager serves the name, or the call fails or does
// not answer within `timeout_ms`.
bool show_items_over_dbus(const QDBusConnection& bus, const QStringList& uris,
                          int timeout_ms = 3000);

// Opens an http or https address with a host in the default browser; any
// other address is refused with false.
bool open_web_page(const QString& url);

// Shows the file selected in the file manager, or opens its folder when no
// file manager takes the request (or the file is gone). False only when the
// folder does not exist or nothing would open it.
bool reveal_in_file_manager(const QString& file_path);

// Opens an existing folder in the file manager.
bool open_folder(const QString& folder);

}  // namespace livekeep::shell
