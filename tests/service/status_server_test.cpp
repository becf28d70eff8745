/*
 * Runs a StatusServer against a real program core and exercises it over HTTP with an httplib
 * client. The fixture builds a two-row streamer table, a monitor that is never started, a health
 * log in a temporary home and an event stream. It adds ProgramCommands over a queue that a
 * background thread drains, so commands posted over HTTP run as they would in a program. The cases
 * cover the key rule for addresses beyond loopback, the Host, Origin and fetch-site refusals, and
 * the JSON-only POST rules. They also cover command replies and their status codes, event ids and
 * resuming, the recent recordings list, and the self-contained page, checked in a headless browser
 * when one is installed.
 */
#include "service/status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/temp_dir.h"
#include "os/os.h"
#include "service/internal/status_page.h"
#include "streamers/state_texts.h"
#include "streamers/toasts.h"
#include "support/child_process.h"
#include "text/encoding.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Toasts that discard every notice, for the monitor the fixture builds.
class NoToasts : public Toasts {
 public:
  void show_toast(std::string_view, std::string_view) override {}
};

// The nickname is converted to GBK before it is stored; the API is expected to return it as UTF-8.
StreamerProfile streamer(const std::string& nickname, const std::string& account,
                         const std::string& userid) {
  StreamerProfile p;
  p.nickname = utf8_to_gbk(nickname);
  p.account = account;
  p.userid = userid;
  return p;
}

// A program's core without a platform (the monitor stays off), its commands
// drained by a thread of their own, and the status server on an ephemeral
// port of the address a case asks for. Requests go to 127.0.0.1 only.
class StatusApi : public ::testing::Test {
 protected:
  StatusApi() {
    settings_.apply_setting_defaults(home_.path());
    // The markup in the first nickname lets the page tests check that it is shown as text; that
    // row is made live and recording.
    table_.add(streamer("阿尔法<b>", "alpha", "7100000000000000001"));
    table_.add(streamer("Beta", "beta", "7100000000000000002"));
    table_.set(0, StreamerField::live_state, kLive);
    table_.set(0, StreamerField::record_state, kRecording);
  }
  // Stops the server before the members it reads are destroyed. Closing the queue makes any run()
  // still waiting return false. The drainer, declared after the queue, is joined before the queue
  // is destroyed.
  ~StatusApi() override {
    server_.reset();
    queue_.close();
  }

  // Starts the server; the outcome of start().
  StatusStart serve(const std::string& host, const std::string& key = {}) {
    // Only the host is set; the tests read the port actually used from server_->port().
    ListenAddress address;
    address.host = host;
    // A new server replaces any earlier one, so a case may call serve more than once.
    server_ = std::make_unique<StatusServer>(StatusSources{table_, monitor_, health_, events_},
                                             commands_);
    const StatusStart started = server_->start(address, key, &start_error_);
    if (started == StatusStart::started) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
      client_->set_read_timeout(10s);
    }
    return started;
  }
  // The Host value a client of this server sends, also used as the browser's URL.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return client_->Get(path, headers);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    return client_->Post(path, headers, body, type);
  }

  TempDir home_;
  RecordingSettings settings_;
  StreamerTable table_;
  NoToasts toasts_;
  // No endpoints and never started, so every reply reports monitoring as false.
  Monitor monitor_{table_, settings_, Endpoints{}, {toasts_, nullptr, "LiveKeep"}};
  HealthLog health_{home_.path()};
  EventStream events_;
  CommandQueue queue_;
  ProgramCommands commands_{
      ProgramCore{{home_.path(), home_ / "download", os::HomeRule::named, "named by --home"},
                  table_,
                  settings_,
                  Endpoints{},
                  &monitor_,
                  [](std::ostream&) { return true; }},
      queue_};
  // Drains the command queue every 5ms until the jthread is asked to stop on destruction, standing
  // in for a program's command thread.
  std::jthread drainer_{[this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      queue_.drain();
      std::this_thread::sleep_for(5ms);
    }
  }};
  std::string start_error_;
  std::unique_ptr<StatusServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StatusApi, LoopbackServesTheStreamersWithoutAKey) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  const auto reply = get("/api/streamers");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(reply->has_header("Access-Control-Allow-Origin"));
  const json body = json::parse(reply->body);
  EXPECT_EQ(body["monitoring"], false);
  EXPECT_EQ(body["cool_down"]["active"], false);
  ASSERT_EQ(body["streamers"].size(), 2u);
  EXPECT_EQ(body["streamers"][0]["number"], 1);
  EXPECT_EQ(body["streamers"][0]["nickname"], "阿尔法<b>");
  // recording carries the display text of kRecording, and recording_now the same state as a flag.
  EXPECT_EQ(body["streamers"][0]["recording"], "录制中");
  EXPECT_EQ(body["streamers"][0]["recording_now"], true);
  EXPECT_EQ(body["streamers"][1]["userid"], "7100000000000000002");
}

TEST_F(StatusApi, AnyOtherAddressNeedsAKey) {
  // Binding beyond loopback without a key refuses to start and names api_key in the error.
  EXPECT_EQ(serve("0.0.0.0"), StatusStart::needs_key);
  EXPECT_NE(start_error_.find("api_key"), std::string::npos) << start_error_;
  EXPECT_EQ(serve("0.0.0.0", "k3y"), StatusStart::started) << start_error_;
}

// Bound to every address with a key, asked over loopback: every API request
// must carry the key, in either header; guessing is cut short per peer.
TEST_F(StatusApi, WithAKeyEveryRequestCarriesItAndGuessesAreLimited) {
  const std::string key = "a-long-random-key-0123456789";
  ASSERT_EQ(serve("0.0.0.0", key), StatusStart::started) << start_error_;
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no key", {}, 401},
      {"bearer", {{"Authorization", "Bearer " + key}}, 200},
      {"x-api-key", {{"X-Api-Key", key}}, 200},
      {"wrong key", {{"X-Api-Key", key + "x"}}, 401},
      {"basic", {{"Authorization", "Basic " + key}}, 401},
  };
  // Basic with the right key is refused: only the Bearer scheme counts in Authorization, and each
  // refusal advertises Bearer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/api/streamers", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
  // Commands and the event stream too.
  EXPECT_EQ(post("/api/streamers/1/stop", "{}")->status, 401);
  // The command POST and the event stream are refused without a key too, and each refusal adds to
  // the peer's failures.
  EXPECT_EQ(get("/api/events")->status, 401);
  // Five failures in all: from now on even the right key waits.
  ASSERT_EQ(get("/api/recordings")->status, 401);
  // After that last 401 the peer is locked, so even the right key gets 429 with a positive
  // Retry-After.
  const auto locked = get("/api/streamers", {{"X-Api-Key", key}});
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_GT(std::stoi(locked->get_header_value("Retry-After")), 0);
}

TEST_F(StatusApi, ARequestForAnotherHostOrFromAnotherSiteIsRefused) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  const std::string port = std::to_string(server_->port());
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"plain", {}, 200},
      {"localhost", {{"Host", "localhost:" + port}}, 200},
      {"rebound name", {{"Host", "attacker.example:" + port}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"same origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"other origin", {{"Origin", "http://attacker.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each header case is tried on the page and on the API, so both must apply the same checks.
    for (const char* path : {"/", "/api/streamers"}) {
      const auto reply = get(path, c.headers);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status) << path;
    }
  }
  // A command from another site never runs, however it is sent.
  const auto posted = post("/api/streamers/1/stop", "{}", {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(posted->status, 403);
  // The row still records: the refused stop changed nothing.
  EXPECT_EQ(table_.get(0, StreamerField::record_state), kRecording);
}

// Commands are POST with a JSON body: a link, an image or a form of another
// page can send neither.
TEST_F(StatusApi, CommandsAreJsonPostsOnly) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  // A GET on a command path is 405 with Allow: POST.
  for (const char* path : {"/api/streamers/1/stop", "/api/streamers/1/remove", "/api/settings"}) {
    SCOPED_TRACE(path);
    const auto reply = get(path);
    EXPECT_EQ(reply->status, 405);
    EXPECT_EQ(reply->get_header_value("Allow"), "POST");
  }
  // 415 is for a body that is not JSON by content type; 400 is for text that is not JSON or a JSON
  // body that is not a valid command.
  EXPECT_EQ(post("/api/streamers/1/stop", "{}", {}, "text/plain")->status, 415);
  EXPECT_EQ(post("/api/streamers/1/stop", "x=1", {}, "application/x-www-form-urlencoded")->status,
            415);
  EXPECT_EQ(post("/api/streamers/1/stop", "not json")->status, 400);
  // An empty links list and a missing links field are both 400.
  EXPECT_EQ(post("/api/streamers", R"({"links":[]})")->status, 400);
  EXPECT_EQ(post("/api/settings", R"({"name":"colour","value":"red"})")->status, 400);
  // colour is no setting, and a relative save-folder fails just as command_request_error refuses
  // it when an absolute folder is required.
  EXPECT_EQ(post("/api/settings", R"({"name":"save-folder","value":"relative"})")->status, 400);
  EXPECT_EQ(post("/api/streamers", "{}")->status, 400);
  EXPECT_EQ(table_.get(0, StreamerField::record_state), kRecording);
}

// A command runs as livekeep-cli's would, on the command thread, and says
// what it said there.
TEST_F(StatusApi, ACommandRunsAndRepliesWithItsOutput) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  // The reply carries the command's out text, the same the command line would print.
  const auto set = post("/api/settings", R"({"name":"split-minutes","value":"30"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(settings_.split_minutes(), 30);
  EXPECT_NE(json::parse(set->body)["out"].get<std::string>().find("split:       30 minutes"),
            std::string::npos);
  // The value may also be a JSON number, not only a string.
  EXPECT_EQ(post("/api/settings", R"({"name":"split-megabytes","value":500})")->status, 200);
  EXPECT_EQ(settings_.split_megabytes(), 500);
  const auto hook =
      post("/api/settings", R"({"name":"webhook-add","value":"https://hooks.example/a"})");
  EXPECT_EQ(hook->status, 200) << hook->body;
  ASSERT_EQ(settings_.webhooks().size(), 1u);
  EXPECT_EQ(settings_.webhooks()[0].url, "https://hooks.example/a");
  // The post-recording command runs programs here: only the machine's own
  // user sets it, never a request from the network.
  const auto command = post("/api/settings", R"({"name":"post-command","value":"rm -rf {file}"})");
  // 403, not 400: the request is well formed, but this setting is refused over HTTP.
  EXPECT_EQ(command->status, 403) << command->body;
  EXPECT_TRUE(settings_.post_command().empty());

  // A row that records cannot be removed; the reply says why.
  const auto removed = post("/api/streamers/1/remove", "{}");
  // A command exit of 1 maps to 409, with the command's exit and err passed through in the body.
  EXPECT_EQ(removed->status, 409);
  const json body = json::parse(removed->body);
  EXPECT_EQ(body["exit"], 1);
  EXPECT_EQ(body["err"], "[错误] 请先停止录制，再移除\n");
  EXPECT_EQ(table_.row_count(), 2);

  const auto gone = post("/api/streamers/2/remove", "{}");
  EXPECT_EQ(gone->status, 200) << gone->body;
  EXPECT_EQ(json::parse(gone->body)["out"], "removed: Beta(beta)\n");
  EXPECT_EQ(table_.row_count(), 1);
  // Streamer 5 does not exist in the one row left, so stop exits 1 and gives 409.
  EXPECT_EQ(post("/api/streamers/5/stop", "{}")->status, 409);
}

TEST_F(StatusApi, TheEventStreamDeliversInOrderAndResumesFromLastEventId) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  // Ids 1 to 3 are published before any stream is opened, so they can only come from what the
  // stream keeps.
  for (int i = 1; i <= 3; ++i)
    events_.publish(event_kind::kStreamerLive,
                    {"710000000000000000" + std::to_string(i), "n", "a"});
  // Reads the stream until `count` events came; their ids in order.
  auto read_events = [&](httplib::Headers headers, const std::string& path, size_t count,
                         const std::function<void()>& after_first = {}) {
    // Returning false from the content callback once count ids have arrived ends the GET. Each
    // event must carry its id as sequence and its event name as kind.
    std::vector<std::uint64_t> ids;
    std::string text;
    client_->Get(path, headers, [&](const char* data, size_t size) {
      text.append(data, size);
      // Matches one whole event: id, event and data lines, then a blank line. text keeps any
      // partial event until more bytes arrive.
      static const std::regex id_line(R"(id: (\d+)\nevent: (\w+)\ndata: (\{.*\})\n\n)");
      std::smatch match;
      while (std::regex_search(text, match, id_line)) {
        ids.push_back(std::stoull(match[1].str()));
        EXPECT_EQ(json::parse(match[3].str())["sequence"], ids.back());
        EXPECT_EQ(match[2].str(), json::parse(match[3].str())["kind"]);
        text = match.suffix();
        // Fires once, after the first event is read, so a publish lands while the stream is open.
        if (ids.size() == 1 && after_first) after_first();
      }
      return ids.size() < count;
    });
    return ids;
  };
  // after=0 replays everything kept, from id 1. Below, Last-Event-ID 2 resumes at 3 and then gets
  // 4, published mid-stream.
  EXPECT_EQ(read_events({}, "/api/events?after=0", 3), (std::vector<std::uint64_t>{1, 2, 3}));
  // Resumed where a dropped connection was; events published meanwhile follow.
  EXPECT_EQ(read_events({{"Last-Event-ID", "2"}}, "/api/events", 2,
                        [&] { events_.publish(event_kind::kAlertLowDisk, {}, "disk"); }),
            (std::vector<std::uint64_t>{3, 4}));
  // Without either, only what comes after the request: nothing kept is
  // sent again.
  std::atomic<bool> read{false};
  // Keeps publishing every 50ms until the read ends, so some event is surely published after the
  // request connects.
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !read) {
      events_.publish(event_kind::kRecordingEnded, {}, "later");
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto fresh = read_events({}, "/api/events", 1);
  read = true;
  ASSERT_EQ(fresh.size(), 1u);
  // An id above 4 shows none of the kept events was sent again.
  EXPECT_GT(fresh[0], 4u);
}

TEST_F(StatusApi, RecordingsListRecentEndsNewestFirst) {
  // Each recording is opened and ended. With r23 expected first, kRecentEnds + 3 is 23, and only
  // the newest kRecentEnds are listed.
  for (int i = 1; i <= StatusServer::kRecentEnds + 3; ++i) {
    RecordingHealth h;
    h.id = "r" + std::to_string(i);
    h.path = "/rec/" + std::to_string(i) + ".flv";
    h.userid = "7100000000000000001";
    h.bytes = static_cast<std::uint64_t>(i) * 1000;
    h.end_state = std::string(kRecordFinished);
    h.reason = "stream_ended";
    ASSERT_TRUE(health_.append("open", h));
    ASSERT_TRUE(health_.append("end", h));
  }
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  const json body = json::parse(get("/api/recordings")->body);
  // Every opened recording also ended, so none is listed as running.
  EXPECT_TRUE(body["running"].empty());
  ASSERT_EQ(body["recent"].size(), static_cast<size_t>(StatusServer::kRecentEnds));
  EXPECT_EQ(body["recent"][0]["id"], "r23");
  // The stored kRecordFinished comes back as its display text.
  EXPECT_EQ(body["recent"][0]["end_state"], "录制完成");
  EXPECT_EQ(body["recent"][0]["reason"], "stream_ended");
}

// The page loads nothing from anywhere and puts no program text in as markup.
TEST_F(StatusApi, ThePageIsSelfContained) {
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  const auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // default-src 'none' makes the browser load nothing the policy does not allow, and DENY forbids
  // framing the page.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  const std::string html = page->body;
  EXPECT_EQ(html, service_internal::status_page_html());
  // The page must hold no URL, source or link attribute, import or innerHTML, yet must name each
  // API path and the key header it calls.
  for (const char* external : {"http://", "https://", "src=", "href=", "@import", "innerHTML"})
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  for (const char* used : {"/api/streamers", "/api/recordings", "/api/events", "X-Api-Key"})
    EXPECT_NE(html.find(used), std::string::npos) << used;
}

// The page as a browser shows it: the rows and the alerts arrive through the
// API and the event stream, and a nickname full of markup stays text.
TEST_F(StatusApi, AHeadlessBrowserShowsTheStreamersAndTheAlerts) {
  const std::string chromium = "/usr/bin/chromium";
  // Skipped unless the browser binary is found at that fixed path.
  if (!os::file_size(chromium))
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ASSERT_EQ(serve("127.0.0.1"), StatusStart::started) << start_error_;
  // Published before the page loads; its text must still appear among the page's alerts.
  events_.publish(event_kind::kAlertPlatformRefusing, {},
                  "the platform refused a query (HTTP 429)");
  TempDir profile;
  // virtual-time-budget lets scripts and fetches run for 8s of virtual time before dump-dom prints
  // the document.
  ChildProcess browser({chromium, "--headless", "--no-sandbox", "--disable-gpu",
                        "--disable-dev-shm-usage", "--no-first-run",
                        "--user-data-dir=" + profile.path(), "--virtual-time-budget=8000",
                        "--dump-dom", "http://" + host() + "/"});
  ASSERT_TRUE(browser.started());
  ASSERT_EQ(browser.wait_exit(120s), 0) << browser.errors();
  const std::string dom = browser.output();
  for (const char* shown : {"not monitoring · 0 recording · 2 streamers", "阿尔法&lt;b&gt;(alpha)",
                            "录制中", "Beta(beta)", "nothing records now",
                            "alert platform refusing: the platform refused a query (HTTP 429)"})
    EXPECT_NE(dom.find(shown), std::string::npos) << shown << "\n" << dom;
  // The escaped form was found and the raw tag was not, so the nickname was inserted as text.
  EXPECT_EQ(dom.find("<b>(alpha)"), std::string::npos);
}

}  // namespace
}  // namespace livekeep::test
