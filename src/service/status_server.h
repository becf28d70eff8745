// The status API and page for servers: `livekeep-cli run --listen ADDR:PORT`
// serves the streamers, the recordings and the event stream as JSON, the
// commands of the control socket, and a small read-only page at "/".
//
//   GET  /                             the status page (no external assets)
//   GET  /api/streamers                rows, monitor state, cool-down
//   GET  /api/recordings               running recordings, recent ends
//   GET  /api/events                   server-sent events (Last-Event-ID resumes)
//   POST /api/streamers                {"links":["..."]}: add
//   POST /api/streamers/N/remove       remove streamer N (as `list` numbers them)
//   POST /api/streamers/N/stop         stop its recording
//   POST /api/streamers/N/record       let it record again
//   POST /api/settings                 {"name":"split-minutes","value":"30"}: set
//
// Who may ask: on a loopback address anyone on the machine, unless config.json
// holds "api_key"; any other address only with a key, and then every API
// request must carry it (Authorization: Bearer KEY, or X-Api-Key: KEY),
// compared in constant time, with failed attempts limited per peer. A web
// page in the user's browser must not reach it: a Host that is not the
// listening address (DNS rebinding) or an Origin of another site is
// refused, and commands are POST with a JSON body only, which no page of
// another site can send without the browser asking first.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/event_stream.h"
#include "monitor/monitor.h"
#include "recording/health_log.h"
#include "service/program_commands.h"
#include "streamers/streamer_table.h"

namespace livekeep {

struct ListenAddress {
  std::string host;  // an IP address: "127.0.0.1", "0.0.0.0", "::1", "::", ...
  int port = 0;      // 0: any free port (tests)
  bool loopback() const;
  bool any() const;          // every address of the machine
  std::string text() const;  // "host:port", "[v6]:port"
};

// "ADDR:PORT" with ADDR an IPv4 address, "[IPv6]" or "localhost". Nothing,
// with the reason in `error`, otherwise.
std::optional<ListenAddress> parse_listen_address(std::string_view text,
                                                  std::string* error = nullptr);

// What the API shows.
struct StatusSources {
  const StreamerTable& table;
  const Monitor& monitor;
  const HealthLog& health;
  const EventStream& events;
};

enum class StatusStart {
  started,
  needs_key,      // not a loopback address and no api_key
  cannot_listen,  // the address is taken or not this machine's
};

class StatusServer {
 public:
  // Recent ends and event streams served at once, at most.
  static constexpr int kRecentEnds = 20;
  static constexpr int kMaxEventStreams = 8;

  StatusServer(StatusSources sources, ProgramCommands& commands);
  ~StatusServer();  // stops
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // `api_key` is UTF-8, empty for none. A key also binds loopback.
  StatusStart start(const ListenAddress& address, std::string api_key,
                    std::string* error = nullptr);
  // Ends every event stream and waits for the requests being served.
  void stop();
  int port() const { return port_; }  // the bound port, once started

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace livekeep
