/*
 * Tests the helpers that work on GBK byte strings: trimming, marker search, URL encoding,
 * share-token search, file-name cleaning, truncation and line splitting. Many cases contain a
 * double-byte character whose trail byte equals a byte the helper looks for, such as A1, a
 * backslash or a letter. A helper that scans byte by byte instead of character by character fails
 * those cases.
 */
#include "text/text_ops.h"

#include <gtest/gtest.h>

#include <vector>

#include "text/encoding.h"

namespace livekeep {
namespace {

TEST(TrimSpaces, RemovesAsciiAndFullWidthSpacesAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Only the ASCII space and the pair A1 A1 are blanks, and pairs are read from the start. In B0
  // A1 A1 A1, B0 A1 is one character, so only the last pair is trimmed. In B0 A1 A1 A1 A1 the
  // final A1 is a lone byte, so it is content and nothing is trimmed.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only blanks", "  \xA1\xA1 \xA1\xA1", ""},
      {"ascii", "  ab c  ", "ab c"},
      {"full-width", "\xA1\xA1\xD0\xA1\xC3\xF7\xA1\xA1", "\xD0\xA1\xC3\xF7"},
      {"mixed inner kept",
       " \xA1\xA1"
       "a\xA1\xA1"
       "b \xA1\xA1",
       "a\xA1\xA1"
       "b"},
      {"tabs are not spaces", "\tx\t", "\tx\t"},
      // The trail byte of the last character is A1; with the next A1 it looks
      // like a full-width space to a byte-wise scan.
      {"trail byte A1 not split", "\xB0\xA1\xA1", "\xB0\xA1\xA1"},
      {"trail byte A1 then full-width space", "\xB0\xA1\xA1\xA1", "\xB0\xA1"},
      {"two full-width spaces after a character", "\xB0\xA1\xA1\xA1\xA1\xA1", "\xB0\xA1"},
      {"lone A1 at the end is content", "\xB0\xA1\xA1\xA1\xA1", "\xB0\xA1\xA1\xA1\xA1"},
      {"leading full-width space", "\xA1\xA1\xB0\xA1", "\xB0\xA1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_spaces(c.input), c.expected);
  }
}

TEST(TextSearch, BetweenAfterLastBeforeFirst) {
  struct Case {
    const char* name;
    std::string text, start, end, expected;
  };
  // Markers match without regard to case, and the end marker is only sought after the start
  // marker. A missing marker of either kind gives an empty result, not the rest of the text.
  const std::vector<Case> between = {
      {"plain", "x/share/user/AbC?k=1", "share/user/", "?", "AbC"},
      {"case ignored for both markers", "A/SHARE/USER/id1X?", "share/user/", "x?", "id1"},
      {"no end marker", "share/user/abc", "share/user/", "?", ""},
      {"no start marker", "abc?def", "share/user/", "?", ""},
      {"end before start is not used", "?q=1&share/user/z?", "share/user/", "?", "z"},
      {"first start wins", "a[1]b[2]", "[", "]", "1"},
      {"empty between", "share/user/?", "share/user/", "?", ""},
  };
  for (const auto& c : between) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_between(c.text, c.start, c.end), c.expected);
  }
  // The last occurrence counts. No marker, or nothing after it, gives empty; text_before_first
  // also gives empty, not the whole text, when its marker is absent.
  EXPECT_EQ(text_after_last("https://h/user/abc/user/def?x", "user/"), "def?x");
  EXPECT_EQ(text_after_last("nothing", "user/"), "");
  EXPECT_EQ(text_after_last("ends with user/", "user/"), "");
  EXPECT_EQ(text_before_first("abc?d?e", "?"), "abc");
  EXPECT_EQ(text_before_first("abc", "?"), "");
}

TEST(UrlEncode, KeepsLettersDigitsDashDotAndEncodesTheRestAsUtf8) {
  struct Case {
    std::string input, expected;
  };
  // Only ASCII letters, digits, '-' and '.' pass unchanged. Each UTF-8 byte of anything else
  // becomes an uppercase %XX, so one two-byte GBK character becomes three escapes.
  const std::vector<Case> cases = {
      {"", ""},
      {"aZ09-.", "aZ09-."},
      {"a b_c~d/e", "a%20b%5Fc%7Ed%2Fe"},
      {"\xD0\xA1", "%E5%B0%8F"},  // 小, encoded from its UTF-8 form
      {"%", "%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.input), c.expected) << c.input;
}

TEST(FirstShareToken, FindsTheFirstElevenCharacterRun) {
  struct Case {
    const char* name;
    std::string text, expected;
  };
  // A run of 11 or more ASCII letters and digits gives its first 11, and runs of 3, 7 and 10 give
  // nothing. A letter that is a trail byte joins no run: after B0 A, the letters B to K are too
  // few, while B to L make exactly 11.
  const std::vector<Case> cases = {
      {"exact run", "see 9AbcDefGh12 now", "9AbcDefGh12"},
      {"14-character run gives its first 11", "x abcdefghijklmn y", "abcdefghijk"},
      {"short runs only", "abc defghij 0123456789", ""},
      {"punctuation breaks a run", "abcde-fghijklmnop", "fghijklmnop"},
      {"chinese around",
       "\xD0\xA1"
       "ABCDEFGHIJK"
       "\xC3\xF7",
       "ABCDEFGHIJK"},
      // "\xB0\x41" is one character whose trail byte reads as "A".
      {"trail byte is not a letter",
       "\xB0"
       "ABCDEFGHIJK!",
       ""},
      {"run after a trail-byte letter",
       "\xB0"
       "ABCDEFGHIJKL",
       "BCDEFGHIJKL"},
      {"placeholder-like text", "\xC7\xEB\xCA\xE4\xC8\xEB\xC1\xB4\xBD\xD3", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_share_token(c.text), c.expected);
  }
}

TEST(CleanFileName, RemovesTheNineForbiddenCharacters) {
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // A lead byte pairs only with a real trail byte. 85 5C stays whole, but in 81 followed by '/'
  // the 81 stays alone and the slash is removed. A lead byte at the very end stays.
  const std::vector<Case> cases = {
      {"all nine", "a/b\\c:d*e?f<g>h|i\"j", "abcdefghij"},
      {"dots and blanks stay", " .. x ", " .. x "},
      {"only forbidden", "/\\/", ""},
      {"chinese kept", "\xD0\xA1/\xC3\xF7", "\xD0\xA1\xC3\xF7"},
      // Characters whose trail byte is "\" or "|" stay whole.
      {"trail byte backslash",
       "\x85\x5C"
       "x\\",
       "\x85\x5C"
       "x"},
      {"trail byte bar", "\x81\x7C|", "\x81\x7C"},
      // A stray lead byte pairs only with a real trail byte: the separator
      // after it is still removed.
      {"stray lead before slash", "\x81/..", "\x81.."},
      {"stray lead before colon", "a\xFE:b",
       "a\xFE"
       "b"},
      {"stray lead at the end", "x\x81", "x\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_file_name(c.input), c.expected);
  }
}

TEST(TruncateGbk, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string input;
    size_t max_bytes;
    std::string expected;
  };
  // max_bytes is a ceiling and characters are never split. A limit of 3 on D0 A1 C3 F7 keeps 2
  // bytes, and a limit of 2 on a D0 A1 keeps only a.
  const std::vector<Case> cases = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"", 3, ""},
      // "小明" is two double-byte characters: three bytes hold only the first.
      {"\xD0\xA1\xC3\xF7", 3, "\xD0\xA1"},
      {"\xD0\xA1\xC3\xF7", 4, "\xD0\xA1\xC3\xF7"},
      {"a\xD0\xA1", 2, "a"},
      {"\xD0\xA1", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_gbk(c.input, c.max_bytes), c.expected);
}

TEST(SplitCrlfLines, OnlyCrLfEndsALine) {
  using Lines = std::vector<std::string>;
  // Empty input gives one empty line and a trailing CRLF gives a final empty line, so two line
  // ends give three pieces.
  EXPECT_EQ(split_crlf_lines(""), Lines{""});
  EXPECT_EQ(split_crlf_lines("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_crlf_lines("a\r\n"), (Lines{"a", ""}));
  EXPECT_EQ(split_crlf_lines("a\nb"), Lines{"a\nb"});
}

TEST(SplitLines, CrLfAndLoneLfEndLinesAndEmptyLinesArePieces) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines(""), Lines{""});
  // The piece counts are the same as for split_crlf_lines, but a lone LF also ends a line.
  EXPECT_EQ(split_lines("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\n"), (Lines{"a", ""}));
  EXPECT_EQ(split_lines("a\nb\r\nc"), (Lines{"a", "b", "c"}));
  // A CR alone is kept: it is not a line end.
  EXPECT_EQ(split_lines("a\rb"), Lines{"a\rb"});
}

}  // namespace
}  // namespace livekeep
