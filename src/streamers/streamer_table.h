// The shared table of monitored streamers. The window, the monitor and every
// recorder read and write it field by field; each get and set is one locked
// operation, and observers hear of every change.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/streamer_profile.h"

namespace livekeep {

// The nineteen fields of a row, numbered as the list's cells.
enum class StreamerField : int {
  nickname = 1,
  live_state = 2,
  live_start_text = 3,
  viewer_text = 4,
  record_state = 5,
  recorded_size = 6,
  account = 7,
  userid = 8,
  room_id = 9,
  record_url = 10,
  recorder_handle = 11,
  record_path = 12,
  cancel_token = 13,
  record_button = 14,  // row action cells: presentation only
  stop_button = 15,
  remove_button = 16,
  avatar = 17,
  sec_uid = 18,
  hls_url = 19,
};

inline constexpr int kStreamerFieldCount = 19;

// One monitored streamer: nineteen GBK texts, the empty text being absent.
struct Streamer {
  std::array<std::string, kStreamerFieldCount> fields;

  std::string& operator[](StreamerField f) { return fields[static_cast<size_t>(f) - 1]; }
  const std::string& operator[](StreamerField f) const {
    return fields[static_cast<size_t>(f) - 1];
  }
};

// Told of every change. Calls arrive on the thread that made the change, in
// the order the changes were made; an observer may read the table but must not
// write to it from inside a call.
class StreamerTableObserver {
 public:
  virtual ~StreamerTableObserver() = default;
  virtual void row_added(int row) = 0;
  virtual void row_removed(int row) = 0;
  virtual void field_changed(int row, StreamerField field) = 0;
};

enum class RemoveResult {
  removed,
  refused_recording,     // the row reads "录制中"
  refused_winding_down,  // a recorder of this row or a later one is still ending
  no_such_row,
};

class StreamerTable {
 public:
  int row_count() const;
  // The field's text; the empty text for a row or field that does not exist.
  std::string get(int row, StreamerField field) const;
  // Replaces the field's text; false for a row or field that does not exist.
  bool set(int row, StreamerField field, std::string_view text);
  // Appends a row unless one with the same userid exists; true when added.
  bool add(const StreamerProfile& profile);
  // Refused while the row reads "录制中". Rows are addressed by position, so a
  // removal is also refused while any later row's recorder is still running:
  // it would shift that row under its recorder.
  RemoveResult remove(int row);

  Streamer row(int row) const;
  std::vector<StreamerProfile> profiles() const;

  void add_observer(StreamerTableObserver* observer);
  void remove_observer(StreamerTableObserver* observer);

 private:
  bool valid_row(int row) const { return row >= 0 && row < static_cast<int>(rows_.size()); }
  // The caller holds rows_mutex_.
  void forget_userid(const std::string& userid);
  template <typename Notify>
  void notify(Notify&& call);

  mutable std::mutex rows_mutex_;
  std::vector<Streamer> rows_;
  // How many rows hold each userid, so an add checks for a duplicate in
  // constant time: loading a long list must not scan every row per row.
  std::unordered_map<std::string, int> userid_rows_;  // guarded by rows_mutex_
  // Held across a change and its notifications so observers see changes in
  // order; recursive so an observer added from inside a call cannot deadlock.
  std::recursive_mutex change_mutex_;
  std::vector<StreamerTableObserver*> observers_;
};

}  // namespace livekeep
