/*
 * Keeps the streamer rows behind rows_mutex_, with a per-userid count beside them that add checks
 * to refuse a duplicate. Every write (set, add, remove) takes change_mutex_ first, changes the
 * rows under rows_mutex_, releases rows_mutex_, and only then notifies observers. An observer can
 * therefore read the table from inside its call without deadlocking, while writes from other
 * threads wait on change_mutex_ until the notifications finish. Reads take only rows_mutex_ and
 * return copies, never references into rows_.
 */
#include "streamers/streamer_table.h"

#include <algorithm>

#include "streamers/state_texts.h"

namespace livekeep {
namespace {

// Field numbers run from 1 to kStreamerFieldCount; a value cast from an out-of-range int, such as
// 0 or 20, fails here instead of indexing past the array in Streamer::operator[].
bool valid_field(StreamerField field) {
  const int n = static_cast<int>(field);
  return n >= 1 && n <= kStreamerFieldCount;
}

// Only the profile's fields and the live state are filled; every other field, record_state
// included, stays the empty text of a freshly added row.
Streamer new_row(const StreamerProfile& profile) {
  Streamer s;
  s[StreamerField::nickname] = profile.nickname;
  s[StreamerField::live_state] = kNotYetMonitored;
  s[StreamerField::account] = profile.account;
  s[StreamerField::userid] = profile.userid;
  s[StreamerField::avatar] = profile.avatar;
  s[StreamerField::sec_uid] = profile.sec_uid;
  return s;
}

// Reads the five fields in the order new_row stored them, so profiles() of a table built by add
// gives back the profiles it was given.
StreamerProfile profile_of(const Streamer& s) {
  return {s[StreamerField::nickname], s[StreamerField::account], s[StreamerField::userid],
          s[StreamerField::avatar], s[StreamerField::sec_uid]};
}

}  // namespace

// Called with change_mutex_ held and rows_mutex_ already released.
template <typename Notify>
void StreamerTable::notify(Notify&& call) {
  // A copy, so an observer may unsubscribe from inside its call.
  const std::vector<StreamerTableObserver*> observers = observers_;
  for (StreamerTableObserver* observer : observers) call(*observer);
}

// The entry is dropped when its count reaches zero, so contains() in add sees only userids that
// some row still holds; an unknown userid is left alone.
void StreamerTable::forget_userid(const std::string& userid) {
  const auto it = userid_rows_.find(userid);
  if (it != userid_rows_.end() && --it->second == 0) userid_rows_.erase(it);
}

int StreamerTable::row_count() const {
  std::lock_guard lock(rows_mutex_);
  return static_cast<int>(rows_.size());
}

std::string StreamerTable::get(int row, StreamerField field) const {
  std::lock_guard lock(rows_mutex_);
  // Invalid input gives the empty text, the same text an absent field has.
  if (!valid_row(row) || !valid_field(field)) return {};
  return rows_[static_cast<size_t>(row)][field];
}

bool StreamerTable::set(int row, StreamerField field, std::string_view text) {
  std::lock_guard change(change_mutex_);
  {
    std::lock_guard lock(rows_mutex_);
    if (!valid_row(row) || !valid_field(field)) return false;
    std::string& value = rows_[static_cast<size_t>(row)][field];
    // The count moves from the old text to the new one, so a later add sees the row's new userid.
    // set does not refuse a userid another row holds; the count then reaches 2, and removing one
    // of those rows leaves 1.
    if (field == StreamerField::userid) {
      forget_userid(value);
      ++userid_rows_[std::string(text)];
    }
    value = text;
  }
  notify([&](StreamerTableObserver& o) { o.field_changed(row, field); });
  return true;
}

bool StreamerTable::add(const StreamerProfile& profile) {
  std::lock_guard change(change_mutex_);
  int added_row = 0;
  {
    std::lock_guard lock(rows_mutex_);
    if (userid_rows_.contains(profile.userid)) return false;
    rows_.push_back(new_row(profile));
    ++userid_rows_[profile.userid];
    // change_mutex_ keeps other writers out, so this index is still the new last row when
    // observers hear of it.
    added_row = static_cast<int>(rows_.size()) - 1;
  }
  notify([&](StreamerTableObserver& o) { o.row_added(added_row); });
  return true;
}

RemoveResult StreamerTable::remove(int row) {
  std::lock_guard change(change_mutex_);
  {
    std::lock_guard lock(rows_mutex_);
    if (!valid_row(row)) return RemoveResult::no_such_row;
    if (rows_[static_cast<size_t>(row)][StreamerField::record_state] == kRecording)
      return RemoveResult::refused_recording;
    // The scan starts at `row` itself. A recorder of the removed row, or of any later row, whose
    // position the erase would shift down by one, refuses the removal; earlier rows keep their
    // positions and are not checked. Example: with a recorder only in row 1, remove(2) proceeds
    // and remove(0) is refused.
    const bool recorder_still_running =
        std::any_of(rows_.begin() + row, rows_.end(),
                    [](const Streamer& s) { return !s[StreamerField::recorder_handle].empty(); });
    if (recorder_still_running) return RemoveResult::refused_winding_down;
    // The userid is released before the erase destroys the row that holds it.
    forget_userid(rows_[static_cast<size_t>(row)][StreamerField::userid]);
    rows_.erase(rows_.begin() + row);
  }
  notify([&](StreamerTableObserver& o) { o.row_removed(row); });
  return RemoveResult::removed;
}

Streamer StreamerTable::row(int row) const {
  std::lock_guard lock(rows_mutex_);
  if (!valid_row(row)) return {};
  return rows_[static_cast<size_t>(row)];
}

std::vector<StreamerProfile> StreamerTable::profiles() const {
  std::lock_guard lock(rows_mutex_);
  std::vector<StreamerProfile> out;
  out.reserve(rows_.size());
  for (const Streamer& s : rows_) out.push_back(profile_of(s));
  return out;
}

void StreamerTable::add_observer(StreamerTableObserver* observer) {
  std::lock_guard change(change_mutex_);
  // Adding the same observer twice keeps a single entry, so it hears each change once.
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

// An observer removed from inside a notification still receives the rest of that notification,
// because notify walks a copy taken before the calls began.
void StreamerTable::remove_observer(StreamerTableObserver* observer) {
  std::lock_guard change(change_mutex_);
  std::erase(observers_, observer);
}

}  // namespace livekeep
