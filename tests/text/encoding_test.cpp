/*
 * Checks the conversions between UTF-8, GBK and UTF-16 against fixed byte pairs. Each case is
 * converted both ways and through UTF-16 from either side. A character GBK cannot hold, or a
 * malformed unit in any encoding, becomes one question mark, and the text after it still converts.
 * A long input must convert to its end, and four threads converting at once must all get the
 * expected bytes.
 */
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace livekeep {
namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::string gbk;
};

// The same texts in both encodings, GBK written as bytes.
const std::vector<RoundTrip> kRoundTrips = {
    {"empty", "", ""},
    {"ascii", "live/room?id=7", "live/room?id=7"},
    {"chinese", "小明", "\xD0\xA1\xC3\xF7"},
    {"mixed", "录制中 ok", "\xC2\xBC\xD6\xC6\xD6\xD0 ok"},
    {"full-width space", "\xE3\x80\x80", "\xA1\xA1"},
    // A double-byte character whose trail byte is an ASCII backslash.
    {"trail byte 0x5C", "\xE5\x8C\xBC", "\x85\x5C"},
};

// Each case is checked five ways: both direct directions, a round trip through UTF-16 from each
// side, and equal UTF-16 from both sources. Matching faults in two helpers therefore cannot cancel
// out.
TEST(Encoding, GbkAndUtf8RoundTrip) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_gbk(c.utf8), c.gbk);
    EXPECT_EQ(gbk_to_utf8(c.gbk), c.utf8);
    EXPECT_EQ(utf16_to_gbk(gbk_to_utf16(c.gbk)), c.gbk);
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.utf8)), c.utf8);
    EXPECT_EQ(gbk_to_utf16(c.gbk), utf8_to_utf16(c.utf8));
  }
}

// Each bad unit gives exactly one '?'. A cut three-byte sequence is one, two lone continuation
// bytes are two, and the bytes after them are kept.
TEST(Encoding, UnrepresentableCharactersBecomeQuestionMarksAndConversionGoesOn) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string gbk;
  };
  const std::vector<Case> cases = {
      {"emoji between texts",
       "a\xF0\x9F\x98\x80"
       "b",
       "a?b"},
      {"emoji at the end", "\xE5\xB0\x8F\xF0\x9F\x98\x80", "\xD0\xA1?"},
      {"malformed lead byte", "x\xFFy", "x?y"},
      {"truncated sequence at end", "ab\xE5\xB0", "ab?"},
      {"truncated sequence mid-text", "\xE5\xB0z", "?z"},
      {"lone continuation bytes", "\x80\x80q", "??q"},
      {"encoded surrogate", "\xED\xA0\x80!", "?!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_gbk(c.utf8), c.gbk);
  }
}

// In the first case the space after the lead byte is kept, so the lead byte does not take it as
// its trail byte.
TEST(Encoding, MalformedGbkAndUtf16DoNotStopTheConversion) {
  // A lead byte without a trail byte, then text that must survive.
  EXPECT_EQ(gbk_to_utf8("\x81 abc"), "? abc");
  EXPECT_EQ(gbk_to_utf8("abc\xD0"), "abc?");
  EXPECT_EQ(gbk_to_utf16("\xFF"
                         "z"),
            u"?z");
  // Lone surrogates.
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
  EXPECT_EQ(utf16_to_gbk(std::u16string(u"a") + char16_t(0xDC00) + u"b"), "a?b");
  // A surrogate pair is one character: one question mark.
  EXPECT_EQ(utf16_to_gbk(u"x\U0001F600y"), "x?y");
  // The same pair that gives one '?' in GBK comes back as its four UTF-8 bytes.
  EXPECT_EQ(utf16_to_utf8(u"x\U0001F600y"), "x\xF0\x9F\x98\x80y");
}

TEST(Encoding, LongTextIsConvertedToTheEnd) {
  std::string utf8;
  std::string gbk;
  for (int i = 0; i < 20000; ++i) {
    utf8 += "小\xF0\x9F\x98\x80";
    gbk += "\xD0\xA1?";
  }
  EXPECT_EQ(utf8_to_gbk(utf8), gbk);
  // Each repetition gives two UTF-16 units, one for the double-byte character and one for '?', so
  // 20000 repetitions give 40000.
  EXPECT_EQ(gbk_to_utf16(gbk).size(), 40000u);
}

TEST(Encoding, ConcurrentConversionsAgree) {
  std::vector<std::thread> threads;
  // There is one counter per thread, so no thread writes another's slot, and the counts are read
  // only after every join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        if (utf8_to_gbk("主播小明") != "\xD6\xF7\xB2\xA5\xD0\xA1\xC3\xF7") ++failures[t];
        if (gbk_to_utf8("\xD6\xF7\xB2\xA5") != "主播") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace livekeep
