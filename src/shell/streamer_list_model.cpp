/*
 * Keeps a copy of the streamer table on the window's thread and presents it to Qt views as a list.
 * Writer threads report changes through the observer methods, which only record them under
 * pending_mutex_ and queue the single-shot timer. When the timer fires, sync() takes all recorded
 * changes in one swap and turns them into row inserts, a model reset or per-row dataChanged
 * signals. Media times, avatars and health records are kept beside the rows and feed the size
 * cell, decoration and tooltip roles.
 */
#include "shell/streamer_list_model.h"

#include <QMetaObject>
#include <algorithm>
#include <optional>

#include "shell/avatar_loader.h"
#include "shell/health_records.h"
#include "shell/qt_text.h"
#include "shell/recording_texts.h"

namespace livekeep::shell {

StreamerListModel::StreamerListModel(StreamerTable& table, AvatarLoader* avatars, QObject* parent)
    : QAbstractListModel(parent), table_(table), avatars_(avatars) {
  sync_timer_.setSingleShot(true);
  sync_timer_.setInterval(kCoalesceMs);
  connect(&sync_timer_, &QTimer::timeout, this, &StreamerListModel::sync);
  if (avatars_ != nullptr)
    connect(avatars_, &AvatarLoader::avatar_ready, this, &StreamerListModel::show_avatar);
  // Registering before the first sync means a change that lands while the rows are being copied is
  // still noted and synced later.
  table_.add_observer(this);
  // With old_count 0, this first sync() counts every existing row as appended, so the copy is
  // filled before any view asks.
  structure_changed_ = true;
  sync();
}

StreamerListModel::~StreamerListModel() {
  // Unregistered so writer threads stop calling into a destroyed model.
  table_.remove_observer(this);
}

int StreamerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant StreamerListModel::data(const QModelIndex& index, int role) const {
  const Streamer* streamer = row(index.row());
  if (streamer == nullptr) return {};
  // Looked up by the userid's key, so rows with the same userid share one pixmap; a key not loaded
  // yet gives a null QPixmap.
  if (role == kAvatarRole)
    return avatar_by_userid_.value(AvatarLoader::key_of((*streamer)[StreamerField::userid]));
  if (role == Qt::DisplayRole) return qt_text((*streamer)[StreamerField::nickname]);
  if (role == kSizeCellRole) {
    // Only rows passed to set_media_times have a time; all others get nullopt.
    const auto media = media_ms_by_row_.find(index.row());
    return size_cell_text(
        qt_text((*streamer)[StreamerField::recorded_size]),
        media == media_ms_by_row_.end() ? std::nullopt : std::optional(media->second));
  }
  if (role == Qt::ToolTipRole) {
    if (health_ == nullptr) return {};
    return last_recording_tooltip(health_->last_ended((*streamer)[StreamerField::userid]),
                                  health_->loaded());
  }
  // Role kFieldRole + n gives field n for n from 1 to kStreamerFieldCount, e.g. Qt::UserRole + 3
  // gives field 3; any role below kFieldRole gives an empty value.
  const int field = role - kFieldRole;
  if (field < 1 || field > kStreamerFieldCount) return {};
  return qt_text((*streamer)[static_cast<StreamerField>(field)]);
}

QString StreamerListModel::text(int row_index, StreamerField field) const {
  const Streamer* streamer = row(row_index);
  return streamer == nullptr ? QString() : qt_text((*streamer)[field]);
}

const Streamer* StreamerListModel::row(int row_index) const {
  if (row_index < 0 || row_index >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<size_t>(row_index)];
}

// The row number is ignored: any structural change makes sync() compare the whole list.
void StreamerListModel::row_added(int) {
  {
    std::lock_guard lock(pending_mutex_);
    structure_changed_ = true;
  }
  schedule_sync();
}

void StreamerListModel::row_removed(int) {
  {
    std::lock_guard lock(pending_mutex_);
    structure_changed_ = true;
  }
  schedule_sync();
}

void StreamerListModel::field_changed(int row_index, StreamerField) {
  {
    std::lock_guard lock(pending_mutex_);
    // The set collapses duplicates, so ten edits of one row in a burst give one dataChanged.
    changed_rows_.insert(row_index);
  }
  schedule_sync();
}

void StreamerListModel::schedule_sync() {
  {
    std::lock_guard lock(pending_mutex_);
    // Only the first change of a burst starts the timer; sync() clears the flag, so a change noted
    // after that starts a new burst.
    if (sync_queued_) return;
    sync_queued_ = true;
  }
  // The timer lives on the window's thread; start it there.
  QMetaObject::invokeMethod(&sync_timer_, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

void StreamerListModel::sync_now() {
  sync_timer_.stop();
  sync();
}

void StreamerListModel::sync() {
  bool structure_changed = false;
  std::set<int> changed;
  {
    // Taking and resetting the pending state in one locked step means a change noted while rows
    // are copied below is kept for the next sync.
    std::lock_guard lock(pending_mutex_);
    structure_changed = structure_changed_;
    changed.swap(changed_rows_);
    structure_changed_ = false;
    sync_queued_ = false;
  }
  const int old_count = static_cast<int>(rows_.size());
  const int count = table_.row_count();
  if (structure_changed) {
    // Rows are only ever appended while other threads write; a removal (from
    // the window's own command) or anything else unusual redraws the list.
    bool appended_only = count >= old_count;
    // The userids are compared position by position: old A,B and table A,B,C inserts row 2; table
    // A,C resets the model.
    for (int i = 0; appended_only && i < old_count; ++i)
      appended_only = table_.get(i, StreamerField::userid) ==
                      rows_[static_cast<size_t>(i)][StreamerField::userid];
    if (appended_only && count > old_count) {
      beginInsertRows({}, old_count, count - 1);
      for (int i = old_count; i < count; ++i) rows_.push_back(table_.row(i));
      endInsertRows();
    } else if (!appended_only) {
      beginResetModel();
      rows_.clear();
      for (int i = 0; i < count; ++i) rows_.push_back(table_.row(i));
      endResetModel();
      // After a reset every row is fresh from the table, so per-row updates are not needed.
      changed.clear();
    }
    if (avatars_ != nullptr) {
      // Each structural change requests the avatar of every row, not only the new ones.
      for (const Streamer& s : rows_)
        avatars_->request(s[StreamerField::userid], s[StreamerField::avatar]);
    }
    // A reset that keeps the same count emits nothing here.
    if (count != old_count) emit row_count_changed(count);
  }
  for (int i : changed) {
    // Rows past the end of the copy, as after the table shrank, are skipped.
    if (i >= static_cast<int>(rows_.size())) continue;
    rows_[static_cast<size_t>(i)] = table_.row(i);
    emit dataChanged(index(i), index(i));
  }
}

void StreamerListModel::set_media_times(const std::map<int, std::int64_t>& media_ms_by_row) {
  if (media_ms_by_row == media_ms_by_row_) return;
  std::set<int> changed;
  // Only what is shown counts: a row whose time moved within the same second
  // is not redrawn.
  auto shown = [](const std::map<int, std::int64_t>& times,
                  int row) -> std::optional<std::int64_t> {
    const auto found = times.find(row);
    if (found == times.end()) return std::nullopt;
    // Times are compared in whole seconds, with negatives counted as 0: 1200 to 1900 ms stays at 1
    // s and is not redrawn; 1900 to 2100 ms is.
    return std::max<std::int64_t>(0, found->second) / 1000;
  };
  // Both maps are walked, so a row that stops recording and a row that starts are both caught;
  // either way one side is nullopt.
  for (const auto& [row, ms] : media_ms_by_row_)
    if (shown(media_ms_by_row, row) != shown(media_ms_by_row_, row)) changed.insert(row);
  for (const auto& [row, ms] : media_ms_by_row)
    if (shown(media_ms_by_row, row) != shown(media_ms_by_row_, row)) changed.insert(row);
  media_ms_by_row_ = media_ms_by_row;
  for (int row : changed) {
    // Times for rows outside the copy are stored but not signalled.
    if (row < 0 || row >= static_cast<int>(rows_.size())) continue;
    emit dataChanged(index(row), index(row), {kSizeCellRole});
  }
}

void StreamerListModel::set_health_records(const HealthRecords* records) {
  // Only stored; no dataChanged is sent, so tooltips read the new records the next time a view
  // asks.
  health_ = records;
}

void StreamerListModel::show_avatar(const QString& key, const QImage& image) {
  // The pixmap is cached under its key, then only the avatar role is redrawn on every row with
  // that key.
  avatar_by_userid_.insert(key, QPixmap::fromImage(image));
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    if (AvatarLoader::key_of(rows_[static_cast<size_t>(i)][StreamerField::userid]) == key)
      emit dataChanged(index(i), index(i), {kAvatarRole});
  }
}

}  // namespace livekeep::shell
