// The update offer in the window program, against the stand-in's update role.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>

#include "shell/shell_fixture.h"
#include "shell/update_service.h"
#include "stand_in_platform/stand_in_platform.h"

namespace livekeep::shell::test {
namespace {

using namespace std::chrono_literals;
using stand_in::UpdateEndpoint;
using stand_in::UpdateFault;

// make_update_box is built with no parent. The force flag decides only which buttons appear; the
// title, the text and the default button stay the same.
TEST(UpdateBox, CompulsoryUpdatesOfferNoWayOut) {
  struct Case {
    bool force;
    std::vector<QString> buttons;
  };
  const std::vector<Case> cases = {
      {true, {ui_text("立即升级")}},
      {false, {ui_text("立即升级"), ui_text("跳过")}},
  };
  for (const Case& c : cases) {
    UpdateOffer offer{"9.9.9", "2026-12-01", utf8_to_gbk("修复了问题"), "https://x.test/dl",
                      c.force};
    const auto box = make_update_box(offer, nullptr);
    EXPECT_EQ(box->windowTitle(), ui_text("有新版可升级"));
    // The notes are passed in as GBK through utf8_to_gbk and must appear decoded, after the date
    // and version line, with every line ended by CRLF.
    EXPECT_EQ(box->text(), ui_text("2026-12-01发布了新版本v9.9.9\r\n修复了问题\r\n"));
    std::vector<QString> labels;
    for (QAbstractButton* button : box->buttons()) labels.push_back(button->text());
    // Both sides are sorted, so the check ignores the order in which the box lists its buttons.
    std::sort(labels.begin(), labels.end());
    std::vector<QString> expected = c.buttons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected) << c.force;
    EXPECT_EQ(box->defaultButton()->text(), ui_text("立即升级"));
  }
}

// One streamer that is not live, which the short link "upd" resolves to, so add_a_streamer has
// something to add.
stand_in::Scenario scenario_with_update() {
  stand_in::Scenario scenario;
  scenario.streamers.push_back(stand_in::make_streamer(
      // uid, sec_uid, nickname, account, short_id, live, room_id
      {"7100000000000000031", "sec-update", "更新", "upd", "31", false, "7200000000000000031"}));
  scenario.short_links["upd"] = {"sec-update", "", "", true};
  return scenario;
}

class UpdateInWindow : public ShellFixture {
 protected:
  void SetUp() override {
    std::string error;
    // The platform must be running and its endpoints.json written into the home folder before any
    // case calls start_shell.
    ASSERT_TRUE(platform_.start(scenario_with_update(), &error)) << error;
    ASSERT_TRUE(platform_.write_endpoints_json(home_.path() + "/endpoints.json"));
  }
  void TearDown() override {
    // The shell is torn down before the platform stops, so it is gone before its endpoints stop
    // answering.
    ShellFixture::TearDown();
    platform_.stop();
  }

  void start_with_prompt(bool upgrade) {
    start_shell();
    // The callback records every offer and returns the fixed choice, instead of waiting on a user.
    shell_->set_update_prompt([this, upgrade](const UpdateOffer& offer) {
      prompts_.push_back(offer);
      return upgrade;
    });
  }
  void add_a_streamer() {
    window().select_add_page();
    QTest::mousePress(window().link_box()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    window().link_box()->setPlainText(
        QString::fromStdString(platform_.base_url(stand_in::Role::kShortLink) + "/upd/"));
    QTest::mouseClick(window().add_button(), Qt::LeftButton);
  }
  bool remote_settings_arrived() {
    // A non-empty update_url shows that the settings reply was handled; waits up to 30 s.
    return run_until([&] { return !shell_->updates().checker().update_url().empty(); }, 30s);
  }

  stand_in::StandInPlatform platform_;
  std::vector<UpdateOffer> prompts_;
};

TEST_F(UpdateInWindow, AnOfferIsShownOnlyWhenItIsNewerAndSafe) {
  struct Case {
    const char* name;
    std::string version;
    std::string force;
    std::string download_url;  // empty: the stand-in's own page
    std::string status;
    bool upgrade;         // what the user chooses
    bool offered;         // the box comes up
    bool opens_and_ends;  // the page opens and the program ends
  };
  // The box appears only for a newer version with status "1" and a page on https or the default
  // page. The same or an older version, status "0", or a file: URL all show nothing.
  const std::vector<Case> cases = {
      {"newer and compulsory", "9.9.9", "1", "", "1", true, true, true},
      {"newer, skipped", "0.1.1", "0", "", "1", false, true, false},
      {"newer in a later component", "0.1.0.1", "0", "", "1", true, true, true},
      {"the same version", LIVEKEEP_VERSION, "1", "", "1", true, false, false},
      {"an older version", "0.0.9", "0", "", "1", true, false, false},
      {"status 0", "9.9.9", "1", "", "0", true, false, false},
      {"a page on another scheme", "9.9.9", "1", "file:///etc/passwd", "1", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in::UpdateOfferSetting offer;
    offer.status = c.status;
    offer.version = c.version;
    offer.release_date = "2026-12-01";
    offer.notes = "notes";
    offer.download_url = c.download_url;
    offer.force = c.force;
    platform_.set_update_offer(offer);
    prompts_.clear();
    // desktop_ is cleared for each case, so web_pages counts only the pages this run opened.
    desktop_ = {};
    start_with_prompt(c.upgrade);
    QSignalSpy ended(shell_.get(), &ShellApp::ended);
    ASSERT_TRUE(remote_settings_arrived());
    add_a_streamer();
    window().wait_for_add_runs();
    // Joins the update calls without stopping them; the offer they produce still needs the loop
    // below to reach the prompt.
    shell_->updates().wait();
    run_until([] { return false; }, 200ms);  // the offer is queued to the window
    ASSERT_EQ(prompts_.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      EXPECT_EQ(prompts_[0].version, c.version);
      EXPECT_EQ(prompts_[0].force, c.force == "1");
    }
    if (c.opens_and_ends) {
      ASSERT_EQ(desktop_.web_pages.size(), 1u);
      // With no download_url set, the page opened is https on the kWeb host, followed by
      // /download.
      EXPECT_EQ(desktop_.web_pages[0].toStdString(),
                platform_.update_offer().download_url.empty()
                    ? "https://" + platform_.host(stand_in::Role::kWeb) + "/download"
                    : platform_.update_offer().download_url);
      EXPECT_TRUE(run_until([&] { return ended.count() == 1; }));
    } else {
      EXPECT_TRUE(desktop_.web_pages.empty());
      EXPECT_EQ(ended.count(), 0);
    }
    // Resetting the shell closes each case, so the next case starts a fresh shell that sees its
    // own offer.
    shell_.reset();
  }
}

TEST_F(UpdateInWindow, BrokenSettingsRepliesLeaveNoAddressToAsk) {
  // Each broken settings reply must leave update_url empty, and after that no /update/check
  // request may be made at all.
  for (UpdateFault fault :
       {UpdateFault::kNotJson, UpdateFault::kStatusZero, UpdateFault::kUndecryptable}) {
    SCOPED_TRACE(static_cast<int>(fault));
    platform_.set_update_fault(UpdateEndpoint::kSettings, fault);
    stand_in::UpdateOfferSetting offer;
    offer.version = "9.9.9";
    platform_.set_update_offer(offer);
    prompts_.clear();
    start_with_prompt(true);
    ASSERT_TRUE(platform_.wait_for_request("/soft/tapelive/check_pcid.php", 30s));
    shell_->updates().wait();
    EXPECT_EQ(shell_->updates().checker().update_url(), "");
    add_a_streamer();
    window().wait_for_add_runs();
    shell_->updates().wait();
    run_until([] { return false; }, 200ms);
    EXPECT_TRUE(prompts_.empty());
    EXPECT_TRUE(platform_.requests_to("/update/check").empty());
    shell_.reset();
    // Dropping the recorded requests keeps this fault's traffic out of the next fault's checks.
    platform_.clear_requests();
  }
}

TEST_F(UpdateInWindow, ASilentUpdateEndpointLeavesTheWindowAnswering) {
  stand_in::UpdateOfferSetting offer;
  offer.version = "9.9.9";
  platform_.set_update_offer(offer);
  start_with_prompt(true);
  ASSERT_TRUE(remote_settings_arrived());
  // The fault is set only after the settings have arrived, so it hits the check call alone.
  platform_.set_update_fault(UpdateEndpoint::kCheck, UpdateFault::kSilent);
  add_a_streamer();
  ASSERT_TRUE(platform_.wait_for_request("/update/check", 30s));
  // The check hangs on its own thread; the window goes on with its work.
  EXPECT_TRUE(run_until([&] { return window().model().rowCount() == 1; }));
  window().select_add_page();
  // After select_add_page, the pages widget must show index 1, proving the window still handles
  // input.
  EXPECT_EQ(window().pages()->currentIndex(), 1);
  window().select_list_page();
  EXPECT_TRUE(prompts_.empty());
  // Ending the program abandons the silent call instead of waiting it out.
  QElapsedTimer ending;
  ending.start();
  shell_.reset();
  EXPECT_LT(ending.elapsed(), 20'000);
}

}  // namespace
}  // namespace livekeep::shell::test
