/*
 * Hands web addresses, files and folders to the desktop through one replaceable DesktopBackend
 * kept in a function-local static. The public actions check their input first (the address scheme
 * and host, an existing folder) and only then call the current backend's open_url or show_items.
 * set_desktop_backend swaps the backend, filling any empty member from the default. The default
 * show_items asks the session bus's FileManager1 service to select the items, and
 * reveal_in_file_manager opens the folder instead when that fails.
 */
#include "shell/desktop_actions.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace livekeep::shell {
namespace {

const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

DesktopBackend& current_backend() {
  // Built once, on first use; after that it changes only through the exchange in
  // set_desktop_backend.
  static DesktopBackend backend = default_desktop_backend();
  return backend;
}

// A name that is neither running nor activatable would only make the call wait
// for the bus to say so.
bool file_manager_present(const QDBusConnection& bus) {
  QDBusConnectionInterface* names = bus.interface();
  if (names == nullptr) return false;
  // value() of a failed reply is false, so a bus error falls through to the activatable-names
  // check.
  if (names->isServiceRegistered(kFileManagerService).value()) return true;
  const QDBusReply<QStringList> activatable = names->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(kFileManagerService);
}

// An existing folder as a file:// address, or an empty one.
QUrl folder_url(const QString& folder) {
  if (folder.isEmpty()) return {};
  const QFileInfo info(folder);
  if (!info.isDir()) return {};
  return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
}

}  // namespace

DesktopBackend default_desktop_backend() {
  return {
      [](const QUrl& url) { return QDesktopServices::openUrl(url); },
      [](const QStringList& uris) {
        return show_items_over_dbus(QDBusConnection::sessionBus(), uris);
      },
  };
}

DesktopBackend set_desktop_backend(DesktopBackend backend) {
  DesktopBackend fallback = default_desktop_backend();
  // Empty members are filled before installing, so current_backend never holds an empty
  // std::function and the actions call it without testing.
  if (!backend.open_url) backend.open_url = std::move(fallback.open_url);
  if (!backend.show_items) backend.show_items = std::move(fallback.show_items);
  return std::exchange(current_backend(), std::move(backend));
}

bool show_items_over_dbus(const QDBusConnection& bus, const QStringList& uris, int timeout_ms) {
  if (uris.isEmpty() || !bus.isConnected() || !file_manager_present(bus)) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      kFileManagerService, kFileManagerPath, kFileManagerService, QStringLiteral("ShowItems"));
  // We run no startup notification, so there is no id to hand over.
  call << uris << QString();
  // Blocks the calling thread for up to timeout_ms. Only a method reply counts as success; an
  // error reply or a timeout gives false.
  const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool open_web_page(const QString& url) {
  const QUrl address(url.trimmed());
  if (!address.isValid() || address.host().isEmpty()) return false;
  const QString scheme = address.scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  return current_backend().open_url(address);
}

bool reveal_in_file_manager(const QString& file_path) {
  if (file_path.isEmpty()) return false;
  const QFileInfo file(file_path);
  // Only the parent folder has to exist, so a file that was deleted still opens its folder.
  const QUrl folder = folder_url(file.absolutePath());
  if (folder.isEmpty()) return false;
  if (file.exists()) {
    // The URI travels over D-Bus as text, so it must be fully percent-encoded.
    const QString uri =
        QUrl::fromLocalFile(QDir::cleanPath(file.absoluteFilePath())).toString(QUrl::FullyEncoded);
    if (current_backend().show_items({uri})) return true;
  }
  return current_backend().open_url(folder);
}

bool open_folder(const QString& folder) {
  const QUrl url = folder_url(folder);
  if (url.isEmpty()) return false;
  return current_backend().open_url(url);
}

}  // namespace livekeep::shell
