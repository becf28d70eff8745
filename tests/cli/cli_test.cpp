/*
 * Tests the CLI's pieces inside the test process, with no program started. It checks how command
 * lines parse into options and how toasts turn into terminal lines. It also checks the run view:
 * column fitting with wide characters, the streamer table, screen redraws, the change log, the
 * end-of-run summary and the cool-down heading. Most tests walk a table of cases and compare the
 * produced text exactly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/cli_options.h"
#include "cli/run_view.h"
#include "cli/terminal_toasts.h"
#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

TEST(CliOptions, CommandsOptionsAndTheirArguments) {
  // Only cases with ok set compare the parsed fields; a refused case needs just a non-empty error,
  // so the defaults serve the refused ones.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    CliCommand command = CliCommand::none;
    std::vector<std::string> arguments = {};
    std::string home = "";
    bool help = false;
    bool version = false;
  };
  // The option parser also validates the set commands' values: a definition it does not know, a
  // post command with an unclosed quote, a URL other than http or https, or an unknown event kind
  // fails parsing. A streamer number must be a single positive integer, and "--" lets an argument
  // that starts with a dash through as a link.
  const std::vector<Case> cases = {
      {{"list"}, true, CliCommand::list},
      {{"--home", "/srv/lk", "run"}, true, CliCommand::run, {}, "/srv/lk"},
      {{"run", "--home=/srv/lk"}, true, CliCommand::run, {}, "/srv/lk"},
      {{"--home", "/srv/小明", "list"}, true, CliCommand::list, {}, "/srv/\xD0\xA1\xC3\xF7"},
      {{"add", "https://a/1", "share text"}, true, CliCommand::add, {"https://a/1", "share text"}},
      {{"add"}, true, CliCommand::add},  // links come on standard input
      {{"add", "--", "-odd-link"}, true, CliCommand::add, {"-odd-link"}},
      {{"remove", "3"}, true, CliCommand::remove, {"3"}},
      {{"set", "save-folder", "/srv/rec"}, true, CliCommand::set, {"save-folder", "/srv/rec"}},
      {{"set", "definition", "超清"}, true, CliCommand::set, {"definition", "超清"}},
      {{"--help"}, true, CliCommand::none, {}, "", true},
      {{"-V"}, true, CliCommand::none, {}, "", false, true},
      {{"bogus", "--help"}, false},  // an unknown command is an error even with --help
      // Malformed command lines.
      {{}, false},
      {{"bogus"}, false},
      {{"--bogus", "list"}, false},
      {{"--home"}, false},
      {{"--home", "", "list"}, false},
      {{"list", "extra"}, false},
      {{"run", "now"}, false},
      {{"remove"}, false},
      {{"remove", "0"}, false},
      {{"remove", "x"}, false},
      {{"remove", "1", "2"}, false},
      {{"set", "definition", "4K"}, false},
      {{"set", "save-folder"}, false},
      {{"set", "colour", "red"}, false},
      // What the program tells outside.
      {{"set", "post-command", "ffmpeg -i {file} -c copy {stem}.mp4"},
       true,
       CliCommand::set,
       {"post-command", "ffmpeg -i {file} -c copy {stem}.mp4"}},
      {{"set", "post-command", ""}, true, CliCommand::set, {"post-command", ""}},
      {{"set", "post-command", "x 'open"}, false},
      {{"set", "post-command"}, false},
      {{"set", "post-command", "a", "b"}, false},
      {{"set", "webhook-add", "https://h/x"},
       true,
       CliCommand::set,
       {"webhook-add", "https://h/x"}},
      {{"set", "webhook-add", "http://127.0.0.1:9/x", "streamer_live", "alert_low_disk"},
       true,
       CliCommand::set,
       {"webhook-add", "http://127.0.0.1:9/x", "streamer_live", "alert_low_disk"}},
      {{"set", "webhook-add", "file:///etc/passwd"}, false},
      {{"set", "webhook-add", "ftp://h/x"}, false},
      {{"set", "webhook-add", "https://h/x", "everything"}, false},
      {{"set", "webhook-add"}, false},
      {{"set", "webhook-remove", "https://h/x"},
       true,
       CliCommand::set,
       {"webhook-remove", "https://h/x"}},
      {{"set", "webhook-remove"}, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string error;
    const auto options = parse_cli_options(c.args, error);
    // ASSERT stops the case before options is dereferenced when parsing did not go as expected.
    ASSERT_EQ(options.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->command, c.command);
    EXPECT_EQ(options->arguments, c.arguments);
    EXPECT_EQ(options->home_folder, c.home);
    EXPECT_EQ(options->show_help, c.help);
    EXPECT_EQ(options->show_version, c.version);
  }
}

TEST(TerminalToasts, OneUtf8LinePerToast) {
  std::ostringstream out;
  TerminalToasts toasts(out);
  // Each toast becomes one line, a bracketed label for its kind followed by the text, written in
  // UTF-8.
  toasts.show_toast(kToastError, kStopBeforeRemoving);
  toasts.show_toast(kToastSuccess, "ok");
  EXPECT_EQ(out.str(), "[错误] 请先停止录制，再移除\n[成功] ok\n");
}

TEST(RunView, WideCharactersTakeTwoColumns) {
  struct Case {
    std::string text;
    int width;
    int fitted_to;
    std::string fitted;
  };
  // display_width counts wide and full-width characters as two columns each. fit_columns pads or
  // cuts a text to exactly the given width. For example, "小鹿直播间" fitted to 5 keeps two characters
  // (4 columns); the third would need 6, so one blank fills the fifth column.
  const std::vector<Case> cases = {
      {"abc", 3, 5, "abc  "},
      {"小鹿直播间", 10, 6, "小鹿直"},
      // A wide character that does not fit whole leaves a blank.
      {"小鹿直播间", 10, 5, "小鹿 "},
      {"琪琪 音乐", 9, 9, "琪琪 音乐"},
      {"", 0, 2, "  "},
      {"ｆｕｌｌ", 8, 4, "ｆｕ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
    EXPECT_EQ(fit_columns(c.text, c.fitted_to), c.fitted);
    // Whatever the text, the fitted result is always exactly fitted_to columns wide.
    EXPECT_EQ(display_width(fit_columns(c.text, c.fitted_to)), c.fitted_to);
  }
}

TEST(RunView, TableLinesNeverOutgrowTheTerminal) {
  std::vector<RowTexts> rows = {
      {"小鹿直播间(xiaolu_live)", "直播中", "2024-03-05 21:07:05", "2345", "录制中", "12.3 MB",
       "1:02:03"},
      {"a very long nickname that goes on and on(account)", "未开播", "", "", "手动停止", "0", ""},
  };
  for (int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    // Each terminal width gives a heading plus one line per row, none wider than the terminal,
    // with rows numbered from 1.
    const auto lines = table_lines(rows, width);
    ASSERT_EQ(lines.size(), 3u);  // heading and two rows
    for (const auto& line : lines) EXPECT_LE(display_width(line), width) << line;
    EXPECT_EQ(lines[1].rfind("1  ", 0), 0u) << lines[1];
  }
  const auto wide = table_lines(rows, 200);
  EXPECT_NE(wide[1].find("小鹿直播间(xiaolu_live)"), std::string::npos);
  // At 200 columns nothing is cut, so the full nickname and the size and time columns appear
  // whole.
  EXPECT_NE(wide[1].find("12.3 MB    1:02:03"), std::string::npos) << wide[1];
  EXPECT_NE(wide[2].find("手动停止"), std::string::npos);
}

TEST(RunView, TheScreenDrawsOverItsLastDrawing) {
  std::ostringstream out;
  TerminalScreen screen(out);
  screen.draw({"one", "two"});
  const std::string first = out.str();
  // The first drawing has nothing above it to back over, so it carries no cursor-up sequence.
  EXPECT_EQ(first.find("\x1b[2F"), std::string::npos);
  out.str("");
  screen.draw({"one", "two", "three"});
  // Back up over the two lines drawn before, then clear what is left below.
  EXPECT_EQ(out.str().rfind("\x1b[2F", 0), 0u);
  // Each drawn line ends with ESC[K to erase what an older, longer line left; ESC[J after the last
  // line clears any lines the previous drawing had below.
  EXPECT_NE(out.str().find("three\x1b[K\n\x1b[J"), std::string::npos);
  out.str("");
  screen.finish();
  EXPECT_EQ(out.str(), "\x1b[?25h");  // the cursor comes back
}

TEST(RunView, TheLogHasOneLinePerChangeThatMatters) {
  StreamerTable table;
  // The table holds nicknames in GBK, while the log writes them in UTF-8, as the expected lines
  // show.
  table.add({utf8_to_gbk("小鹿"), "xl", "1", "", "s"});
  ChangeLog log(table);
  table.add_observer(&log);
  table.set(0, StreamerField::live_state, kLive);
  // Setting the same live state twice logs it once, and viewer text is never logged. A plain
  // stream URL is not logged either; only the fetch-failure text is.
  table.set(0, StreamerField::live_state, kLive);  // every visit writes it again
  table.set(0, StreamerField::viewer_text, "x");   // not news for a log
  table.set(0, StreamerField::record_state, kRecording);
  table.set(0, StreamerField::record_path, "/rec/a.flv");
  table.set(0, StreamerField::recorded_size, "1.00 MB");
  table.set(0, StreamerField::record_state, kRecordFinished);
  table.set(0, StreamerField::record_url, "http://x/y.flv");
  table.set(0, StreamerField::record_url, kFetchFailed);
  table.set(0, StreamerField::live_state, kNotLive);
  table.remove_observer(&log);

  std::ostringstream out;
  log.write_to(out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  // substr(21) strips the time that starts each line, so the comparison sees only the streamer and
  // the change.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));
  const std::vector<std::string> expected = {
      "小鹿(xl)  直播中",
      "小鹿(xl)  录制中",
      "小鹿(xl)  recording to /rec/a.flv",
      "小鹿(xl)  录制完成  1.00 MB",
      "小鹿(xl)  stream address: 获取失败",
      "小鹿(xl)  未开播",
  };
  EXPECT_EQ(lines, expected);
  // Each line starts with its time.
  EXPECT_EQ(out.str().substr(4, 1), "-");
  // write_to empties the log; the second call adds nothing, so the stream still holds six lines.
  log.write_to(out);  // written lines are forgotten
  const std::string all = out.str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6);
}

TEST(RunView, TheSummaryNamesFilesThatExistAndCountsFailedAttempts) {
  auto recording = [](std::string nickname, std::string path, std::uint64_t bytes,
                      std::string_view state) {
    RecordingJob::Summary r;
    r.nickname = utf8_to_gbk(nickname);
    r.account = "acc";
    r.path = path;
    r.bytes = bytes;
    r.end_state = std::string(state);
    return r;
  };
  // Only files that exist are listed. 乙's file got no bytes, so it counts as an attempt that made
  // no file, beside its failure.
  const std::vector<RecordingJob::Summary> recordings = {
      recording("甲", "", 0, kRecordFailed),
      recording("甲", "/rec/a.flv", 2048, kRecordStopped),
      recording("甲", "", 0, kRecordFailed),
      recording("乙", "/rec/b.flv", 0, kInvalidResource),  // removed: it never got a byte
      recording("乙", "", 0, kRecordFailed),
  };
  std::vector<RecordingJob::Summary> told = recordings;
  // Only the listed recording gets a media time and a reason: 2048 bytes prints as "2.00 KB",
  // 75,000 ms as "1:15", and the reason follows the end state in parentheses.
  told[1].media_ms = 75'000;
  told[1].reason = "stopped";
  std::ostringstream out;
  print_run_summary(told, out);
  EXPECT_EQ(out.str(),
            "Recordings:\n"
            "  /rec/a.flv  2.00 KB  1:15  停止录制 (stopped)\n"
            "Attempts that made no file:\n"
            "  乙(acc): 1 录制失败, 1 资源无效\n"
            "  甲(acc): 2 录制失败\n");
  // media_time_text prints m:ss below an hour and h:mm:ss from 3,600,000 ms on; a negative time
  // prints as 0:00.
  EXPECT_EQ(media_time_text(0), "0:00");
  EXPECT_EQ(media_time_text(3'599'999), "59:59");
  EXPECT_EQ(media_time_text(3'600'000), "1:00:00");
  EXPECT_EQ(media_time_text(-5), "0:00");
  std::ostringstream none;
  print_run_summary({}, none);
  EXPECT_EQ(none.str(), "No recordings.\n");
}

}  // namespace
}  // namespace livekeep

namespace livekeep {
namespace {

TEST(RunView, TheHeadingCountsDownACoolDown) {
  using std::chrono::milliseconds;
  // A default CoolDown prints nothing. With an HTTP status, the line names the refusal; status 0
  // says queries failed in a row. 83,500 ms shows as 1:23, dropping the half second, and no time
  // left shows "checking again".
  const struct {
    CoolDown cool;
    const char* line;
  } cases[] = {
      {{}, ""},
      {{true, milliseconds(83'500), 429, 1},
       "cooling down: the platform refused a query (HTTP 429), queries resume in 1:23"},
      {{true, milliseconds(4'000), 0, 2}, "cooling down: queries failed in a row, queries resume in 0:04"},
      {{true, milliseconds(0), 412, 1},
       "cooling down: the platform refused a query (HTTP 412), checking again"},
  };
  for (const auto& c : cases) EXPECT_EQ(cool_down_text(c.cool), c.line);
}

}  // namespace
}  // namespace livekeep
