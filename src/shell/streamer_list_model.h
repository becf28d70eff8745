// The streamer table as a Qt list model. The monitor, the recorders and the
// add worker write the table from their own threads; the model hears of each
// change there, notes it, and brings its own copy of the rows up to date on
// the window's thread, a burst of changes at a time, so no writer ever waits
// for the window.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QTimer>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "streamers/streamer_table.h"

namespace livekeep::shell {

class AvatarLoader;
class HealthRecords;

class StreamerListModel : public QAbstractListModel, public StreamerTableObserver {
  Q_OBJECT

 public:
  // Qt::UserRole + a field's number gives that field's text (QString).
  static constexpr int kFieldRole = Qt::UserRole;
  static constexpr int kAvatarRole = Qt::DecorationRole;  // QPixmap, null until loaded
  // The size cell: the recorded size, beside it the media time while the row
  // records (QString).
  static constexpr int kSizeCellRole = Qt::UserRole + 100;
  // Qt::ToolTipRole gives the streamer's last recording (rich text), once
  // health records are given.

  // Changes that arrive within this time are shown together.
  static constexpr int kCoalesceMs = 50;

  // `avatars` may be null (no avatars fetched).
  StreamerListModel(StreamerTable& table, AvatarLoader* avatars, QObject* parent = nullptr);
  ~StreamerListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // The row's field as the model shows it now (window's thread).
  QString text(int row, StreamerField field) const;
  const Streamer* row(int row) const;

  // Brings the copy up to date at once instead of at the next burst.
  void sync_now();

  // The media time of each row that records now, by row (window's thread);
  // the rows whose size cell changes are redrawn.
  void set_media_times(const std::map<int, std::int64_t>& media_ms_by_row);
  // Where the tooltips read the last recordings; null for no tooltips. Must
  // outlive the model or be taken back first.
  void set_health_records(const HealthRecords* records);

  // StreamerTableObserver, any thread.
  void row_added(int row) override;
  void row_removed(int row) override;
  void field_changed(int row, StreamerField field) override;

 signals:
  void row_count_changed(int rows);

 private:
  void schedule_sync();
  void sync();
  void show_avatar(const QString& key, const QImage& image);

  StreamerTable& table_;
  AvatarLoader* avatars_;
  std::vector<Streamer> rows_;  // the window's copy
  QHash<QString, QPixmap> avatar_by_userid_;
  std::map<int, std::int64_t> media_ms_by_row_;
  const HealthRecords* health_ = nullptr;
  QTimer sync_timer_;

  // Noted by the writers' threads, taken by sync().
  std::mutex pending_mutex_;
  bool sync_queued_ = false;
  bool structure_changed_ = false;
  std::set<int> changed_rows_;
};

}  // namespace livekeep::shell
