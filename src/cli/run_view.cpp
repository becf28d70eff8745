/*
 * Turns the streamer table and the recording summaries into terminal text. The UTF-8 width helpers
 * underlie table_lines, which sizes the name column from the rows and cuts every line to the
 * terminal width. TerminalScreen redraws those lines in place with escape sequences. NoticeArea
 * keeps the latest toasts under a mutex and flags when a redraw is due. ChangeLog queues one line
 * per meaningful field change from the observer threads, for write_to to flush on the caller's
 * thread. print_run_summary reports the recordings at exit.
 */
#include "cli/run_view.h"

#include <algorithm>
#include <cstdio>

#include "streamers/state_texts.h"
#include "os/os.h"
#include "os/progress_texts.h"
#include "platform_api/platform_api.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// NoticeArea keeps at most this many notices; the sixth one pushed drops the oldest.
constexpr size_t kNoticesShown = 5;
// Blanks between two columns; join_columns inserts them and table_lines counts them in its fixed
// width.
constexpr int kGap = 2;

// Decodes one UTF-8 character at `i`; malformed bytes count as one column.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int length = 1;
  char32_t cp = lead;
  // Example for "€" (E2 82 AC): lead 0xE2 gives length 3 and cp 0x2, then (0x2<<6)|0x02 = 0x82,
  // then (0x82<<6)|0x2C = 0x20AC.
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  }
  // A one-byte lead (ASCII or a stray continuation byte) or a sequence cut off by the end advances
  // one byte and returns the lead, so callers' loops always progress.
  if (length == 1 || i + length > s.size()) {
    ++i;
    return lead;
  }
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

int columns_of(char32_t cp) {
  if (cp == 0) return 0;
  // C0 controls, DEL and C1 controls take no column.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  // Combining diacritics, zero-width spaces and direction marks, and variation selectors take no
  // column.
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F))
    return 0;
  // Hangul Jamo, CJK ideographs and kana, Hangul syllables, fullwidth forms and two emoji blocks
  // count two columns; everything else counts one, so "主播" is 4 columns.
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                    (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                    (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Strips `prefix` only when the text starts with it; any other text comes back unchanged.
std::string without_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Fits each cell to its column width, so widths must have at least as many entries as cells; an
// all-blank line trims to the empty text.
std::string join_columns(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += std::string(kGap, ' ');
    line += fit_columns(cells[i], widths[i]);
  }
  // No trailing blanks: they would only wrap a narrow terminal.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

int display_width(std::string_view utf8) {
  int width = 0;
  // next_code_point advances i by the bytes it consumed, so every byte is visited once.
  for (size_t i = 0; i < utf8.size();) width += columns_of(next_code_point(utf8, i));
  return width;
}

// Stops before the first character that would overflow, so a wide character is never split: "主播ab"
// at width 3 keeps "主" and pads one blank. A width of zero or less yields the empty text.
std::string fit_columns(std::string_view utf8, int width) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const int columns = columns_of(next_code_point(utf8, i));
    if (used + columns > width) break;
    out.append(utf8.substr(start, i - start));
    used += columns;
  }
  out.append(static_cast<size_t>(std::max(0, width - used)), ' ');
  return out;
}

std::string timestamp_now() {
  // The date part is exactly 11 bytes with its space, which NoticeArea relies on when it takes
  // substr(11).
  return format_date_time(os::local_now(), "yyyy-MM-dd", " HH:mm:ss", true);
}

RowTexts row_texts(const Streamer& row) {
  auto text = [&](StreamerField f) { return gbk_to_utf8(row[f]); };
  RowTexts t;
  // Joined in the table's encoding before conversion, giving "nickname(account)".
  t.name = gbk_to_utf8(row[StreamerField::nickname] + "(" + row[StreamerField::account] + ")");
  t.live = text(StreamerField::live_state);
  t.started = text(StreamerField::live_start_text);
  // The prefix is matched against the raw field, before conversion.
  t.viewers = gbk_to_utf8(without_prefix(row[StreamerField::viewer_text], kViewersPrefix));
  t.recording = text(StreamerField::record_state);
  t.size = text(StreamerField::recorded_size);
  return t;
}

void add_media_times(std::vector<RowTexts>& rows,
                     const std::vector<RecordingJob::Summary>& recordings) {
  for (const RecordingJob::Summary& r : recordings) {
    // A summary with an end state is finished and has no running media time; a row index outside
    // the table is ignored.
    if (!r.end_state.empty() || r.row < 0 || r.row >= static_cast<int>(rows.size())) continue;
    rows[static_cast<size_t>(r.row)].media = media_time_text(r.media_ms);
  }
}

std::string cool_down_text(const CoolDown& cool) {
  if (!cool.active) return {};
  // A nonzero HTTP status picks the refusal wording, otherwise the failed-in-a-row wording; a
  // remaining time above zero adds when queries resume.
  std::string text = cool.http_status != 0 ? "cooling down: the platform refused a query (HTTP " +
                                                 std::to_string(cool.http_status) + ")"
                                           : std::string("cooling down: queries failed in a row");
  text += cool.left.count() > 0 ? ", queries resume in " + media_time_text(cool.left.count())
                                : std::string(", checking again");
  return text;
}

std::vector<std::string> table_lines(const std::vector<RowTexts>& rows, int width) {
  const std::vector<std::string> heading = {"#",       "streamer",  "live", "started",
                                            "viewers", "recording", "size", "media"};
  // Fixed columns fit their longest texts ("2024-03-05 21:07:05", "手动停止");
  // the name takes what is left, within bounds.
  std::vector<int> widths = {3, 0, 10, 19, 8, 10, 9, 8};
  // The name column is at least 8 wide and grows to the longest name.
  int name_width = 8;
  for (const RowTexts& r : rows) name_width = std::max(name_width, display_width(r.name));
  int fixed = 0;
  for (size_t i = 0; i < widths.size(); ++i) fixed += widths[i] + (i > 0 ? kGap : 0);
  widths[1] = std::clamp(std::min(name_width, 32), 8, std::max(8, width - fixed));

  std::vector<std::string> lines;
  lines.push_back(fit_columns(join_columns(heading, widths), width));
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowTexts& r = rows[i];
    const std::vector<std::string> cells = {
        std::to_string(i + 1), r.name, r.live, r.started, r.viewers, r.recording, r.size, r.media};
    std::string line = join_columns(cells, widths);
    // Only a line wider than the terminal is cut, between characters.
    if (display_width(line) > width) line = fit_columns(line, width);
    lines.push_back(line);
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// Hides the cursor on the first draw only.
void TerminalScreen::draw(const std::vector<std::string>& lines) {
  std::string frame;
  if (!cursor_hidden_) {
    frame += "\x1b[?25l";
    cursor_hidden_ = true;
  }
  // Back to the first line of the last drawing, then over it line by line.
  if (drawn_lines_ > 0) frame += "\x1b[" + std::to_string(drawn_lines_) + "F";
  for (const std::string& line : lines) frame += "\r" + line + "\x1b[K\n";
  // Clears from the cursor down, so a drawing shorter than the last leaves no stale lines below.
  frame += "\x1b[J";
  out_ << frame << std::flush;
  // The next draw moves up this many lines, which assumes every line took one terminal row;
  // table_lines keeps lines within the width for that.
  drawn_lines_ = lines.size();
}

// Shows the cursor again and forgets the drawn lines, so a later draw starts below instead of
// moving up over them.
void TerminalScreen::finish() {
  if (cursor_hidden_) out_ << "\x1b[?25h" << std::flush;
  cursor_hidden_ = false;
  drawn_lines_ = 0;
}

void NoticeArea::show_toast(std::string_view kind, std::string_view message) {
  // Keeps only "HH:mm:ss" from the timestamp; conversions run before locking, so the mutex guards
  // the deque alone.
  const std::string line =
      timestamp_now().substr(11) + " [" + gbk_to_utf8(kind) + "] " + gbk_to_utf8(message);
  std::lock_guard lock(mutex_);
  notices_.push_back(line);
  if (notices_.size() > kNoticesShown) notices_.pop_front();
  changed_ = true;
}

std::vector<std::string> NoticeArea::notices() const {
  std::lock_guard lock(mutex_);
  return {notices_.begin(), notices_.end()};
}

bool NoticeArea::take_changed() {
  std::lock_guard lock(mutex_);
  // Returns the old flag and clears it, so one change gives one true; changed_ starts true, so the
  // first call draws.
  return std::exchange(changed_, false);
}

void NoticeArea::mark_changed() {
  std::lock_guard lock(mutex_);
  changed_ = true;
}

void ChangeLog::field_changed(int row, StreamerField field) {
  // Only live state, record state, record path and record URL are logged; a record URL only when
  // it reads kFetchFailed.
  switch (field) {
    case StreamerField::live_state:
    case StreamerField::record_state:
    case StreamerField::record_path:
      break;
    case StreamerField::record_url:
      // Only a missing stream address is news.
      if (table_.get(row, field) != kFetchFailed) return;
      break;
    default:
      return;
  }
  const std::string value = table_.get(row, field);
  {
    std::lock_guard lock(mutex_);
    // The first lookup creates an empty entry, so a first empty value is suppressed like a repeat;
    // a record path is logged even when unchanged.
    std::string& last = last_[{row, field}];
    // The monitor writes the live state on every visit; a log wants changes.
    if (last == value && field != StreamerField::record_path) return;
    last = value;
  }
  // An empty value is stored as last but not logged, so the next nonempty value still counts as a
  // change.
  if (value.empty()) return;
  std::string what;
  if (field == StreamerField::record_path) {
    what = "recording to " + gbk_to_utf8(value);
  } else if (field == StreamerField::record_url) {
    what = "stream address: " + gbk_to_utf8(value);
  } else {
    what = gbk_to_utf8(value);
    // An end state carries the size the recording reached.
    if (field == StreamerField::record_state && value != kRecording && value != kAutoRecord) {
      const std::string size = table_.get(row, StreamerField::recorded_size);
      if (!size.empty()) what += "  " + gbk_to_utf8(size);
    }
  }
  queue(row, what);
}

void ChangeLog::queue(int row, const std::string& what) {
  // Name and timestamp are built before locking; the line carries its own newline.
  const std::string name = gbk_to_utf8(table_.get(row, StreamerField::nickname) + "(" +
                                       table_.get(row, StreamerField::account) + ")");
  std::string line = timestamp_now() + "  " + name + "  " + what + "\n";
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

void ChangeLog::write_to(std::ostream& out) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // Takes the queued lines out under the lock and writes without it, so observer threads never
    // wait on the stream.
    lines.swap(lines_);
  }
  for (const std::string& line : lines) out << line;
  out << std::flush;
}

// The recordings that made a file, one line each; attempts that made none
// (a folder that cannot be written, a stream that never sent a byte) are
// counted per streamer instead of naming files that do not exist.
void print_run_summary(const std::vector<RecordingJob::Summary>& recordings, std::ostream& out) {
  // Pointers into `recordings`, used only during this call.
  std::vector<const RecordingJob::Summary*> kept;
  // std::map orders both levels, so streamers and their end states print sorted.
  std::map<std::string, std::map<std::string, int>> failed;  // name -> end state -> count
  for (const RecordingJob::Summary& r : recordings) {
    // A recording counts as kept only with a path and at least one byte.
    if (!r.path.empty() && r.bytes > 0) {
      kept.push_back(&r);
    } else {
      ++failed[gbk_to_utf8(r.nickname + "(" + r.account + ")")][gbk_to_utf8(r.end_state)];
    }
  }
  if (kept.empty() && failed.empty()) {
    out << "No recordings.\n";
    return;
  }
  if (!kept.empty()) out << "Recordings:\n";
  for (const RecordingJob::Summary* r : kept) {
    out << "  " << gbk_to_utf8(r->path) << "  " << gbk_to_utf8(byte_size_text(r->bytes)) << "  "
        << media_time_text(r->media_ms) << "  " << gbk_to_utf8(r->end_state);
    // The reason is printed as stored, without conversion.
    if (!r->reason.empty()) out << " (" << r->reason << ")";
    out << "\n";
  }
  if (!failed.empty()) out << "Attempts that made no file:\n";
  for (const auto& [name, states] : failed) {
    out << "  " << name << ":";
    // Gives "  a(b): 2 X, 1 Y"; an empty end state prints as "running".
    const char* separator = " ";
    for (const auto& [state, count] : states) {
      out << separator << count << " " << (state.empty() ? "running" : state);
      separator = ", ";
    }
    out << "\n";
  }
}

}  // namespace livekeep
