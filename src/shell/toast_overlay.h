// The window's side of the Toasts port: short notices that float over the main
// window, stack while several are up and close by themselves.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "streamers/toasts.h"

namespace livekeep::shell {

// One notice: a small frameless window in its kind's colours that never takes
// input or focus. The overlay owns, places and closes it.
class ToastWidget : public QWidget {
  Q_OBJECT

 public:
  // `kind` is GBK, as the port hands it over; `message` is already converted.
  ToastWidget(std::string_view kind, const QString& message);

  const QString& message() const { return message_; }
  // The colours it paints with; an unknown kind has all three zero.
  ToastColours colours() const { return colours_; }
  // Where the kind's sign is drawn; empty for an unknown kind.
  QRect icon_rect() const;

  static constexpr int kCornerRadius = 4;
  static constexpr int kPaddingX = 16;
  static constexpr int kPaddingY = 10;
  static constexpr int kIconSize = 16;
  static constexpr int kIconGap = 8;
  // Wider messages wrap, so a toast never grows past the main window.
  static constexpr int kMaxTextWidth = 480;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  enum class Icon { none, info, success, warning, error };

  void draw_icon(QPainter& painter) const;
  int text_left() const;

  QString message_;
  ToastColours colours_;
  Icon icon_ = Icon::none;
  QTextLayout layout_;
};

class ToastOverlay : public QObject, public livekeep::Toasts {
  Q_OBJECT

 public:
  // Toasts appear centred over `host`, `kTopMargin` below its top edge, also
  // while it is hidden. The overlay becomes the host's child and must live on
  // the host's thread.
  explicit ToastOverlay(QWidget* host);
  ~ToastOverlay() override;

  ToastOverlay(const ToastOverlay&) = delete;
  ToastOverlay& operator=(const ToastOverlay&) = delete;

  // Safe from any thread; never waits for the window thread.
  void show_toast(std::string_view kind, std::string_view message) override;

  // While silent, toasts are dropped, those already on their way included;
  // for a program whose window has gone for good. Any thread.
  void set_silent(bool silent) { silent_ = silent; }

  // What is on screen now, oldest (topmost) first.
  int visible_count() const;
  // Toasts shown since the overlay was made, whether still up or not.
  int shown_count() const { return shown_count_; }
  std::vector<QString> visible_messages() const;
  std::vector<ToastWidget*> visible_toasts() const;

  static constexpr int kTopMargin = 60;
  static constexpr int kSpacing = 8;
  static constexpr int kMaxVisible = 6;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void add_toast(const std::string& kind, const std::string& message);
  void drop_toast(ToastWidget* toast);
  void place_toasts();
  // The global rectangle the toasts are centred in.
  QRect host_area() const;
  // Whether the host's position means anything yet: it has been shown or
  // explicitly moved.
  bool host_has_place() const;

  QPointer<QWidget> host_;
  bool host_shown_ = false;
  std::vector<QPointer<ToastWidget>> toasts_;
  int shown_count_ = 0;
  std::atomic<bool> silent_ = false;
};

}  // namespace livekeep::shell
