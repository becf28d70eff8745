// Draws a row of the streamer list as the window shows it: the avatar, the
// nickname and the states at their places, and under the pointer the row's
// buttons "录制"/"停止" and "移除", which it also answers.
#pragma once

#include <QRect>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <functional>
#include <string_view>

#include "streamers/streamer_table.h"

namespace livekeep::shell {

// The places inside a 60-pixel row.
inline constexpr int kRowHeight = 60;
inline const QRect kAvatarRect{5, 5, 50, 50};
inline const QRect kNicknameRect{60, 8, 180, 20};
inline const QRect kLiveStateRect{60, 34, 120, 20};
inline const QRect kStartRect{250, 8, 150, 20};
inline const QRect kViewersRect{250, 34, 138, 20};
inline const QRect kRecordStateRect{392, 34, 56, 20};
// Wide enough for a size and a media time ("1.23 GB · 1:04:05").
inline const QRect kSizeRect{452, 34, 104, 20};
// Where the pointer shows the streamer's last recording: the record state
// and the size, to the row's right end.
inline const QRect kRecordingInfoRect{392, 30, 176, 30};
inline const QRect kRecordButtonRect{432, 7, 48, 24};  // "录制" and "停止" share it
inline const QRect kRemoveButtonRect{495, 7, 48, 24};

// Which buttons a hovered row shows.
struct RowButtons {
  bool record = false;  // "录制"
  bool stop = false;    // "停止"
  bool remove = false;  // "移除"
  bool operator==(const RowButtons&) const = default;
};
// Remove only while monitoring is off; record or stop only for a live row,
// stop while it records. The states are GBK.
RowButtons buttons_for(std::string_view live_state, std::string_view record_state, bool monitoring);

class StreamerListDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // `monitoring` tells whether monitoring is on (the remove button hides).
  explicit StreamerListDelegate(std::function<bool()> monitoring, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  // The last recording's tooltip, over kRecordingInfoRect only: elsewhere a
  // tooltip would cover the row's buttons.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 signals:
  void record_clicked(int row);  // "录制" or "停止"
  void remove_clicked(int row);

 private:
  std::function<bool()> monitoring_;
  // Rendering changes nothing a caller can see; painting is const.
  mutable QSvgRenderer record_skin_;
  mutable QSvgRenderer stop_skin_;
  mutable QSvgRenderer remove_skin_;
};

}  // namespace livekeep::shell
