// The manual pages describe what --help offers, and the programs, their
// manual pages, the changelog and the package carry one version.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Finished {
  int status = -1;
  std::string output;
};

Finished run(std::vector<std::string> args) {
  ChildProcess child(std::move(args));
  Finished result;
  result.status = child.wait_exit(60s);
  result.output = child.output();
  return result;
}

Finished run_window(const std::string& option) {
#ifdef LIVEKEEP_WINDOW_COMMAND
  return run({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", LIVEKEEP_WINDOW_COMMAND, option});
#else
  (void)option;
  return {};
#endif
}

// The arguments of a roff request line: blank-separated, double quotes
// grouping.
std::vector<std::string> request_arguments(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The page's text as a reader sees it, one line per source line: requests
// such as ".BR add \" [\\fILINK\\fR...]\"" become "add [LINK...]", font
// changes go and "\-" is a hyphen.
std::string reader_text(const std::string& roff) {
  static const std::set<std::string> kAlternating = {"BR", "RB", "BI", "IB", "IR", "RI"};
  std::istringstream lines(roff);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".\\\"")) continue;
    if (line.starts_with(".")) {
      std::vector<std::string> words = request_arguments(line.substr(1));
      if (words.empty()) continue;
      const bool alternating = kAlternating.contains(words.front());
      words.erase(words.begin());
      line.clear();
      for (const std::string& word : words) line += (alternating || line.empty() ? "" : " ") + word;
    }
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    text += line + "\n";
  }
  return text;
}

// The text of one section, from ".SH NAME" to the next ".SH".
std::string section(const std::string& roff, const std::string& name) {
  const size_t start = roff.find(".SH " + name + "\n");
  if (start == std::string::npos) return {};
  const size_t end = roff.find("\n.SH ", start + 1);
  return roff.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The left column of a help text: "  -h, --help    show this help" gives
// "-h, --help"; Qt's "<DIR>" is written DIR.
std::vector<std::string> help_entries(const std::string& help) {
  std::vector<std::string> entries;
  const std::regex entry(R"(^  (\S(?:\S| (?=\S))*)(?:  |$))");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    entries.push_back(std::regex_replace(match[1].str(), std::regex(R"(<(\w+)>)"), "$1"));
  }
  return entries;
}

std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> options;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  return options;
}

struct Page {
  const char* name;
  std::vector<std::string> help_command;  // empty: the window's
};

void PrintTo(const Page& page, std::ostream* out) {
  *out << page.name;
}

class ManualPage : public ::testing::TestWithParam<Page> {
 protected:
  std::string roff() const {
    return read_text(std::string(LIVEKEEP_MAN_FOLDER) + "/" + GetParam().name + ".1");
  }
  std::string help() const {
    const Finished shown =
        GetParam().help_command.empty() ? run_window("--help") : run(GetParam().help_command);
    EXPECT_EQ(shown.status, 0);
    return shown.output;
  }
  void skip_without_program() {
#ifndef LIVEKEEP_WINDOW_COMMAND
    if (GetParam().help_command.empty()) GTEST_SKIP() << "the window is not built";
#endif
  }
};

TEST_P(ManualPage, DescribesEveryCommandAndOptionOfHelp) {
  skip_without_program();
  const std::string page = reader_text(roff());
  const std::vector<std::string> entries = help_entries(help());
  ASSERT_GE(entries.size(), 3u) << help();
  for (const std::string& entry : entries) EXPECT_NE(page.find(entry), std::string::npos) << entry;
}

TEST_P(ManualPage, NamesNoOptionThatHelpDoesNotKnow) {
  skip_without_program();
  const std::string help_text = help();
  const std::string options = reader_text(section(roff(), "OPTIONS") + section(roff(), "SYNOPSIS"));
  ASSERT_FALSE(options.empty());
  for (const std::string& option : long_options(options))
    EXPECT_NE(help_text.find(option), std::string::npos) << option;
}

TEST_P(ManualPage, CarriesTheProgramsVersion) {
  skip_without_program();
  const std::string first_lines = roff().substr(0, 400);
  EXPECT_NE(first_lines.find("\"LiveKeep " LIVEKEEP_VERSION "\""), std::string::npos)
      << first_lines;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPage,
                         ::testing::Values(Page{"livekeep-cli", {LIVEKEEP_CLI_COMMAND, "--help"}},
                                           Page{"livekeep", {}}),
                         [](const auto& info) {
                           return std::regex_replace(info.param.name, std::regex("-"), "_");
                         });

TEST(ManualPageReading, RequestsReadAsTheirText) {
  struct Case {
    std::string roff;
    std::string text;
  };
  const std::vector<Case> cases = {
      {".BR add \" [\\fILINK\\fR...]\"", "add [LINK...]\n"},
      {".BI \"set save\\-folder\" \" DIR\"", "set save-folder DIR\n"},
      {".BR \\-h \", \" \\-\\-help", "-h, --help\n"},
      {".B list", "list\n"},
      {".B two words", "two words\n"},
      {".\\\" a comment", ""},
      {"plain \\fBbold\\fR text", "plain bold text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_text(c.roff), c.text) << c.roff;
  EXPECT_EQ(help_entries("usage: x\n  add [LINK...]   add them\n  --home <DIR>  the home\n"
                         "                 continued\n  run\n"),
            (std::vector<std::string>{"add [LINK...]", "--home DIR", "run"}));
}

TEST(Version, OneVersionEverywhere) {
  const Finished cli = run({LIVEKEEP_CLI_COMMAND, "--version"});
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.output, "livekeep-cli " LIVEKEEP_VERSION "\n");
#ifdef LIVEKEEP_WINDOW_COMMAND
  const Finished window = run_window("--version");
  EXPECT_EQ(window.status, 0);
  EXPECT_EQ(window.output, "livekeep " LIVEKEEP_VERSION "\n");
#endif
  // The package's changelog names the version it is built for.
  std::istringstream changelog(read_text(LIVEKEEP_CHANGELOG));
  std::string first_line;
  std::getline(changelog, first_line);
  EXPECT_TRUE(first_line.starts_with("livekeep (" LIVEKEEP_VERSION ") ")) << first_line;
  EXPECT_NE(
      read_text(LIVEKEEP_CPACK_CONFIG).find("set(CPACK_PACKAGE_VERSION \"" LIVEKEEP_VERSION "\")"),
      std::string::npos);
}

}  // namespace
}  // namespace livekeep::test
