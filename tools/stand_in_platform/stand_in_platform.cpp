#include "stand_in_platform/stand_in_platform.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "stand_in_platform/stream_session.h"
#include "stand_in_platform/tls_identity.h"
#include "stand_in_platform/update_role.h"

namespace livekeep::stand_in {
namespace {

// Every role listens only here; each port is picked by the system at bind time.
constexpr const char* kLoopback = "127.0.0.1";
// How long start_role waits for a listener thread to report that it runs before giving up.
constexpr auto kStartWait = std::chrono::seconds(5);
// How often a silent update endpoint looks whether its fault was cleared.
constexpr auto kSilentStep = std::chrono::milliseconds(20);

// One row per role: its name, whether it serves HTTPS, and the size of its worker pool.
struct RoleInfo {
  Role role;
  std::string_view name;
  bool tls;
  std::size_t threads;  // a stream holds a worker for its whole life: the cdn serves 100 at once
};

// start() brings roles up in this order. Impl::ports is indexed by a Role's integer value and
// sized by this table's row count, so every Role value must be below that count.
constexpr RoleInfo kRoles[] = {
    {Role::kWebcastApi, "webcast_api", true, 4},
    {Role::kShareApi, "share_api", true, 2},
    {Role::kWebApi, "web_api", true, 4},
    {Role::kWeb, "web", true, 2},
    {Role::kShortLink, "short_link", false, 2},
    {Role::kUpdate, "update", true, 4},  // a silent reply holds a worker
    {Role::kCdn, "cdn", false, 128},
    {Role::kControl, "control", false, 2},
};

// What a stream address answers with while its streamer's "not_flv" is set.
constexpr const char* kNotFlvPage =
    "<!DOCTYPE html><html><head><title>Live</title></head>"
    "<body><p>This live stream is not available here.</p></body></html>";

// Only requests to these roles consume the refusals queued by refuse_api_requests.
bool is_api_role(Role role) {
  return role == Role::kWebcastApi || role == Role::kShareApi || role == Role::kWebApi;
}

// Only 429 is answered as asked, with Retry-After: 1; any other status becomes 412, so asking for
// 503 yields 412 Precondition Failed.
Reply refusal(int status) {
  if (status == 429) return {429, "text/plain", "Too Many Requests", {{"Retry-After", "1"}}};
  return {412, "text/plain", "Precondition Failed", {}};
}

// Linear search; a role missing from the table falls back to the first row, webcast_api.
const RoleInfo& info(Role role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return r;
  }
  return kRoles[0];
}

RecordedRequest to_recorded(Role role, const httplib::Request& req) {
  RecordedRequest out;
  out.role = std::string(role_name(role));
  out.method = req.method;
  out.path = req.path;
  // The query is the raw text after the first '?', undecoded: target "/a?x=1&y=2" gives "x=1&y=2";
  // no '?' leaves it empty.
  if (auto q = req.target.find('?'); q != std::string::npos) out.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // The server adds these itself; they are not part of what was sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  out.body = req.body;
  out.remote_addr = req.remote_addr;
  return out;
}

void apply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // A reply without a content type is sent as text/plain.
  res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type);
}

// Closes the connection without a whole reply: the body promised is never sent.
void hang_up(httplib::Response& res) {
  res.status = 200;
  // A body of 1 byte is promised but the provider fails on its first call, so the write is aborted
  // and the client sees a truncated reply.
  res.set_content_provider(1, "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool write_whole_file(const std::string& path, const std::string& content) {
  // On any failure the temporary file is removed and the target is left as it was.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// The listener thread runs listen_after_bind on a raw pointer to `server`, so the server must
// outlive the thread; stop_all stops and joins every thread before clearing the entries.
struct RoleServer {
  Role role;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
};

}  // namespace

std::string_view role_name(Role role) {
  return info(role).name;
}
bool role_uses_tls(Role role) {
  return info(role).tls;
}

struct StandInPlatform::Impl {
  // Replaced by each successful start(); kept after stop() so queries still see the last world.
  std::unique_ptr<PlatformState> state;
  RequestLog log;
  StopSignal stop_signal;
  std::vector<RoleServer> servers;
  // Set only once every role has started; stop_all clears it first.
  std::atomic<bool> running{false};
  // 0 means the role is not listening; start() writes these while handlers of roles already
  // started may read them.
  std::array<std::atomic<int>, std::size(kRoles)> ports{};  // read by handlers, so not in `servers`
  // Guards only update_handler; the handler is copied out and called without the lock.
  mutable std::mutex update_mutex;
  RawHandler update_handler;

  int port(Role role) const { return ports[static_cast<std::size_t>(role)].load(); }

  std::string cdn_base() const {
    return "http://" + std::string(kLoopback) + ":" + std::to_string(port(Role::kCdn));
  }

  ReplyContext context() const {
    return {*state, std::string(kLoopback) + ":" + std::to_string(port(Role::kWeb)), cdn_base()};
  }

  void handle(Role role, const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request = to_recorded(role, req);
    // Control requests are answered before logging, so they never appear in requests().
    if (role == Role::kControl) {
      ControlReply reply = handle_control(*state, log, request.remote_addr, request.method,
                                          request.path, request.body);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
      return;
    }
    // Logging comes before the refusal check, so refused API requests are still recorded.
    log.add(request);
    if (is_api_role(role)) {
      if (auto status = state->take_api_refusal()) return apply(refusal(*status), res);
    }
    switch (role) {
      case Role::kWebcastApi:
        return apply(reply_webcast_api(request, context()), res);
      case Role::kShareApi:
        return apply(reply_share_api(request, context()), res);
      case Role::kWebApi:
        return apply(reply_web_api(request, context()), res);
      case Role::kWeb:
        return apply(reply_web(request, context()), res);
      case Role::kShortLink:
        return apply(reply_short_link(request, context()), res);
      case Role::kUpdate:
        return serve_update(request, res);
      case Role::kCdn:
        // Paths that parse as stream paths are streamed; any other cdn path gets a static reply.
        if (auto stream = parse_stream_path(request.path))
          return serve_stream(request, *stream, res);
        return apply(reply_cdn_static(request, context()), res);
      case Role::kControl:
        break;
    }
  }

  std::string update_check_url() const {
    const int update_port = port(Role::kUpdate);
    if (update_port == 0) return {};
    return "https://" + std::string(kLoopback) + ":" + std::to_string(update_port) +
           std::string(kUpdateCheckPath);
  }

  // An installed handler answers instead of the built-in update role.
  void serve_update(const RecordedRequest& request, httplib::Response& res) {
    RawHandler handler;
    {
      // Copying under the lock lets set_update_handler run while a slow handler is still
      // answering.
      std::lock_guard lock(update_mutex);
      handler = update_handler;
    }
    if (handler) return apply(handler(request), res);
    // A silent endpoint holds the request in short steps, so that clearing
    // the fault answers it and stop() is never kept waiting.
    if (auto endpoint = update_endpoint_of(request.path)) {
      // Rechecks every kSilentStep; once the fault is cleared the normal reply follows, and a stop
      // request ends the wait by hanging up instead.
      while (state->update_fault(*endpoint) == UpdateFault::kSilent) {
        if (stop_signal.wait_for(kSilentStep)) return hang_up(res);
      }
    }
    const UpdateContext context{*state, update_check_url(),
                                std::string(kLoopback) + ":" + std::to_string(port(Role::kWeb))};
    apply(reply_update(request, context), res);
  }

  void serve_stream(const RecordedRequest& request, const StreamPath& path,
                    httplib::Response& res) {
    // Checks run in order: method, a live room, a built-in stream under that key (one with an
    // outside url is never served here), not_flv, and only then a session.
    if (request.method != "GET" && request.method != "HEAD") {
      return apply({405, "text/plain", "use GET", {{"Allow", "GET"}}}, res);
    }
    auto s = state->by_room(path.room_id);
    if (!s || !s->live) return apply({404, "text/plain", "the room is not live", {}}, res);
    auto source = s->streams.find(path.key);
    if (source == s->streams.end() || !source->second.url.empty()) {
      return apply({404, "text/plain", "no such stream", {}}, res);
    }
    if (state->conditions(s->uid).not_flv) {
      return apply({200, "text/html; charset=utf-8", kNotFlvPage, {}}, res);
    }
    std::shared_ptr<StreamSession> session;
    // A synthetic stream gets its own source and a clock starting now, so each connection starts
    // at timestamp 0; a broadcast joins the streamer's shared timeline instead.
    if (source->second.media == StreamMedia::kSynthetic) {
      session = std::make_shared<StreamSession>(
          std::make_unique<SyntheticSource>(
              livekeep::stand_in::stream_params(*s, path.key, source->second)),
          StreamSession::Clock::now(), s->uid, *state, stop_signal);
    } else {
      session = broadcast_session(*s, source->second);
      if (!session) return apply({404, "text/plain", "the broadcast has ended", {}}, res);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // The lambda holds the shared_ptr, keeping the session alive as long as httplib keeps calling.
    // kDone ends the chunked body, kAbort returns false to drop the connection, and any other
    // result waits for the next call.
    res.set_chunked_content_provider(
        "video/x-flv", [session](std::size_t, httplib::DataSink& sink) {
          PumpResult result = session->pump(
              [&sink](const char* data, std::size_t size) { return sink.write(data, size); });
          if (result == PumpResult::kDone) sink.done();
          return result != PumpResult::kAbort;
        });
  }

  // A connection to the streamer's broadcast, or nothing when a broadcast
  // with a duration is already over.
  std::shared_ptr<StreamSession> broadcast_session(const ScenarioStreamer& s,
                                                   const StreamSource& source) {
    // No join means no broadcast to join, which the caller answers with 404.
    auto join = state->join_broadcast(s.uid);
    if (!join) return nullptr;
    const auto elapsed = StreamSession::Clock::now() - join->timeline->start;
    // With duration_ms 60000, a connection 61 s after the timeline's start gets nothing and a 404
    // "the broadcast has ended".
    if (source.duration_ms > 0 && elapsed >= std::chrono::milliseconds(source.duration_ms)) {
      return nullptr;
    }
    const BroadcastSettings settings{source.bitrate_bps, source.duration_ms, source.codec};
    PlatformState* world = state.get();
    // The source re-reads the streamer's timeline through this call each time rather than holding
    // a copy.
    auto timeline = [world, uid = s.uid] { return world->timeline(uid); };
    return std::make_shared<StreamSession>(
        std::make_unique<BroadcastSource>(settings, timeline, join->first_frame),
        join->timeline->start, s.uid, *state, stop_signal);
  }

  bool start_role(const RoleInfo& role, std::string& error) {
    std::unique_ptr<httplib::Server> server;
    if (role.tls) {
      // The server takes its own references to the shared certificate and key.
      const TlsIdentity& identity = process_identity();
      // Every TLS role uses the one process-wide identity.
      server = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) return error = "cannot set up " + std::string(role.name), false;
    std::size_t threads = role.threads;
    // Pool size from the table: each open stream holds one worker for its whole life.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Short waits keep stop() prompt: an idle connection is noticed within these.
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
    // Caps request bodies at 1 MiB (1 << 20 bytes).
    server->set_payload_max_length(1 << 20);  // requests are logged; keep them small
    Role which = role.role;
    httplib::Server::Handler handler = [this, which](const httplib::Request& req,
                                                     httplib::Response& res) {
      handle(which, req, res);
    };
    // Every path and each of these methods reaches the same handler, which dispatches by role.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    server->Options(".*", handler);
    // Binding before listening yields the port to publish before any request can arrive.
    int port = server->bind_to_any_port(kLoopback);
    if (port <= 0) return error = "cannot listen for " + std::string(role.name), false;
    RoleServer entry{role.role, std::move(server), {}, port};
    httplib::Server* raw = entry.server.get();
    entry.thread = std::thread([raw] { raw->listen_after_bind(); });
    servers.push_back(std::move(entry));
    // Published before the wait so that handlers of this role already see their own port.
    ports[static_cast<std::size_t>(role.role)] = port;
    // stop() only takes effect once the listener runs, so wait for it.
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Polls every 1 ms for up to kStartWait. On timeout the entry is already in `servers`, so
    // stop_all still stops and joins it.
    while (!raw->is_running()) {
      if (std::chrono::steady_clock::now() > deadline)
        return error = "listener did not start", false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void stop_all() {
    // The stop signal comes before the server stops so that pumping sessions and silent update
    // waits return and free their workers; only then are the threads joined and the ports reset to
    // 0. Calling this twice, or before any start, finds no servers and only resets flags.
    running = false;
    stop_signal.request_stop();
    for (auto& s : servers) s.server->stop();
    for (auto& s : servers) {
      if (s.thread.joinable()) s.thread.join();
    }
    servers.clear();
    for (auto& p : ports) p = 0;
  }
};

StandInPlatform::StandInPlatform() : impl_(std::make_unique<Impl>()) {}

StandInPlatform::~StandInPlatform() {
  stop();
}

bool StandInPlatform::start(Scenario scenario, std::string* error) {
  std::string reason;
  if (impl_->running) {
    reason = "already running";
  } else {
    // The stop signal is reset so that an earlier stop() does not end the new sessions.
    impl_->state = std::make_unique<PlatformState>(std::move(scenario));
    impl_->stop_signal.reset();
    // Checked once before any role; a non-empty reason ends the loop before it starts anything.
    if (!process_identity()) reason = "cannot make the TLS certificate";
    for (const auto& role : kRoles) {
      if (!reason.empty() || !impl_->start_role(role, reason)) break;
    }
  }
  if (!reason.empty()) {
    // A failed start tears down the roles it already started. A start on a running platform skips
    // this and leaves the running instance untouched.
    if (!impl_->running) impl_->stop_all();
    if (error) *error = reason;
    return false;
  }
  impl_->running = true;
  return true;
}

void StandInPlatform::stop() {
  impl_->stop_all();
}

bool StandInPlatform::running() const {
  return impl_->running;
}

int StandInPlatform::port(Role role) const {
  return impl_->port(role);
}

std::string StandInPlatform::host(Role role) const {
  return std::string(kLoopback) + ":" + std::to_string(port(role));
}

std::string StandInPlatform::base_url(Role role) const {
  return (role_uses_tls(role) ? "https://" : "http://") + host(role);
}

std::string StandInPlatform::endpoints_json() const {
  nlohmann::ordered_json out;
  // The cdn and control roles are not listed; ca_file is a bare name, meaning the certificate sits
  // beside this JSON, as write_endpoints_json places it.
  for (Role role : {Role::kWebcastApi, Role::kShareApi, Role::kWebApi, Role::kWeb, Role::kShortLink,
                    Role::kUpdate}) {
    out[std::string(role_name(role))] = host(role);
  }
  out["ca_file"] = std::string(kCertificateFileName);
  return out.dump(2) + "\n";
}

std::string StandInPlatform::certificate_pem() const {
  return process_certificate_pem();
}

bool StandInPlatform::write_endpoints_json(const std::string& path) const {
  const std::string pem = certificate_pem();
  // Returns false without writing either file when there is no certificate.
  if (pem.empty()) return false;
  const std::size_t slash = path.rfind('/');
  // "out/endpoints.json" gives folder "out"; a path without '/' gives ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // The certificate first: whoever reads endpoints.json finds it there.
  return write_whole_file(folder + "/" + std::string(kCertificateFileName), pem) &&
         write_whole_file(path, endpoints_json());
}

bool StandInPlatform::set_live(std::string_view streamer, bool live) {
  // Each of these setters returns false before start() and otherwise passes on the state's answer.
  return impl_->state && impl_->state->set_live(streamer, live);
}

bool StandInPlatform::set_user_count(std::string_view streamer, std::int64_t user_count) {
  return impl_->state && impl_->state->set_user_count(streamer, user_count);
}

bool StandInPlatform::set_stream_fault(std::string_view streamer, StreamFaultSetting setting) {
  return impl_->state && impl_->state->set_fault(streamer, setting);
}

bool StandInPlatform::set_stream_conditions(std::string_view streamer,
                                            StreamConditions conditions) {
  return impl_->state && impl_->state->set_conditions(streamer, conditions);
}

bool StandInPlatform::change_stream(std::string_view streamer, const StreamFaultChange& change,
                                    std::string* error) {
  // Preset so a caller gets a reason even when no state exists yet; otherwise the state overwrites
  // it.
  std::string reason = "not started";
  const bool done = impl_->state && impl_->state->apply_fault_change(streamer, change, reason);
  if (!done && error) *error = reason;
  return done;
}

void StandInPlatform::refuse_api_requests(int status, int count) {
  if (impl_->state) impl_->state->refuse_api_requests(status, count);
}

std::optional<std::chrono::steady_clock::time_point> StandInPlatform::broadcast_start(
    std::string_view streamer) const {
  if (!impl_->state) return std::nullopt;
  auto s = impl_->state->find(streamer);
  if (!s) return std::nullopt;
  // Nothing is returned while the streamer has no timeline.
  TimelineSnapshot t = impl_->state->timeline(s->uid);
  if (!t) return std::nullopt;
  return t->start;
}

void StandInPlatform::set_malform(Endpoint endpoint, Malform malform) {
  if (impl_->state) impl_->state->set_malform(endpoint, malform);
}

ControlReply StandInPlatform::control(std::string_view remote_addr, std::string_view method,
                                      std::string_view path, std::string_view body) {
  // The same handling as requests to the control role, without going through HTTP; 503 before
  // start().
  if (!impl_->state) return {503, R"({"ok":false,"error":"not started"})"};
  return handle_control(*impl_->state, impl_->log, remote_addr, method, path, body);
}

void StandInPlatform::set_update_offer(UpdateOfferSetting offer) {
  if (impl_->state) impl_->state->set_update_offer(std::move(offer));
}

UpdateOfferSetting StandInPlatform::update_offer() const {
  return impl_->state ? impl_->state->update_offer() : UpdateOfferSetting{};
}

void StandInPlatform::set_update_fault(UpdateEndpoint endpoint, UpdateFault fault) {
  if (impl_->state) impl_->state->set_update_fault(endpoint, fault);
}

std::string StandInPlatform::update_check_url() const {
  return impl_->update_check_url();
}

void StandInPlatform::set_update_handler(RawHandler handler) {
  std::lock_guard lock(impl_->update_mutex);
  impl_->update_handler = std::move(handler);
}

Scenario StandInPlatform::scenario() const {
  return impl_->state ? impl_->state->snapshot() : Scenario{};
}

std::string StandInPlatform::stream_url(std::string_view streamer, std::string_view key) const {
  if (!impl_->state) return {};
  auto s = impl_->state->find(streamer);
  return s ? flv_url(*s, key, impl_->cdn_base()) : std::string{};
}

std::optional<FlvStreamParams> StandInPlatform::stream_params(std::string_view streamer,
                                                              std::string_view key) const {
  if (!impl_->state) return std::nullopt;
  auto s = impl_->state->find(streamer);
  if (!s) return std::nullopt;
  auto source = s->streams.find(std::string(key));
  if (source == s->streams.end() || !source->second.url.empty() ||
      source->second.media != StreamMedia::kSynthetic) {
    return std::nullopt;
  }
  // Only for built-in synthetic streams; a broadcast or an outside url has no fixed byte sequence
  // to predict.
  return livekeep::stand_in::stream_params(*s, key, source->second);
}

std::string StandInPlatform::expected_stream_bytes(std::string_view streamer, std::string_view key,
                                                   std::size_t max_bytes) const {
  auto params = stream_params(streamer, key);
  // Empty when stream_params finds nothing; otherwise the first bytes, at most max_bytes, that a
  // synthetic connection sends.
  return params ? flv_stream_bytes(*params, max_bytes) : std::string{};
}

int StandInPlatform::active_streams() const {
  return impl_->state ? impl_->state->active_streams() : 0;
}

bool StandInPlatform::wait_for_active_streams(int count, std::chrono::milliseconds timeout) const {
  // Before start() there are no streams, so only waiting for 0 succeeds.
  return impl_->state ? impl_->state->wait_for_active_streams(count, timeout) : count == 0;
}

std::vector<RecordedRequest> StandInPlatform::requests() const {
  return impl_->log.all();
}

std::vector<RecordedRequest> StandInPlatform::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->log.all()) {
    // Matches the path exactly; the query is kept apart and plays no part, so "/a" matches
    // "/a?x=1".
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void StandInPlatform::clear_requests() {
  impl_->log.clear();
}

bool StandInPlatform::wait_for_request(std::string_view path,
                                       std::chrono::milliseconds timeout) const {
  // Waits for a request to exactly `path`, as requests_to matches it, within `timeout`.
  return impl_->log.wait_for([path](const RecordedRequest& r) { return r.path == path; }, timeout);
}

}  // namespace livekeep::stand_in
