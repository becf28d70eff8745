// livekeep-cli talking to the window: its commands run on the window's
// thread against the window's list, as the window's own buttons do.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/control_socket.h"
#include "shell/shell_fixture.h"

namespace livekeep::shell::test {
namespace {

using namespace std::chrono_literals;

// Records the thread every removal is told on.
class RemovalThreads : public StreamerTableObserver {
 public:
  void row_added(int) override {}
  void row_removed(int) override { threads.push_back(std::this_thread::get_id()); }
  void field_changed(int, StreamerField) override {}
  std::vector<std::thread::id> threads;
};

class WindowControlSocket : public ShellFixture {
 protected:
  // Asks the window as another process would, running the window's events
  // meanwhile.
  AskResult ask(CommandRequest request) {
    auto asked = std::async(std::launch::async,
                            [this, request] { return ask_running_program(home_.path(), request); });
    EXPECT_TRUE(run_until([&] { return asked.wait_for(0s) == std::future_status::ready; }));
    return asked.get();
  }
};

TEST_F(WindowControlSocket, CommandsRunOnTheWindowsThreadAgainstItsList) {
  control_socket_ = true;
  start_shell();
  add_row("1");
  add_row("2", "小红");
  RemovalThreads removals;
  table().add_observer(&removals);

  const AskResult listed = ask({"list", {}, ""});
  ASSERT_EQ(listed.outcome, AskOutcome::answered) << listed.error;
  EXPECT_NE(
      listed.reply.out.find("running:     pid " + std::to_string(::getpid()) + ", monitoring off"),
      std::string::npos)
      << listed.reply.out;
  EXPECT_NE(listed.reply.out.find("  2  小红(acc2)"), std::string::npos) << listed.reply.out;

  const AskResult armed = ask({"record", {"1"}, ""});
  EXPECT_EQ(armed.reply.exit_code, 0);
  EXPECT_EQ(armed.reply.out, "will record: 小明(acc1) (once monitoring is on)\n");
  EXPECT_EQ(table().get(0, StreamerField::record_state), kAutoRecord);

  const AskResult removed = ask({"remove", {"2"}, ""});
  EXPECT_EQ(removed.reply.exit_code, 0) << removed.reply.err;
  EXPECT_EQ(removed.reply.out, "removed: 小红(acc2)\n");
  ASSERT_EQ(removals.threads.size(), 1u);
  EXPECT_EQ(removals.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(run_until([&] { return window().model().rowCount() == 1; }));
  EXPECT_EQ(config_text().find("小红"), std::string::npos);
  EXPECT_NE(config_text().find("acc1"), std::string::npos);
  table().remove_observer(&removals);

  // Leaving closes the socket: the files are the commands' again.
  shell_->exit_program();
  EXPECT_EQ(ask_running_program(home_.path(), {"list", {}, ""}).outcome,
            AskOutcome::nothing_running);
}

TEST_F(WindowControlSocket, TheTitleBarCountsDownACoolDown) {
  start_shell();
  QLabel* label = window().cool_down_label();
  EXPECT_FALSE(label->isVisible());
  const struct {
    const char* name;
    CoolDown cool;
    const char* text;  // empty: hidden
  } cases[] = {
      {"refused",
       {true, std::chrono::milliseconds(83'000), 429, 1},
       "平台限流，暂停查询，剩余 1:23"},
      {"failing",
       {true, std::chrono::milliseconds(5'000), 0, 2},
       "查询连续失败，暂停查询，剩余 0:05"},
      {"asking again", {true, std::chrono::milliseconds(0), 412, 1}, "平台限流，正在重新查询"},
      {"over", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window().show_cool_down(c.cool);
    EXPECT_EQ(label->isVisible(), std::string_view(c.text) != "");
    if (label->isVisible()) {
      EXPECT_EQ(label->text(), ui_text(c.text));
    }
  }
  // The window follows the monitor by itself.
  EXPECT_FALSE(shell_->monitor().cool_down().active);
  settle();
  EXPECT_FALSE(label->isVisible());
}

}  // namespace
}  // namespace livekeep::shell::test
