/*
 * Checks that toast_colours picks a fixed triple of colour values for each of four kind names
 * given as GBK, matches the name exactly, and returns all zeros for anything else, such as a name
 * with a trailing space or an empty one.
 */
#include "streamers/toasts.h"

#include <gtest/gtest.h>

#include "text/encoding.h"

namespace livekeep {
namespace {

TEST(Toasts, KindSelectsItsColourTripleByExactText) {
  struct Case {
    std::string kind_utf8;
    ToastColours expected;
  };
  const std::vector<Case> cases = {
      {"普通", {0xFFFFFFFF, 0xFFDCDFE6, 0xFF606266}},
      {"成功", {0xFFE7F5ED, 0xFFB7E7CD, 0xFF3ECB7F}},
      {"警告", {0xFFFEF2E1, 0xFFF7D89E, 0xFFFBAD44}},
      {"错误", {0xFFFEF0F0, 0xFFFAB6B6, 0xFFF56C6C}},
      {"错误 ", {0, 0, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toast_colours(utf8_to_gbk(c.kind_utf8)), c.expected) << c.kind_utf8;
}

}  // namespace
}  // namespace livekeep
