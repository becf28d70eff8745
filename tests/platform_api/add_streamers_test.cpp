/*
 * Tests add_streamers_from_box, which reads a link box line by line, resolves each line through
 * PlatformApi against the fixture's platform, passes each resolved profile to an add callback,
 * reports what became of every line, empties the box and calls the save callback once. The
 * fixture's run wires those callbacks to a StreamerTable and to counters. Tests can then check the
 * number of adds, the rows present when save ran, and the per-line outcomes. Blank lines, CRLF
 * endings, padding, duplicates and lines that do not resolve are each covered, as is an empty box.
 */
#include "platform_api/add_streamers.h"

#include <gtest/gtest.h>

#include <vector>

#include "streamers/streamer_table.h"
#include "platform_api/platform_fixture.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// read_text hands back whatever text is held; clear empties it and counts the calls, so a test can
// check the box was emptied exactly once.
class FakeLinkBox : public LinkBox {
 public:
  explicit FakeLinkBox(std::string text) : text_(std::move(text)) {}
  std::string read_text() override { return text_; }
  void clear() override {
    text_.clear();
    ++clears;
  }
  const std::string& text() const { return text_; }
  int clears = 0;

 private:
  std::string text_;
};

class AddStreamersTest : public test::PlatformFixture {
 protected:
  // Runs one add with the table's add and a counting save, as the window does.
  void run(FakeLinkBox& box) {
    // The aggregate holds the box, then add, save and per-line report callbacks in that order;
    // adds_ counts every profile offered to the table, not only new rows.
    add_streamers_from_box(
        *api_, {box,
                [this](const StreamerProfile& p) {
                  ++adds_;
                  // The table's result goes back to add_streamers_from_box unchanged, so whether a
                  // line counts as added or already listed is decided by StreamerTable::add.
                  return table_.add(p);
                },
                [this] {
                  ++saves_;
                  // Recording the row count at save time lets a test prove that save runs after
                  // every add rather than before or between them.
                  rows_at_save_ = table_.row_count();
                },
                [this](std::string_view line, AddLineOutcome outcome, const StreamerProfile& p) {
                  outcomes_.push_back(
                      {std::string(line), outcome,
                       outcome == AddLineOutcome::not_resolved ? std::string() : p.userid});
                }});
  }

  struct Outcome {
    std::string line;
    AddLineOutcome outcome;
    std::string userid;
    bool operator==(const Outcome&) const = default;
  };
  std::vector<Outcome> outcomes_;
  StreamerTable table_;
  int adds_ = 0;
  int saves_ = 0;
  // -1 means save was never called, since any real row count is zero or more.
  int rows_at_save_ = -1;
};

TEST_F(AddStreamersTest, EachLineIsResolvedBlankLinesSkippedAndTheBoxEmptied) {
  // Two resolvable lines separated by an empty line and a blank-only line; only the two links may
  // become rows.
  FakeLinkBox box(home_page(test::kLiveSecUid) + "\r\n\r\n  \r\n" + home_page(test::kMessySecUid) +
                  "\r\n");
  run(box);
  EXPECT_EQ(box.text(), "");
  EXPECT_EQ(box.clears, 1);
  ASSERT_EQ(table_.row_count(), 2);
  EXPECT_EQ(table_.get(0, StreamerField::userid), test::kLiveUid);
  EXPECT_EQ(table_.get(1, StreamerField::userid), test::kMessyUid);
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(rows_at_save_, 2);
}

TEST_F(AddStreamersTest, SameStreamerTwiceIsAddedOnce) {
  FakeLinkBox box(home_page(test::kLiveSecUid) + "\r\n" + short_link("toUser") + "\r\n" + "code " +
                  test::kShareToken);
  run(box);
  // All three lines reach the add callback and resolve to the same streamer, so the table keeps
  // one row: duplicates are filtered by the table, not before it.
  EXPECT_EQ(adds_, 3);
  EXPECT_EQ(table_.row_count(), 1);
  EXPECT_EQ(saves_, 1);
}

TEST_F(AddStreamersTest, EachLineSaysWhatBecameOfIt) {
  FakeLinkBox box("  " + home_page(test::kLiveSecUid) + "  \r\n\r\n" + short_link("toUser") +
                  "\r\n" + home_page("nobody") + "\r\n" + home_page(test::kMessySecUid));
  run(box);
  const std::vector<Outcome> expected = {
      {home_page(test::kLiveSecUid), AddLineOutcome::added, test::kLiveUid},
      {short_link("toUser"), AddLineOutcome::already_listed, test::kLiveUid},
      {home_page("nobody"), AddLineOutcome::not_resolved, ""},
      {home_page(test::kMessySecUid), AddLineOutcome::added, test::kMessyUid},
  };
  EXPECT_EQ(outcomes_, expected);
}

TEST_F(AddStreamersTest, FailedLinesAreDroppedAndTheConfigurationIsStillSaved) {
  // A GBK line with no link, a short link to an ended room and an unknown home page all fail;
  // adds_ of 1 shows failed lines never reach the add callback, and a bare "\n" ending is split
  // like "\r\n".
  FakeLinkBox box(utf8_to_gbk("输入要监控的主播主页链接，一行一个") + "\r\n" +
                  short_link("toOffRoom") + "\r\n" + home_page("nobody") + "\n" +
                  home_page(test::kLiveSecUid));
  run(box);
  EXPECT_EQ(box.text(), "");
  EXPECT_EQ(adds_, 1);
  EXPECT_EQ(table_.get(0, StreamerField::userid), test::kLiveUid);
  EXPECT_EQ(saves_, 1);
}

TEST_F(AddStreamersTest, EmptyBoxOnlySaves) {
  FakeLinkBox box("");
  run(box);
  EXPECT_EQ(adds_, 0);
  EXPECT_EQ(saves_, 1);
  // With nothing to resolve no request reaches the platform, yet the configuration is still saved
  // once.
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace livekeep
