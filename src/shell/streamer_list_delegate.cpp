/*
 * Paints each row of the streamer list at fixed row-relative places and answers clicks and
 * tooltips over those same places. Row text comes from the model's field roles. Which buttons
 * exist is decided by buttons_for() alone, which both paint() and editorEvent() use, so a click
 * can only land on a button that hovering shows. paint() translates the painter to the row's
 * top-left corner; editorEvent() subtracts that same corner from the click, and helpEvent() adds
 * it to the info rectangle.
 */
#include "shell/streamer_list_delegate.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QToolTip>

#include "streamers/state_texts.h"
#include "shell/qt_text.h"
#include "shell/streamer_list_model.h"

namespace livekeep::shell {
namespace {

const QColor kNicknameColour(0x1E, 0x1E, 0x1E);  // FF1E1E1E
const QColor kTextColour(0x80, 0x80, 0x80);      // FF808080
const QColor kButtonTextColour(Qt::white);
const QColor kSelectedBackground(0xEC, 0xF8, 0xF1);
const QColor kHoverBackground(0xF7, 0xF8, 0xFA);
const QColor kSeparator(0xEE, 0xEF, 0xF2);
const QColor kAvatarPlaceholder(0xE4, 0xE7, 0xEB);

QString field_text(const QModelIndex& index, StreamerField field) {
  // Each field's role is kFieldRole offset by the field's enum value.
  return index.data(StreamerListModel::kFieldRole + static_cast<int>(field)).toString();
}

RowButtons buttons_of(const QModelIndex& index, bool monitoring) {
  // The model's texts are turned into GBK, because buttons_for() compares them with GBK state
  // words.
  return buttons_for(gbk_text(field_text(index, StreamerField::live_state)),
                     gbk_text(field_text(index, StreamerField::record_state)), monitoring);
}

void draw_text(QPainter* painter, const QRect& place, const QString& text, const QColor& colour,
               const QFont& font) {
  painter->setFont(font);
  painter->setPen(colour);
  // Text too wide for its place is cut at the right with an ellipsis.
  const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, place.width());
  painter->drawText(place, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

void draw_button(QPainter* painter, const QRect& place, QSvgRenderer& skin, const char* label,
                 const QFont& font) {
  // If the SVG skin failed to load, a plain rounded rectangle stands in for it.
  if (skin.isValid()) {
    skin.render(painter, place);
  } else {
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0x3E, 0xCB, 0x7E));
    painter->drawRoundedRect(place, 4, 4);
  }
  QFont small = font;
  small.setPixelSize(12);
  painter->setFont(small);
  painter->setPen(kButtonTextColour);
  painter->drawText(place, Qt::AlignCenter, ui_text(label));
}

void draw_avatar(QPainter* painter, const QRect& place, const QPixmap& avatar,
                 const QString& nickname, const QFont& font) {
  QPainterPath clip;
  clip.addRoundedRect(place, 8, 8);
  // save() and restore() keep the rounded clip from reaching the rest of the row.
  painter->save();
  painter->setClipPath(clip);
  if (!avatar.isNull()) {
    painter->drawPixmap(place, avatar);
  } else {
    // Until the picture arrives: the name's first character on a plain tile.
    painter->fillRect(place, kAvatarPlaceholder);
    QFont initial = font;
    initial.setPixelSize(20);
    painter->setFont(initial);
    painter->setPen(Qt::white);
    // An empty nickname gives an empty initial, so the tile stays blank.
    painter->drawText(place, Qt::AlignCenter, nickname.left(1));
  }
  painter->restore();
}

}  // namespace

// Example: with monitoring on, a live row that records gets stop only. A live row that does not
// record gets record. A row that is not live gets no buttons, and gets remove only while
// monitoring is off.
RowButtons buttons_for(std::string_view live_state, std::string_view record_state,
                       bool monitoring) {
  RowButtons buttons;
  buttons.remove = !monitoring;
  if (live_state == kLive) {
    buttons.stop = record_state == kRecording;
    buttons.record = !buttons.stop;
  }
  return buttons;
}

StreamerListDelegate::StreamerListDelegate(std::function<bool()> monitoring, QObject* parent)
    : QStyledItemDelegate(parent),
      monitoring_(std::move(monitoring)),
      record_skin_(QStringLiteral(":/livekeep/button-record.svg")),
      stop_skin_(QStringLiteral(":/livekeep/button-stop.svg")),
      remove_skin_(QStringLiteral(":/livekeep/button-remove.svg")) {}

QSize StreamerListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Every row is as wide as the view offers and exactly kRowHeight tall.
  return {option.rect.width(), kRowHeight};
}

void StreamerListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect row = option.rect;
  const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
  // The selection colour wins over the hover colour.
  if (option.state.testFlag(QStyle::State_Selected)) {
    painter->fillRect(row, kSelectedBackground);
  } else if (hovered) {
    painter->fillRect(row, kHoverBackground);
  }
  painter->setPen(kSeparator);
  painter->drawLine(row.left() + 60, row.bottom(), row.right() - 8, row.bottom());
  // From here on every place rectangle is relative to the row; the restore() at the end undoes
  // this.
  painter->translate(row.topLeft());

  const QFont font = option.font;
  const QString nickname = field_text(index, StreamerField::nickname);
  draw_avatar(painter, kAvatarRect, index.data(StreamerListModel::kAvatarRole).value<QPixmap>(),
              nickname, font);
  QFont name_font = font;
  name_font.setPixelSize(14);
  draw_text(painter, kNicknameRect, nickname, kNicknameColour, name_font);
  QFont small = font;
  small.setPixelSize(12);
  draw_text(painter, kLiveStateRect, field_text(index, StreamerField::live_state), kTextColour,
            small);
  draw_text(painter, kStartRect, field_text(index, StreamerField::live_start_text), kTextColour,
            small);
  draw_text(painter, kViewersRect, field_text(index, StreamerField::viewer_text), kTextColour,
            small);
  draw_text(painter, kRecordStateRect, field_text(index, StreamerField::record_state), kTextColour,
            small);
  draw_text(painter, kSizeRect, index.data(StreamerListModel::kSizeCellRole).toString(),
            kTextColour, small);

  if (hovered) {
    // An empty monitoring_ counts as off, so the remove button shows.
    const RowButtons buttons = buttons_of(index, monitoring_ && monitoring_());
    if (buttons.record) draw_button(painter, kRecordButtonRect, record_skin_, "录制", font);
    // Record and stop share one rectangle; buttons_for() never sets both.
    if (buttons.stop) draw_button(painter, kRecordButtonRect, stop_skin_, "停止", font);
    if (buttons.remove) draw_button(painter, kRemoveButtonRect, remove_skin_, "移除", font);
  }
  painter->restore();
}

bool StreamerListDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                       const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease)
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // Other mouse buttons are consumed here, not passed to the base class.
  if (mouse->button() != Qt::LeftButton) return false;
  // Example: a row whose top-left is (0, 120) and a release at (440, 130) give (440, 10), which
  // lies inside kRecordButtonRect, covering x 432–479 and y 7–30.
  const QPoint at = mouse->position().toPoint() - option.rect.topLeft();
  const RowButtons buttons = buttons_of(index, monitoring_ && monitoring_());
  if ((buttons.record || buttons.stop) && kRecordButtonRect.contains(at)) {
    emit record_clicked(index.row());
    return true;
  }
  if (buttons.remove && kRemoveButtonRect.contains(at)) {
    emit remove_clicked(index.row());
    return true;
  }
  // A click outside any shown button does nothing, but the view still handles it.
  return false;
}

bool StreamerListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
  // Anything other than a tooltip event, or an event without a view, goes to the base class.
  if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const QRect place = kRecordingInfoRect.translated(option.rect.topLeft());
  const QString tip = index.data(Qt::ToolTipRole).toString();
  // Outside the cell, or with no tip: any tooltip showing is hidden, and returning true keeps the
  // base class from showing the row's tip over the buttons.
  if (!place.contains(event->pos()) || tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  // Shown while the pointer stays over the cell.
  QToolTip::showText(event->globalPos(), tip, view->viewport(), place);
  return true;
}

}  // namespace livekeep::shell
