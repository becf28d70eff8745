/*
 * Serves the status API and page over HTTP with httplib, on a thread of its own, from the streamer
 * table, monitor, health log and event stream it is given. Every request first passes admit as a
 * pre-routing handler, which checks Host, Origin and Sec-Fetch-Site and then the API key; only
 * then do the GET routes build JSON or an event stream, and the POST routes turn a JSON body into
 * a CommandRequest run through ProgramCommands. start validates the key rule, calls configure,
 * binds, and waits for the listen loop before returning. stop signals the shared stop source
 * first, so open event streams end, then stops the server and joins its thread.
 */
#include "service/status_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "os/os.h"
#include "service/internal/request_guard.h"
#include "service/internal/status_page.h"
#include "streamers/state_texts.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace guard = service_internal;

// Larger bodies are refused by httplib before any handler sees them (set in configure).
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Requests served at once: the event streams plus as many others.
constexpr int kServerThreads = 2 * StatusServer::kMaxEventStreams;
// An idle event stream says so this often, so a dead peer is noticed.
constexpr auto kHeartbeat = 15s;

// Table and recording texts are GBK; JSON needs UTF-8.
std::string utf8(std::string_view gbk) {
  return gbk_to_utf8(gbk);
}

// Compact output; bytes that are still not valid UTF-8 are replaced instead of making dump throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body) + "\n", "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  send_json(res, status, json{{"error", why}});
}

// The headers every reply carries: nothing may be cached, framed or sniffed,
// and no other site is ever allowed to read it (no CORS headers at all).
void add_safety_headers(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

// At most 19 digits, so the value always fits in 64 bits (the largest, 9999999999999999999, is
// below 2^64); an empty text, a sign, a space or a 20th digit gives nothing.
std::optional<std::uint64_t> sequence_number(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool is_ipv4(std::string_view text) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool is_ipv6(std::string_view text) {
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Rows are numbered from 1, as the streamers listing numbers them, and the userid is looked up in
// the table by the summary's row.
json running_json(const RecordingJob::Summary& r, const StreamerTable& table) {
  json parts = json::array();
  for (const RecordingJob::Part& p : r.parts)
    parts.push_back({{"path", utf8(p.path)}, {"bytes", p.bytes}, {"media_ms", p.media_ms}});
  return {{"number", r.row + 1},        {"nickname", utf8(r.nickname)},
          {"account", utf8(r.account)}, {"userid", utf8(table.get(r.row, StreamerField::userid))},
          {"path", utf8(r.path)},       {"bytes", r.bytes},
          {"media_ms", r.media_ms},     {"behind", r.behind},
          {"reconnects", r.reconnects}, {"parts", parts}};
}

// media_ms is derived from media_seconds(), truncated: 12.3456 s gives 12345; gaps is sent as a
// count, not the list.
json ended_json(const RecordingHealth& h) {
  return {{"id", h.id},
          {"path", utf8(h.path)},
          {"nickname", utf8(h.nickname)},
          {"account", utf8(h.account)},
          {"userid", h.userid},
          {"started_ms", h.started_unix_ms},
          {"ended_ms", h.ended_unix_ms},
          {"bytes", h.bytes},
          {"media_ms", static_cast<std::int64_t>(h.media_seconds() * 1000)},
          {"end_state", utf8(h.end_state)},
          {"reason", h.reason},
          {"gaps", h.gaps.size()},
          {"reconnects", h.reconnects},
          {"bytes_cut", h.bytes_cut},
          {"part", h.part}};
}

// One server-sent event: the sequence becomes the id a browser sends back as Last-Event-ID, and
// the blank line ends the block.
std::string sse_block(const Event& event) {
  return "id: " + std::to_string(event.sequence) + "\nevent: " + event.kind +
         "\ndata: " + event.to_json() + "\n\n";
}

}  // namespace

bool ListenAddress::loopback() const {
  if (is_ipv6(host)) {
    in6_addr address{};
    inet_pton(AF_INET6, host.c_str(), &address);
    return IN6_IS_ADDR_LOOPBACK(&address);
  }
  return host.starts_with("127.");
}

bool ListenAddress::any() const {
  return host == "0.0.0.0" || host == "::";
}

// Brackets keep an IPv6 host apart from the port, e.g. ::1 and 8080 give "[::1]:8080".
std::string ListenAddress::text() const {
  return (is_ipv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // The last colon splits host from port, so the colons inside "[::1]:8080" stay in the host; an
  // unbracketed "::1:8080" gives host "::1", which is not IPv4 and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("--listen needs ADDRESS:PORT, e.g. 127.0.0.1:8080");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!is_ipv6(host)) return fail("not an IPv6 address: " + host);
  } else if (host == "localhost") {
    // localhost is mapped to the IPv4 loopback only, not to ::1.
    host = "127.0.0.1";
  } else if (!is_ipv4(host)) {
    return fail("--listen takes an IP address (or localhost), not " + host);
  }
  ListenAddress address;
  address.host = host;
  // Five digits at most keeps the sum small; "99999" passes this but fails the 65535 check below,
  // and "0" is accepted as any free port.
  if (port_text.empty() || port_text.size() > 5)
    return fail("not a port: " + std::string(port_text));
  for (char c : port_text) {
    if (c < '0' || c > '9') return fail("not a port: " + std::string(port_text));
    address.port = address.port * 10 + (c - '0');
  }
  if (address.port > 65535) return fail("not a port: " + std::string(port_text));
  return address;
}

// port is the port actually bound, which differs from address.port when that is 0; the Host check
// compares against it.
struct StatusServer::Impl {
  Impl(StatusSources s, ProgramCommands& c) : sources(s), commands(c) {}

  StatusSources sources;
  ProgramCommands& commands;
  ListenAddress address;
  int port = 0;
  std::string api_key;
  guard::FailedAttempts attempts;
  httplib::Server server;
  std::jthread thread;
  std::stop_source stopping;
  // Counts event streams open at once, capped at kMaxEventStreams.
  std::atomic<int> event_streams{0};

  // Recent ends, read again only when recordings.jsonl has changed.
  std::mutex recent_mutex;
  // Size of the health log when recent was last built; a different size triggers a re-read.
  std::optional<std::uint64_t> recent_file_size;
  json recent = json::array();

  void configure();
  bool admit(const httplib::Request& req, httplib::Response& res);
  bool key_accepted(const httplib::Request& req, httplib::Response& res);

  json streamers_json() const;
  json recordings_json();
  void serve_events(const httplib::Request& req, httplib::Response& res);
  void run_command(CommandRequest request, httplib::Response& res);
  void post_command(const httplib::Request& req, httplib::Response& res);
};

// Who may ask at all: checked before any route, for every method.
bool StatusServer::Impl::admit(const httplib::Request& req, httplib::Response& res) {
  add_safety_headers(res);
  const std::string host = req.get_header_value("Host");
  // A Host naming some other name than the listening address is refused even when it resolves
  // here.
  if (!guard::host_is_listening_address(host, address, port)) {
    refuse(res, 403, "the Host header must name the address this program listens on");
    return false;
  }
  if (!guard::origin_is_same_site(req.get_header_value("Origin"), host) ||
      guard::fetch_site_is_foreign(req.get_header_value("Sec-Fetch-Site"))) {
    refuse(res, 403, "requests from other sites are refused");
    return false;
  }
  // The page holds nothing but itself; it asks for the key when the API does.
  if (req.path == "/") return true;
  return key_accepted(req, res);
}

bool StatusServer::Impl::key_accepted(const httplib::Request& req, httplib::Response& res) {
  // With no key configured, every request that passed the site checks is accepted.
  if (api_key.empty()) return true;
  const auto now = guard::FailedAttempts::Clock::now();
  // A peer locked out by earlier failures is refused before its key is even looked at, and the
  // lock's remaining count is sent as Retry-After.
  if (const auto locked = attempts.locked_for(req.remote_addr, now); locked.count() > 0) {
    res.set_header("Retry-After", std::to_string(locked.count()));
    refuse(res, 429, "too many failed attempts; try again later");
    return false;
  }
  const std::string given =
      guard::key_of(req.get_header_value("Authorization"), req.get_header_value("X-Api-Key"));
  if (guard::api_key_matches(given, api_key)) {
    // A match clears the peer's failure record; a mismatch below adds to it.
    attempts.succeeded(req.remote_addr);
    return true;
  }
  attempts.failed(req.remote_addr, now);
  res.set_header("WWW-Authenticate", "Bearer");
  refuse(res, 401, given.empty() ? "an API key is needed" : "wrong API key");
  return false;
}

json StatusServer::Impl::streamers_json() const {
  const Monitor& monitor = sources.monitor;
  // Taken once, so the rows and the recording count describe the same moment.
  const std::vector<RecordingJob::Summary> running = monitor.running_recording_summaries();
  json rows = json::array();
  const int count = sources.table.row_count();
  for (int i = 0; i < count; ++i) {
    const Streamer row = sources.table.row(i);
    // Rows with neither userid nor nickname are left out, but numbers stay i + 1, so the numbers
    // still match the table positions and the row commands.
    if (row[StreamerField::userid].empty() && row[StreamerField::nickname].empty()) continue;
    json item = {{"number", i + 1},
                 {"nickname", utf8(row[StreamerField::nickname])},
                 {"account", utf8(row[StreamerField::account])},
                 {"userid", utf8(row[StreamerField::userid])},
                 {"live", utf8(row[StreamerField::live_state])},
                 {"live_now", row[StreamerField::live_state] == kLive},
                 {"started", utf8(row[StreamerField::live_start_text])},
                 {"viewers", utf8(row[StreamerField::viewer_text])},
                 {"recording", utf8(row[StreamerField::record_state])},
                 {"recording_now", row[StreamerField::record_state] == kRecording},
                 {"size", utf8(row[StreamerField::recorded_size])},
                 {"bytes", nullptr},
                 {"media_ms", nullptr},
                 {"behind", false}};
    for (const RecordingJob::Summary& r : running) {
      if (r.row != i) continue;
      item["bytes"] = r.bytes;
      item["media_ms"] = r.media_ms;
      item["behind"] = r.behind;
    }
    rows.push_back(std::move(item));
  }
  const CoolDown cool = monitor.cool_down();
  return {{"monitoring", monitor.is_monitoring()},
          {"recording", running.size()},
          {"cool_down",
           {{"active", cool.active},
            {"left_ms", cool.left.count()},
            {"http_status", cool.http_status},
            {"round", cool.round}}},
          {"streamers", rows}};
}

json StatusServer::Impl::recordings_json() {
  json running = json::array();
  for (const RecordingJob::Summary& r : sources.monitor.running_recording_summaries())
    running.push_back(running_json(r, sources.table));
  // The cache is shared by concurrent requests; the lock covers the size check, the re-read and
  // the copy returned.
  std::lock_guard lock(recent_mutex);
  const auto size = os::file_size(sources.health.path());
  if (size != recent_file_size) {
    recent_file_size = size;
    std::vector<HealthEvent> events = sources.health.read_events();
    recent = json::array();
    // Newest first: events are walked from the end, "open" events are skipped, and the list stops
    // at kRecentEnds entries.
    for (auto it = events.rbegin(); it != events.rend() && recent.size() < kRecentEnds; ++it)
      if (it->event != "open") recent.push_back(ended_json(it->health));
  }
  return {{"running", running}, {"recent", recent}};
}

void StatusServer::Impl::serve_events(const httplib::Request& req, httplib::Response& res) {
  // By default only events newer than now are sent; a Last-Event-ID header wins over an ?after=
  // parameter, and a value that is not a plain number is ignored.
  std::uint64_t after = sources.events.last_sequence();
  // A browser that lost the stream says where it was; a page that starts
  // asks for what is still kept.
  if (const auto last = sequence_number(req.get_header_value("Last-Event-ID"))) {
    after = *last;
  } else if (const auto asked = sequence_number(req.get_param_value("after"))) {
    after = *asked;
  }
  // Incremented before checking so two requests cannot both take the last slot; the refused one
  // gives its increment back.
  if (event_streams.fetch_add(1) >= StatusServer::kMaxEventStreams) {
    --event_streams;
    refuse(res, 503, "too many event streams");
    return;
  }
  // Held by the stream's provider; the count drops when the stream is gone.
  auto slot = std::shared_ptr<void>(nullptr, [this](void*) { --event_streams; });
  auto last_write =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto next = std::make_shared<std::uint64_t>(after);
  res.set_chunked_content_provider(
      "text/event-stream", [this, slot, last_write, next](size_t offset, httplib::DataSink& sink) {
        const std::stop_token stop = stopping.get_token();
        if (stop.stop_requested()) return false;
        // The first write tells the browser to reconnect after 3000 ms; 13 is the length of that
        // text.
        if (offset == 0 && !sink.write("retry: 3000\n\n", 13)) return false;
        // Waits at most a second, so a stop request or a quiet period is seen within about a
        // second.
        const std::vector<Event> events = sources.events.wait_after(*next, 1s, stop);
        if (stop.stop_requested()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (events.empty()) {
          // Returning true without writing keeps the stream open; only after kHeartbeat of silence
          // is a comment line written.
          if (now - *last_write < kHeartbeat) return true;
          *last_write = now;
          // A failed write, as when the peer is gone, returns false and ends the stream.
          return sink.write(": keep-alive\n\n", 14);
        }
        std::string text;
        for (const Event& e : events) text += sse_block(e);
        *next = events.back().sequence;
        *last_write = now;
        return sink.write(text.data(), text.size());
      });
}

void StatusServer::Impl::run_command(CommandRequest request, httplib::Response& res) {
  const std::stop_token stop = stopping.get_token();
  // The command can poll the server's stop token and give up when the server stops.
  const CommandReply reply = commands.run(request, [stop] { return stop.stop_requested(); });
  // Exit code 0 maps to 200, 2 to 400, and any other, such as 1, to 409.
  const int status = reply.exit_code == 0 ? 200 : reply.exit_code == 2 ? 400 : 409;
  send_json(res, status, json{{"exit", reply.exit_code}, {"out", reply.out}, {"err", reply.err}});
}

void StatusServer::Impl::post_command(const httplib::Request& req, httplib::Response& res) {
  if (!guard::is_json_content_type(req.get_header_value("Content-Type"))) {
    refuse(res, 415, "commands take a JSON body (Content-Type: application/json)");
    return;
  }
  // Parsing without exceptions: malformed JSON gives a discarded value, which is not an object and
  // is refused below.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    refuse(res, 400, "the body must be a JSON object");
    return;
  }
  // At most nine digits, so the number handed on as text stays short.
  static const std::regex row_action(R"(/api/streamers/([0-9]{1,9})/(remove|stop|record))");
  std::smatch match;
  CommandRequest request;
  if (std::regex_match(req.path, match, row_action)) {
    request.command = match[2].str();
    // The row number is passed on as text, e.g. /api/streamers/3/stop gives command "stop" with
    // argument "3".
    request.arguments = {match[1].str()};
  } else if (req.path == "/api/streamers") {
    request.command = "add";
    const auto links = body.find("links");
    // A missing, non-array or empty links field is refused before anything is added.
    if (links == body.end() || !links->is_array() || links->empty()) {
      refuse(res, 400, "add takes {\"links\": [\"...\"]}");
      return;
    }
    for (const json& link : *links) {
      if (!link.is_string()) {
        refuse(res, 400, "every link must be a text");
        return;
      }
      // Links must all be strings; the first that is not refuses the whole request, so nothing
      // partial is added.
      request.arguments.push_back(link.get<std::string>());
    }
  } else {
    // Otherwise the request is read as set, the form /api/settings takes.
    request.command = "set";
    const auto name = body.find("name");
    const auto value = body.find("value");
    if (name == body.end() || !name->is_string() || value == body.end() ||
        !(value->is_string() || value->is_number_unsigned())) {
      refuse(res, 400, "set takes {\"name\": \"...\", \"value\": \"...\"}");
      return;
    }
    // An unsigned number is turned into decimal text, so {"value": 30} and {"value": "30"} give
    // the same argument.
    request.arguments = {name->get<std::string>(),
                         value->is_string() ? value->get<std::string>()
                                            : std::to_string(value->get<std::uint64_t>())};
    // Some settings can only be changed locally; the API refuses them by name.
    if (is_local_only_setting(request.arguments[0])) {
      refuse(res, 403, request.arguments[0] + " is set with livekeep-cli set or in the window");
      return;
    }
  }
  run_command(std::move(request), res);
}

void StatusServer::Impl::configure() {
  // Room for every event stream plus as many other requests, so open streams cannot take all the
  // threads.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(10s);
  server.set_write_timeout(10s);
  server.set_keep_alive_max_count(100);
  // Returning Handled stops routing, so a refusal from admit is the whole reply.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  // Fills in a JSON error only where no handler wrote a body, such as httplib's own 404, keeping
  // refusals already written.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    add_safety_headers(res);
    if (res.body.empty()) refuse(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { refuse(res, 500, "internal error"); });

  // The page's script and style are inline and it may only connect back to this server; it cannot
  // be framed or post forms.
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_content(std::string(guard::status_page_html()), "text/html; charset=utf-8");
  });
  server.Get("/api/streamers", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, streamers_json());
  });
  server.Get("/api/recordings", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, recordings_json());
  });
  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    serve_events(req, res);
  });
  auto command = [this](const httplib::Request& req, httplib::Response& res) {
    post_command(req, res);
  };
  // The route pattern takes any number of digits; post_command then checks the exact form.
  const std::string row_action = R"(/api/streamers/[0-9]+/(remove|stop|record))";
  server.Post("/api/streamers", command);
  server.Post(row_action, command);
  server.Post("/api/settings", command);
  // Commands change things: a GET (a link, an image, a prefetch) never runs one.
  auto post_only = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    refuse(res, 405, "commands are POST with a JSON body");
  };
  // Command paths answer GET with 405, so a link, image or prefetch never runs a command.
  server.Get(row_action, post_only);
  server.Get("/api/settings", post_only);
  auto get_only = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET");
    refuse(res, 405, "this is read with GET");
  };
  // Read-only paths answer POST with 405 and an Allow header.
  server.Post("/", get_only);
  server.Post("/api/recordings", get_only);
  server.Post("/api/events", get_only);
}

StatusServer::StatusServer(StatusSources sources, ProgramCommands& commands)
    : impl_(std::make_unique<Impl>(sources, commands)) {}

StatusServer::~StatusServer() {
  stop();
}

StatusStart StatusServer::start(const ListenAddress& address, std::string api_key,
                                std::string* error) {
  auto fail = [error](StatusStart why, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return why;
  };
  // Refused before any bind, so a non-loopback address without a key never listens, even briefly.
  if (!address.loopback() && api_key.empty())
    return fail(StatusStart::needs_key,
                "refusing to listen on " + address.text() +
                    " without an API key: anyone who reaches it could change the list; put "
                    "\"api_key\" in config.json, or listen on 127.0.0.1");
  impl_->address = address;
  impl_->api_key = std::move(api_key);
  impl_->configure();
  int bound = address.port;
  // Port 0 lets the system choose; bind_to_any_port returns the chosen port, which is then what
  // port() reports.
  if (address.port == 0) {
    bound = impl_->server.bind_to_any_port(address.host);
  } else if (!impl_->server.bind_to_port(address.host, address.port)) {
    bound = -1;
  }
  if (bound <= 0)
    return fail(StatusStart::cannot_listen,
                "cannot listen on " + address.text() +
                    " (the port is taken or the address is not this machine's)");
  impl_->port = bound;
  port_ = bound;
  try {
    // The thread only runs the accept loop; binding already succeeded on this thread, so bind
    // errors are reported synchronously.
    impl_->thread = std::jthread([this] { impl_->server.listen_after_bind(); });
  } catch (const std::system_error&) {
    return fail(StatusStart::cannot_listen, "cannot start the status server's thread");
  }
  // A stop before the server loop has begun would be lost and leave it
  // waiting for connections for good.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(1ms);
  return StatusStart::started;
}

void StatusServer::stop() {
  // Without a started thread there is nothing to stop, so stop after a failed start, a second stop
  // or the destructor after stop do nothing.
  if (!impl_->thread.joinable()) return;
  // Event streams end at their next look, then the server waits for them.
  impl_->stopping.request_stop();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace livekeep
