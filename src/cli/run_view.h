// What `livekeep-cli run` shows while it monitors: on a terminal, a table of
// the streamers redrawn in place with the latest notices below it; otherwise
// one timestamped line per change, fit for a service log.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/monitor.h"
#include "recording/health_log.h"
#include "service/program_commands.h"
#include "streamers/streamer_table.h"
#include "streamers/toasts.h"

namespace livekeep {

// Terminal columns a UTF-8 text takes: East Asian wide characters count two,
// combining marks none.
int display_width(std::string_view utf8);
// The text cut (between characters) or padded with blanks to exactly `width`
// columns.
std::string fit_columns(std::string_view utf8, int width);

// "yyyy-MM-dd HH:mm:ss" of the local time now.
std::string timestamp_now();

// One row as the table shows it (UTF-8).
struct RowTexts {
  std::string name;  // nickname(account)
  std::string live;
  std::string started;
  std::string viewers;  // the count alone
  std::string recording;
  std::string size;
  std::string media;  // media time of the running recording
};
RowTexts row_texts(const Streamer& row);

// last_record_text and media_time_text come with the commands
// (service/program_commands.h).
// Puts each running recording's media time beside its row's size.
void add_media_times(std::vector<RowTexts>& rows,
                     const std::vector<RecordingJob::Summary>& recordings);

// The run view's line while the monitor cools down (UTF-8): "cooling down:
// the platform refused a query (HTTP 429), queries resume in 1:23"; empty
// when it does not.
std::string cool_down_text(const CoolDown& cool);

// The lines of the table, none wider than `width` columns.
std::vector<std::string> table_lines(const std::vector<RowTexts>& rows, int width);

// Redraws a block of lines in place: each drawing moves back over the last.
class TerminalScreen {
 public:
  explicit TerminalScreen(std::ostream& out) : out_(out) {}
  void draw(const std::vector<std::string>& lines);
  // Leaves the last drawing on the screen and the cursor below it.
  void finish();

 private:
  std::ostream& out_;
  size_t drawn_lines_ = 0;
  bool cursor_hidden_ = false;
};

// The latest notices, for the terminal's table, and a mark of whether the
// table needs drawing again.
class NoticeArea : public Toasts, public StreamerTableObserver {
 public:
  void show_toast(std::string_view kind, std::string_view message) override;
  void row_added(int) override { mark_changed(); }
  void row_removed(int) override { mark_changed(); }
  void field_changed(int, StreamerField) override { mark_changed(); }

  std::vector<std::string> notices() const;  // oldest first, UTF-8
  // True once since the last call if anything changed.
  bool take_changed();

 private:
  void mark_changed();

  mutable std::mutex mutex_;
  std::deque<std::string> notices_;
  bool changed_ = true;
};

// One line per change that matters to a log: a streamer going live or
// offline, a recording starting (with its file), ending (with its size and
// end state) or failing to find its stream. Lines are queued by the threads
// that make the changes and written by the caller's thread, so a slow log
// never holds up a recorder.
class ChangeLog : public StreamerTableObserver {
 public:
  explicit ChangeLog(const StreamerTable& table) : table_(table) {}
  void row_added(int) override {}
  void row_removed(int) override {}
  void field_changed(int row, StreamerField field) override;

  // Writes and forgets the queued lines.
  void write_to(std::ostream& out);

 private:
  void queue(int row, const std::string& what);

  const StreamerTable& table_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::map<std::pair<int, StreamerField>, std::string> last_;  // last value logged
};

// The exit summary of `run`: the recordings that made a file, one line each
// (file, size, end state); attempts that made none (a folder that cannot be
// written, a stream that never sent a byte) counted per streamer.
void print_run_summary(const std::vector<RecordingJob::Summary>& recordings, std::ostream& out);

}  // namespace livekeep
