/*
 * Shows short notices as separate frameless top-level windows stacked over a host widget. Any
 * thread may call show_toast, which posts add_toast to the overlay's thread. add_toast creates a
 * ToastWidget, trims the stack to kMaxVisible, places every toast with place_toasts and arms a
 * timer that drops it after kToastLifetimeMs. ToastWidget lays out its wrapped text once in its
 * constructor, sizes itself to fit, and paints a rounded frame, its kind's sign and the text. The
 * overlay watches the host's show, move and resize events to keep the stack centred over it, and
 * uses the screen's middle while the host has no position yet.
 */
#include "shell/toast_overlay.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTextLine>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "shell/qt_text.h"

namespace livekeep::shell {
namespace {

QColor argb(std::uint32_t value) {
  // The value is read as 0xAARRGGBB, with alpha in the top byte.
  return QColor::fromRgba(value);
}

// QTextLayout only breaks lines at its own separator.
QString with_line_separators(QString text) {
  // "\r\n" is replaced first; otherwise it would become two separators and leave an empty line.
  text.replace(QStringLiteral("\r\n"), QChar(QChar::LineSeparator));
  text.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
  text.replace(QLatin1Char('\r'), QChar(QChar::LineSeparator));
  return text;
}

}  // namespace

ToastWidget::ToastWidget(std::string_view kind, const QString& message)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      message_(message),
      colours_(toast_colours(kind)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Only the rounded corners are see-through; the body paints opaque colours.
  setAttribute(Qt::WA_TranslucentBackground);
  // A notice left on screen must not keep the program alive, nor count as its
  // last window.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFocusPolicy(Qt::NoFocus);

  // A kind matching none of these four keeps Icon::none: no sign is drawn, and the text starts at
  // kPaddingX.
  if (kind == kToastNormal) icon_ = Icon::info;
  if (kind == kToastSuccess) icon_ = Icon::success;
  if (kind == kToastWarning) icon_ = Icon::warning;
  if (kind == kToastError) icon_ = Icon::error;

  const QFont font = ui_font(kToastFontSize);
  setFont(font);
  layout_.setFont(font);
  layout_.setText(with_line_separators(message));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout_.setTextOption(option);

  qreal height = 0;
  qreal width = 0;
  layout_.beginLayout();
  // Each line is wrapped at kMaxTextWidth and placed under the previous one; width keeps the
  // widest natural line, so a short message gives a narrow toast.
  for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
    line.setLineWidth(kMaxTextWidth);
    line.setPosition(QPointF(0, height));
    height += line.height();
    width = std::max(width, line.naturalTextWidth());
  }
  layout_.endLayout();

  // The text area is at least icon height. With an icon, a 200 px line and a line height of 20:
  // width 16+16+8 + 200 + 16 = 256, height max(20,16) + 20 = 40.
  const int text_height = std::max(static_cast<int>(std::ceil(height)), kIconSize);
  setFixedSize(text_left() + static_cast<int>(std::ceil(width)) + kPaddingX,
               text_height + 2 * kPaddingY);
}

QRect ToastWidget::icon_rect() const {
  if (icon_ == Icon::none) return {};
  // For a 40 px toast, (40-16)/2 is 12 and min picks 10, so the icon stays at the top padding
  // beside the first line instead of centring on multi-line text.
  return QRect(kPaddingX, std::min(kPaddingY, (height() - kIconSize) / 2), kIconSize, kIconSize);
}

int ToastWidget::text_left() const {
  return kPaddingX + (icon_ == Icon::none ? 0 : kIconSize + kIconGap);
}

void ToastWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  // Half a pixel in, so the 1 px border covers whole pixels.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(argb(colours_.border), 1));
  painter.setBrush(argb(colours_.background));
  painter.drawRoundedRect(frame, kCornerRadius, kCornerRadius);

  draw_icon(painter);

  // A single line sits level with the icon; more lines start at the padding.
  const qreal text_height = layout_.boundingRect().height();
  // For a 12 px line the top becomes 10 + 2 = 12, centred on the 16 px icon; text taller than the
  // icon starts at the padding.
  const qreal top = kPaddingY + std::max<qreal>(0, (kIconSize - text_height) / 2);
  painter.setPen(argb(colours_.text));
  layout_.draw(&painter, QPointF(text_left(), top));
}

// A disc in the text colour with the sign cut out in the background colour.
void ToastWidget::draw_icon(QPainter& painter) const {
  if (icon_ == Icon::none) return;
  const QRectF disc(icon_rect());
  painter.setPen(Qt::NoPen);
  painter.setBrush(argb(colours_.text));
  painter.drawEllipse(disc);

  const QPointF c = disc.center();
  // One sixteenth of the icon; at kIconSize 16, u is 1 px and the stroke is 1.6 px.
  const qreal u = kIconSize / 16.0;
  QPen sign(argb(colours_.background), 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(sign);
  painter.setBrush(Qt::NoBrush);
  switch (icon_) {
    case Icon::info:
      // info is a dot above a bar; warning below uses the same strokes flipped, a bar above a dot.
      painter.drawLine(c + QPointF(0, -1 * u), c + QPointF(0, 4 * u));
      painter.drawPoint(c + QPointF(0, -4 * u));
      break;
    case Icon::warning:
      painter.drawLine(c + QPointF(0, -4 * u), c + QPointF(0, 1 * u));
      painter.drawPoint(c + QPointF(0, 4 * u));
      break;
    case Icon::success: {
      const QPointF tick[] = {c + QPointF(-4 * u, 0), c + QPointF(-1 * u, 3 * u),
                              c + QPointF(4 * u, -3 * u)};
      painter.drawPolyline(tick, 3);
      break;
    }
    case Icon::error:
      painter.drawLine(c + QPointF(-3 * u, -3 * u), c + QPointF(3 * u, 3 * u));
      painter.drawLine(c + QPointF(-3 * u, 3 * u), c + QPointF(3 * u, -3 * u));
      break;
    case Icon::none:
      break;
  }
}

ToastOverlay::ToastOverlay(QWidget* host) : QObject(host), host_(host) {
  // Without a host no event filter is installed, and host_area falls back to the primary screen.
  if (host_ == nullptr) return;
  host_shown_ = host_->isVisible();
  host_->installEventFilter(this);
}

ToastOverlay::~ToastOverlay() {
  // Toasts are top-level windows without a parent, so nothing else deletes them.
  for (const auto& toast : toasts_) delete toast.data();
}

void ToastOverlay::show_toast(std::string_view kind, std::string_view message) {
  // Checked here and again in add_toast, so toasts posted before set_silent(true) are dropped too.
  if (silent_) return;
  // Widgets belong to the window thread; the caller may be a monitor or a
  // recorder, which must never wait for the window.
  QMetaObject::invokeMethod(
      this,
      [this, kind = std::string(kind), message = std::string(message)] {
        add_toast(kind, message);
      },
      Qt::QueuedConnection);
}

void ToastOverlay::add_toast(const std::string& kind, const std::string& message) {
  if (silent_) return;
  // A burst must not run off the screen: the oldest make room early.
  while (static_cast<int>(toasts_.size()) >= kMaxVisible) {
    if (ToastWidget* oldest = toasts_.front()) {
      drop_toast(oldest);
    } else {
      toasts_.erase(toasts_.begin());
    }
  }
  auto* toast = new ToastWidget(kind, qt_text(message));
  toasts_.emplace_back(toast);
  ++shown_count_;
  place_toasts();
  toast->show();
  // With the toast as the timer's context, the call is skipped once the toast is destroyed, as
  // after it was dropped as the oldest.
  QTimer::singleShot(kToastLifetimeMs, toast, [this, toast] { drop_toast(toast); });
}

void ToastOverlay::drop_toast(ToastWidget* toast) {
  // Removed from the list before placing so the rest close the gap; deleteLater defers deletion
  // because this may run from the toast's own timer.
  std::erase(toasts_, toast);
  toast->hide();
  toast->deleteLater();
  place_toasts();
}

bool ToastOverlay::host_has_place() const {
  return host_ != nullptr &&
         (host_shown_ || host_->isVisible() || host_->testAttribute(Qt::WA_Moved));
}

QRect ToastOverlay::host_area() const {
  if (host_has_place()) {
    // A window's geometry is already global; a child's origin must be mapped.
    if (host_->isWindow()) return host_->geometry();
    return QRect(host_->mapToGlobal(QPoint(0, 0)), host_->size());
  }
  // Where a window of the host's size would open: the middle of the screen.
  const QScreen* screen = host_ != nullptr ? host_->screen() : QGuiApplication::primaryScreen();
  const QSize size = host_ != nullptr ? host_->size() : QSize();
  if (screen == nullptr) return QRect(QPoint(0, 0), size);
  QRect area(QPoint(0, 0), size);
  // E.g. an 800x600 host not yet shown gives an 800x600 rectangle centred on the screen's
  // available area.
  area.moveCenter(screen->availableGeometry().center());
  return area;
}

void ToastOverlay::place_toasts() {
  std::erase_if(toasts_, [](const QPointer<ToastWidget>& toast) { return toast.isNull(); });
  if (toasts_.empty()) return;

  const QRect area = host_area();
  // The screen under the area's centre is used, or the host's screen when that centre lies off
  // every screen.
  const QScreen* screen = QGuiApplication::screenAt(area.center());
  if (screen == nullptr && host_ != nullptr) screen = host_->screen();
  const QRect visible = screen != nullptr ? screen->availableGeometry() : QRect();

  int top = area.top() + kTopMargin;
  // A window dragged partly above the screen must not take its toasts along.
  if (visible.isValid()) top = std::max(top, visible.top());
  for (const auto& toast : toasts_) {
    int left = area.left() + (area.width() - toast->width()) / 2;
    if (visible.isValid())
      left = std::clamp(left, visible.left(),
                        std::max(visible.left(), visible.right() + 1 - toast->width()));
    toast->move(left, top);
    // Oldest on top, each next one below it.
    top += toast->height() + kSpacing;
  }
}

bool ToastOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_) {
    switch (event->type()) {
      case QEvent::Show:
        host_shown_ = true;
        place_toasts();
        break;
      case QEvent::Move:
      case QEvent::Resize:
        place_toasts();
        break;
      default:
        break;
    }
  }
  // Events are only watched, never consumed.
  return QObject::eventFilter(watched, event);
}

int ToastOverlay::visible_count() const {
  return static_cast<int>(visible_toasts().size());
}

std::vector<QString> ToastOverlay::visible_messages() const {
  std::vector<QString> messages;
  for (const ToastWidget* toast : visible_toasts()) messages.push_back(toast->message());
  return messages;
}

std::vector<ToastWidget*> ToastOverlay::visible_toasts() const {
  std::vector<ToastWidget*> visible;
  for (const auto& toast : toasts_)
    if (!toast.isNull() && toast->isVisible()) visible.push_back(toast.data());
  return visible;
}

}  // namespace livekeep::shell
