#include "update/update_check.h"

#include <gtest/gtest.h>

#include "text/encoding.h"

namespace livekeep {
namespace {

TEST(UpdateVersions, ComponentByComponentAsNumbers) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.0.0.2", "1.0.0.1", true},
      {"1.0.0.1", "1.0.0.1", false},
      {"1.1.0", "1.0.10", true},  // the concatenated digits would say otherwise
      {"1.0.10", "1.1.0", false},
      {"2", "1.9.9", true},
      {"1.0", "1.0.0.0", false},  // a missing component counts as 0
      {"1.0.0.1", "1.0", true},
      {"v2.0", "1.0", true},
      {"beta", "1.0", false},  // no digits: never newer
      {"", "0.0.1", false},
      {"0.1.0", "", true},
      {"10.0", "9.99", true},
      {"99999999999999999999.0", "1.0", true},  // long numbers do not overflow into a wrong answer
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(UpdateVersions, TheMessageNamesDateVersionAndNotes) {
  UpdateOffer offer;
  offer.version = "1.2.0";
  offer.release_date = utf8_to_gbk("2026年12月1日");
  offer.notes = utf8_to_gbk("修复问题");
  EXPECT_EQ(gbk_to_utf8(update_message(offer)), "2026年12月1日发布了新版本v1.2.0\r\n修复问题\r\n");
}

}  // namespace
}  // namespace livekeep
