// The hostile-network fault suite: one table of cases, each a server that
// misbehaves in one way, the calls made against it, and what must hold. No
// case may crash, hang past its limit, or pass for a success. Every case
// prints one summary line (name, what held, time taken); run the program
// directly to get the whole table at the end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/recording_settings.h"
#include "http/download.h"
#include "http/http_client.h"
#include "http/http_test_util.h"
#include "http/internal/curl_util.h"
#include "http/tls.h"
#include "http/web_request.h"
#include "monitor/monitor.h"
#include "streamers/state_texts.h"
#include "streamers/streamer_table.h"
#include "platform_api/platform_api.h"
#include "stand_in_platform/stand_in_platform.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawConnection;

// The total limit of every API call in this suite, instead of 60 s.
constexpr auto kLimit = 2s;
// How far past the limit a call may end: thread start-up, sanitizers, a busy
// machine. A guard against hangs, not a speed check.
constexpr auto kSlack = 10s;
// The bound on the process's resident memory while a call runs, and on what
// the call adds to it.
constexpr long long kMemoryBound = 64LL * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks make the whole process's
// peak meaningless here; what a call adds still counts.
constexpr bool kPeakIsBounded = false;
#else
constexpr bool kPeakIsBounded = true;
#endif
constexpr std::uint64_t kGigabyte = 1ULL << 30;

constexpr const char* kSlowUid = "7300000000000000091";
constexpr const char* kQuickUid = "7300000000000000092";
constexpr const char* kLiveUid = "7300000000000000093";
constexpr std::string_view kLiveStatusPath = "/webcast/distribution/check_user_live_status/";

// What the server in a case does.
enum class Behaviour {
  trusted_tls,         // HTTPS with a certificate the extra CA file names
  self_signed_tls,     // HTTPS with a certificate nobody trusts
  expired_tls,         // trusted, but its validity ended yesterday
  wrong_name_tls,      // trusted, but made out to elsewhere.invalid
  trickle_head,        // the status line and headers, one byte a second, forever
  trickle_body,        // headers at once, then one body byte a second, forever
  gigabyte_chunked,    // a 1 GiB chunked body, generated as it is sent
  gigabyte_announced,  // Content-Length: 1 GiB, then the bytes
  redirect_loop,       // every address redirects to itself
  redirect_to_file,    // Location: file:///etc/passwd
  truncated_chunked,   // a chunked body that stops inside a chunk
  not_utf8,            // 200 with bytes that are not UTF-8
  garbage_status,      // a status line of garbage
  reset_mid_header,    // a connection reset half-way through the headers
  stand_in_untrusted,  // the stand-in platform, its certificate not trusted
  stand_in_trusted,    // the stand-in platform, its certificate trusted
  stand_in_localhost,  // the same, addressed as localhost
  trickling_webcast,   // a webcast host trickling the live status of one user
};

enum class Call { client_get, web_request, download, live_status, monitor };

const char* call_name(Call call) {
  switch (call) {
    case Call::client_get:
      return "client GET";
    case Call::web_request:
      return "web_request";
    case Call::download:
      return "download";
    case Call::live_status:
      return "live status";
    case Call::monitor:
      return "monitor";
  }
  return "?";
}

// What must hold for every call of a case.
enum class Holds {
  refused_and_told,   // fails; the handler hears the host and a reason holding `detail`
  accepted,           // succeeds with the body `detail`
  fails,              // fails: no status, no body, no finished download
  ends_within_limit,  // fails, within the total limit
  memory_bounded,     // fails, and resident memory grows by less than 64 MiB
  text_replaced,      // succeeds; the bytes that are not UTF-8 read as "?"
  moves_on,           // the monitor visits the next row once the limit ends the first
};

struct FaultCase {
  std::string name;
  Behaviour behaviour;
  std::vector<Call> calls;
  Holds holds;
  std::string detail;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
  return out << c.name;
}

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {"self_signed_without_extra_ca",
       Behaviour::self_signed_tls,
       {Call::client_get, Call::web_request, Call::download},
       Holds::refused_and_told,
       "self-signed certificate"},
      {"self_signed_with_extra_ca",
       Behaviour::trusted_tls,
       {Call::client_get, Call::web_request, Call::download},
       Holds::accepted,
       "secure"},
      {"expired_certificate",
       Behaviour::expired_tls,
       {Call::client_get, Call::web_request, Call::download},
       Holds::refused_and_told,
       "certificate has expired"},
      {"wrong_host_name",
       Behaviour::wrong_name_tls,
       {Call::client_get, Call::web_request, Call::download},
       Holds::refused_and_told,
       "target host name"},
      {"one_byte_a_second_in_the_head",
       Behaviour::trickle_head,
       {Call::client_get, Call::web_request},
       Holds::ends_within_limit,
       ""},
      {"one_byte_a_second_in_the_body",
       Behaviour::trickle_body,
       {Call::client_get, Call::web_request},
       Holds::ends_within_limit,
       ""},
      {"gigabyte_body_chunked",
       Behaviour::gigabyte_chunked,
       {Call::client_get, Call::web_request},
       Holds::memory_bounded,
       ""},
      {"gigabyte_body_announced",
       Behaviour::gigabyte_announced,
       {Call::client_get, Call::web_request},
       Holds::memory_bounded,
       ""},
      {"redirect_loop",
       Behaviour::redirect_loop,
       {Call::client_get, Call::web_request, Call::download},
       Holds::fails,
       ""},
      {"location_file_etc_passwd",
       Behaviour::redirect_to_file,
       {Call::client_get, Call::web_request, Call::download},
       Holds::fails,
       ""},
      {"truncated_chunked_body",
       Behaviour::truncated_chunked,
       {Call::client_get, Call::web_request, Call::download},
       Holds::fails,
       ""},
      {"reply_not_utf8",
       Behaviour::not_utf8,
       {Call::client_get, Call::web_request},
       Holds::text_replaced,
       ""},
      {"garbage_status_line",
       Behaviour::garbage_status,
       {Call::client_get, Call::web_request, Call::download},
       Holds::fails,
       ""},
      {"reset_mid_header",
       Behaviour::reset_mid_header,
       {Call::client_get, Call::web_request, Call::download},
       Holds::fails,
       ""},
      {"stand_in_without_its_certificate",
       Behaviour::stand_in_untrusted,
       {Call::live_status, Call::client_get, Call::web_request},
       Holds::refused_and_told,
       "self-signed certificate"},
      {"stand_in_with_its_certificate",
       Behaviour::stand_in_trusted,
       {Call::live_status, Call::client_get, Call::web_request},
       Holds::accepted,
       ""},
      {"stand_in_as_localhost",
       Behaviour::stand_in_localhost,
       {Call::live_status, Call::client_get, Call::web_request},
       Holds::accepted,
       ""},
      {"platform_client_trickling_webcast_host",
       Behaviour::trickling_webcast,
       {Call::live_status},
       Holds::ends_within_limit,
       ""},
      {"monitor_trickling_webcast_host",
       Behaviour::trickling_webcast,
       {Call::monitor},
       Holds::moves_on,
       ""},
  };
  return cases;
}

// --- memory ------------------------------------------------------------------------

long long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

// Sets the peak to the present, so the next peak belongs to what runs next.
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// --- servers -----------------------------------------------------------------------

// The server of one case: loopback only, stopped when it goes.
class FaultServer {
 public:
  FaultServer(Behaviour behaviour, const test::TempDir& dir) : behaviour_(behaviour) {
    switch (behaviour) {
      case Behaviour::trusted_tls:
      case Behaviour::self_signed_tls:
      case Behaviour::expired_tls:
      case Behaviour::wrong_name_tls:
        start_tls(dir);
        break;
      case Behaviour::stand_in_untrusted:
      case Behaviour::stand_in_trusted:
      case Behaviour::stand_in_localhost:
        start_stand_in();
        break;
      case Behaviour::trickling_webcast:
        start_trickling_webcast(dir);
        break;
      default:
        raw_ = std::make_unique<test::RawSocketServer>([this](RawConnection& c) { serve(c); });
        ok_ = raw_->ok();
        break;
    }
  }
  ~FaultServer() {
    stopping_ = true;
    if (raw_) raw_->stop();
    if (tls_) tls_->stop();
    stand_in_.stop();
  }

  bool ok() const { return ok_; }
  // The address a case's client, request and download calls ask for.
  std::string url() const {
    if (raw_) return raw_->url("/fault");
    if (tls_) return tls_->url("/");
    // The live room's info, which the stand-in answers with 200.
    return "https://" + endpoints().webcast_api +
           "/webcast/room/reflow/info/?type_id=0&live_id=1&room_id=7400000000000000093"
           "&sec_user_id=&app_id=1128";
  }
  // The user whose live status the platform client asks for.
  std::string status_uid() const { return tls_ ? kSlowUid : kLiveUid; }
  // The host a certificate failure is told for.
  std::string host() const {
    if (tls_) return "127.0.0.1:" + std::to_string(tls_->port());
    return stand_in_.host(stand_in::Role::kWebcastApi);
  }
  // Only the webcast host: the one the live status and room info go to.
  Endpoints endpoints() const {
    Endpoints e;
    if (tls_) {
      e.webcast_api = host();
    } else if (behaviour_ == Behaviour::stand_in_localhost) {
      e.webcast_api = "localhost:" + std::to_string(stand_in_.port(stand_in::Role::kWebcastApi));
    } else {
      e.webcast_api = stand_in_.host(stand_in::Role::kWebcastApi);
    }
    return e;
  }
  // The PEM text a case trusts; empty for none.
  std::string trusted_pem() const { return trusted_pem_; }
  int requests() const { return requests_.load(); }
  // When each live-status request arrived, by user id.
  std::vector<std::pair<std::string, Clock::time_point>> live_status_requests() const {
    std::lock_guard lock(mutex_);
    return live_status_requests_;
  }

 private:
  void start_tls(const test::TempDir& dir) {
    test::CertificateOptions options;
    options.stem = "server";
    options.common_name = "fault suite authority";
    options.expired = behaviour_ == Behaviour::expired_tls;
    if (behaviour_ == Behaviour::wrong_name_tls) {
      options.common_name = "elsewhere.invalid";
      options.alt_names = "DNS:elsewhere.invalid";
    }
    const test::TlsFiles tls = test::make_certificate(dir.path(), options);
    if (tls.certificate.empty()) return;
    if (behaviour_ != Behaviour::self_signed_tls) trusted_pem_ = test::file_text(tls.certificate);
    tls_ = std::make_unique<test::HttpTestServer>(tls);
    tls_->routes().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("secure", "text/plain");
    });
    ok_ = tls_->start();
  }

  void start_stand_in() {
    stand_in::Scenario scenario;
    scenario.streamers.push_back(stand_in::make_streamer(
        // uid, sec_uid, nickname, account, short_id, live, room_id
        {kLiveUid, "sec-fault", "fault", "fault", "", true, "7400000000000000093"},
        stand_in::StreamSource{}, {"FULL_HD1"}));
    ok_ = stand_in_.start(scenario);
    if (behaviour_ != Behaviour::stand_in_untrusted) trusted_pem_ = stand_in_.certificate_pem();
  }

  void start_trickling_webcast(const test::TempDir& dir) {
    test::CertificateOptions options;
    options.stem = "webcast";
    options.common_name = "fault webcast authority";
    const test::TlsFiles tls = test::make_certificate(dir.path(), options);
    if (tls.certificate.empty()) return;
    trusted_pem_ = test::file_text(tls.certificate);
    tls_ = std::make_unique<test::HttpTestServer>(tls);
    tls_->routes().Post(
        std::string(kLiveStatusPath),
        [this](const httplib::Request& req, httplib::Response& res) { live_status(req, res); });
    // The room-info fetch that follows a failed status query: a quick "no".
    tls_->routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status_code":10011})", "application/json");
    });
    ok_ = tls_->start();
  }

  void live_status(const httplib::Request& req, httplib::Response& res) {
    const size_t at = req.body.find("user_ids=");
    const std::string uid = at == std::string::npos
                                ? std::string()
                                : req.body.substr(at + 9, req.body.find('&', at) - at - 9);
    {
      std::lock_guard lock(mutex_);
      live_status_requests_.emplace_back(uid, Clock::now());
    }
    if (uid != kSlowUid) {
      res.set_content(R"({"status_code":0,"data":[{"user_live":[{"live_status":0}]}]})",
                      "application/json");
      return;
    }
    res.set_chunked_content_provider("application/json",
                                     [this](size_t offset, httplib::DataSink& sink) {
                                       for (int i = 0; i < 20 && !stopping_; ++i)
                                         std::this_thread::sleep_for(50ms);
                                       if (stopping_) return false;
                                       const char byte = offset == 0 ? '{' : ' ';
                                       return sink.write(&byte, 1);
                                     });
  }

  void serve(RawConnection& c) {
    if (c.read_request().empty()) return;
    ++requests_;
    switch (behaviour_) {
      case Behaviour::trickle_head:
        return test::trickle(c, "HTTP/1.1 200 OK\r\nX-Slow: ", 'a', 1s);
      case Behaviour::trickle_body:
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
        return test::trickle(c, "{", ' ', 1s);
      case Behaviour::gigabyte_chunked:
      case Behaviour::gigabyte_announced:
        // 1 GiB, made as it is sent; never held whole.
        return test::send_pattern_reply(c, kGigabyte, behaviour_ == Behaviour::gigabyte_chunked);
      case Behaviour::redirect_loop:
        c.send(test::http_reply(302, "again", "Location: /fault\r\n"));
        break;
      case Behaviour::redirect_to_file:
        c.send(test::http_reply(302, "", "Location: file:///etc/passwd\r\n"));
        break;
      case Behaviour::truncated_chunked:
        // A whole JSON object in the first chunk, then a chunk cut short.
        c.send(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "11\r\n{\"status_code\":0}\r\n40\r\n{\"more\":");
        c.close();
        return;
      case Behaviour::not_utf8:
        c.send(test::http_reply(200, "ok \xFF\xFE \xC3\x28 \xE4\xB8 end",
                                "Content-Type: text/plain; charset=utf-8\r\n"));
        break;
      case Behaviour::garbage_status:
        c.send("\x01\x02GARBAGE \xFF NOT A STATUS\r\nX-What: ever\r\n\r\nbody");
        break;
      case Behaviour::reset_mid_header:
        c.send("HTTP/1.1 200 OK\r\nContent-Type: appli");
        std::this_thread::sleep_for(200ms);  // let the client read the first half
        c.reset();
        return;
      default:
        return;
    }
    c.peer_closed(2000ms);
  }

  Behaviour behaviour_;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::string trusted_pem_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> live_status_requests_;
  stand_in::StandInPlatform stand_in_;
  std::unique_ptr<test::HttpTestServer> tls_;
  std::unique_ptr<test::RawSocketServer> raw_;
};

// --- calls -------------------------------------------------------------------------

struct CallOutcome {
  bool ok = false;   // the call reported success
  int status = 0;    // HTTP status the call kept
  std::string text;  // body: GBK text from the client, bytes otherwise
  std::size_t body_bytes = 0;
  DownloadResult download = DownloadResult::other_failure;
  std::string download_file;  // what a download left behind
  std::chrono::duration<double> took{};
  long long memory_growth = -1;  // bytes, when measured
  long long memory_peak = -1;    // the process's peak during the call, bytes
  int requests = 0;              // requests the server saw during the call
  std::string detail;            // what the call learned (monitor)
};

class CaseRecorder : public Toasts {
 public:
  void show_toast(std::string_view, std::string_view) override {}
};

// The monitor with a slow row and a quick row: returns when the quick row's
// live status was asked for, or after a bound.
CallOutcome run_monitor(const FaultServer& server, const test::TempDir& home) {
  CallOutcome outcome;
  StreamerTable table;
  table.add({"slow", "slow", kSlowUid, "", "sec-slow"});
  table.add({"quick", "quick", kQuickUid, "", "sec-quick"});
  RecordingSettings settings;
  settings.apply_setting_defaults(home.path());
  CaseRecorder toasts;
  MonitorTiming timing;
  timing.row_delay = 10ms;
  timing.pass_delay = 50ms;
  Monitor monitor(table, settings, server.endpoints(), MonitorFrontEnd{toasts, nullptr, "t"},
                  timing);
  monitor.toggle_monitor();
  std::optional<Clock::time_point> slow_at;
  std::optional<Clock::time_point> quick_at;
  const auto deadline = Clock::now() + kLimit + kSlack;
  while (Clock::now() < deadline && !quick_at) {
    for (const auto& [uid, at] : server.live_status_requests()) {
      if (uid == kSlowUid && !slow_at) slow_at = at;
      if (uid == kQuickUid && !quick_at) quick_at = at;
    }
    std::this_thread::sleep_for(20ms);
  }
  monitor.toggle_monitor();
  outcome.ok = slow_at && quick_at && *quick_at > *slow_at;
  if (outcome.ok) outcome.took = *quick_at - *slow_at;
  outcome.text = table.get(0, StreamerField::live_state);
  outcome.detail = outcome.ok ? "the quick row was asked for after the slow one"
                              : "the quick row was never asked for";
  return outcome;
}

CallOutcome make_call(Call call, FaultServer& server, const test::TempDir& dir) {
  CallOutcome outcome;
  const int requests_before = server.requests();
  const bool measure = reset_peak_memory();
  const long long rss_before = status_kib("VmRSS");
  const auto start = Clock::now();
  switch (call) {
    case Call::client_get: {
      HttpClient client;
      if (client.open("GET", server.url())) {
        client.set_user_agent(pick_user_agent());
        outcome.ok = client.send();
      }
      outcome.status = client.status_code();
      outcome.text = client.response_text();
      outcome.body_bytes = client.response_bytes().size();
      break;
    }
    case Call::web_request: {
      WebRequest request;
      request.url = server.url();
      const WebResponse response = web_request(request);
      outcome.ok = response.status > 0;
      outcome.status = response.status;
      outcome.text = response.body;
      outcome.body_bytes = response.body.size();
      break;
    }
    case Call::download: {
      const std::string file = dir.file("download.flv");
      std::remove(file.c_str());
      outcome.download = download_to_file(server.url(), file, [] { return DownloadStep::proceed; });
      outcome.ok = outcome.download == DownloadResult::finished;
      outcome.download_file = test::file_text(file);
      outcome.text = outcome.download_file;
      break;
    }
    case Call::live_status: {
      RecordingSettings settings;
      PlatformApi api(server.endpoints(), settings);
      const LiveStatus status = api.query_live_status(server.status_uid());
      outcome.ok = status.live;
      outcome.text = status.room_id;
      break;
    }
    case Call::monitor:
      outcome = run_monitor(server, dir);
      outcome.requests = server.requests() - requests_before;
      return outcome;
  }
  outcome.took = Clock::now() - start;
  if (measure && rss_before > 0) {
    const long long peak = status_kib("VmHWM");
    outcome.memory_growth = (peak - rss_before) * 1024;
    outcome.memory_peak = peak * 1024;
  }
  outcome.requests = server.requests() - requests_before;
  return outcome;
}

// --- the suite ---------------------------------------------------------------------

std::mutex g_summary_mutex;
std::vector<std::string> g_summary;

// Prints the whole table once every case has run in this process.
class SummaryPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(g_summary_mutex);
    if (g_summary.empty()) return;
    std::cout << "\nfault suite: " << g_summary.size() << " cases\n";
    for (const std::string& line : g_summary) std::cout << "  " << line << "\n";
  }
};
const auto* const g_printer = ::testing::AddGlobalTestEnvironment(new SummaryPrinter);

std::string seconds_text(std::chrono::duration<double> d) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << d.count() << " s";
  return out.str();
}

std::string download_name(DownloadResult result) {
  switch (result) {
    case DownloadResult::finished:
      return "finished";
    case DownloadResult::aborted:
      return "aborted";
    case DownloadResult::out_of_memory:
      return "out_of_memory";
    case DownloadResult::transfer_failure:
      return "transfer_failure";
    case DownloadResult::other_failure:
      return "other_failure";
    case DownloadResult::sink_failed:
      return "sink_failed";
  }
  return "?";
}

class FaultSuite : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    http_internal::set_default_total_limit_for_testing(
        std::chrono::duration_cast<std::chrono::milliseconds>(kLimit).count());
  }
  void TearDown() override {
    http_internal::set_default_total_limit_for_testing(0);
    set_extra_ca_file("");
  }

  test::TempDir dir_;
};

TEST_P(FaultSuite, HoldsWhatTheCaseSays) {
  const FaultCase& c = GetParam();
  FaultServer server(c.behaviour, dir_);
  ASSERT_TRUE(server.ok()) << "the server of " << c.name << " did not start";
  const std::string pem = server.trusted_pem();
  if (!pem.empty()) {
    std::ofstream(dir_.file("trusted.pem"), std::ios::binary) << pem;
    set_extra_ca_file(dir_.file("trusted.pem"));
  } else {
    set_extra_ca_file("");
  }

  std::ostringstream held;
  std::chrono::duration<double> total{};
  for (Call call : c.calls) {
    SCOPED_TRACE(call_name(call));
    test::CertificateFailureLog told;
    const CallOutcome out = make_call(call, server, dir_);
    total += out.took;
    held << (held.tellp() > 0 ? "; " : "") << call_name(call) << ": ";

    // Never a success unless the case is one, and never past the limit.
    const bool should_succeed = c.holds == Holds::accepted || c.holds == Holds::text_replaced;
    if (c.holds != Holds::moves_on) {
      EXPECT_EQ(out.ok, should_succeed);
      EXPECT_LT(out.took, kLimit + kSlack);
    }
    if (!should_succeed && call != Call::monitor && call != Call::live_status) {
      EXPECT_EQ(out.status, 0) << "a failed call keeps no status";
      EXPECT_EQ(out.body_bytes, 0u) << "a failed call keeps no body";
      EXPECT_EQ(out.text.find("root:"), std::string::npos);
      if (call == Call::download) {
        EXPECT_NE(out.download, DownloadResult::finished);
        EXPECT_EQ(out.download_file.find("root:"), std::string::npos);
      }
    }
    const auto failures = told.failures();

    switch (c.holds) {
      case Holds::refused_and_told: {
        if (call == Call::download) {
          EXPECT_EQ(out.download, DownloadResult::other_failure);
        }
        ASSERT_FALSE(failures.empty()) << "the handler was not told";
        EXPECT_EQ(failures.back().host, server.host());
        EXPECT_NE(failures.back().reason.find(c.detail), std::string::npos)
            << failures.back().reason;
        held << "refused, told " << failures.back().host << " \"" << failures.back().reason << "\"";
        break;
      }
      case Holds::accepted: {
        EXPECT_TRUE(failures.empty());
        if (call == Call::live_status) {
          EXPECT_EQ(out.text, "7400000000000000093") << "the room id";
        } else if (!c.detail.empty()) {
          EXPECT_EQ(out.text, c.detail);
        } else {
          EXPECT_EQ(out.status, 200);
        }
        held << "accepted";
        break;
      }
      case Holds::fails: {
        EXPECT_TRUE(failures.empty());
        if (c.behaviour == Behaviour::redirect_loop) {
          // The first request and at most ten redirects.
          EXPECT_GE(out.requests, 2);
          EXPECT_LE(out.requests, 11);
          held << "failed after " << out.requests << " requests";
        } else {
          held << "failed";
        }
        if (call == Call::download) held << " (" << download_name(out.download) << ")";
        break;
      }
      case Holds::ends_within_limit:
        // The limit ended it, not an early error.
        EXPECT_GE(out.took, kLimit - 100ms);
        held << "failed after " << seconds_text(out.took);
        break;
      case Holds::memory_bounded: {
        ASSERT_GE(out.memory_growth, 0) << "resident memory could not be read";
        EXPECT_LT(out.memory_growth, kMemoryBound);
        if (kPeakIsBounded) {
          EXPECT_LT(out.memory_peak, kMemoryBound);
        }
        held << "failed, resident memory +" << out.memory_growth / (1024 * 1024) << " MiB, peak "
             << out.memory_peak / (1024 * 1024) << " MiB";
        break;
      }
      case Holds::text_replaced: {
        if (call == Call::client_get) {
          EXPECT_TRUE(out.text.starts_with("ok ")) << out.text;
          EXPECT_TRUE(out.text.ends_with(" end")) << out.text;
          EXPECT_NE(out.text.find('?'), std::string::npos) << out.text;
          EXPECT_EQ(gbk_to_utf8(out.text).find('\xFF'), std::string::npos);
          held << "succeeded, text \"" << out.text << "\"";
        } else {
          EXPECT_EQ(out.text, "ok \xFF\xFE \xC3\x28 \xE4\xB8 end") << "bytes pass unchanged";
          held << "succeeded, bytes unchanged";
        }
        break;
      }
      case Holds::moves_on: {
        EXPECT_TRUE(out.ok) << out.detail;
        EXPECT_LT(out.took, kLimit + kSlack);
        // No answer is not "not live": the row keeps what it last showed.
        EXPECT_EQ(out.text, kNotYetMonitored) << "the slow row keeps its state";
        held << "moved on after " << seconds_text(out.took) << ", slow row \""
             << gbk_to_utf8(out.text) << "\"";
        break;
      }
    }
  }
  std::ostringstream line;
  line << std::left << std::setw(40) << c.name << " | " << held.str() << " | "
       << seconds_text(total);
  std::cout << "[fault] " << line.str() << std::endl;
  std::lock_guard lock(g_summary_mutex);
  g_summary.push_back(line.str());
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultSuite, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace livekeep
