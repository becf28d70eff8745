// The control socket: while a program (livekeep-cli run, the window) holds a
// home folder, it listens on the Unix socket .livekeep.sock in that folder,
// and livekeep-cli run as a second command talks to it instead of touching
// the files the running program owns. Never two writers: only the holder of
// the home folder's lock listens, and the socket is how everyone else asks it.
//
// The protocol: one request line, one reply line, each a JSON object
// (UTF-8), then the connection closes.
//   -> {"version":1,"command":"add","arguments":["https://..."],"input":""}
//   <- {"version":1,"exit":0,"out":"added: ...\n","err":""}
// A request is at most kMaxControlRequestBytes; a longer one, or one that is
// not such an object, gets exit status 2 and the reason.
//
// Only the same user reaches it: the socket is made owner-only (0600) inside
// a private folder and moved into place, each side checks the other's user
// id through the kernel (SO_PEERCRED), and a client trusts only a socket the
// user owns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "service/program_commands.h"

namespace livekeep {

inline constexpr std::string_view kControlSocketName = ".livekeep.sock";
inline constexpr int kControlProtocolVersion = 1;
inline constexpr std::size_t kMaxControlRequestBytes = 1 << 20;
// Connections served at once; more wait in the listen queue.
inline constexpr int kMaxControlConnections = 8;

// The wire form of requests and replies: one line each, "\n" included.
std::string encode_request(const CommandRequest& request);
std::string encode_reply(const CommandReply& reply);
// Nothing, with the reason in `error`, for a line that is not a request of
// this protocol version.
std::optional<CommandRequest> decode_request(std::string_view line, std::string* error = nullptr);
std::optional<CommandReply> decode_reply(std::string_view line);

class ControlServer {
 public:
  // Answers one request; runs on the connection's thread. `should_abort`
  // turns true once the server stops.
  using Handler = std::function<CommandReply(const CommandRequest& request,
                                             const std::function<bool()>& should_abort)>;

  explicit ControlServer(Handler handler);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on .livekeep.sock in the home folder (GBK path). The caller must
  // hold the folder's lock: a socket left by a dead holder is replaced. False,
  // with the reason in `error` (UTF-8), when it cannot listen.
  bool start(std::string_view home_folder, std::string* error = nullptr);
  // Stops listening, removes the socket (when it is still this server's),
  // and waits for the connections being served; handlers hear should_abort.
  void stop();

  std::string socket_path() const;  // GBK; empty before start

 private:
  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void accept_loop(std::stop_token stop);
  void serve(int fd, const std::stop_token& stop);
  void reap_connections(bool all);

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the accept loop's wait
  std::uint64_t socket_inode_ = 0;
  std::uint64_t socket_device_ = 0;
  std::jthread accept_thread_;
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
};

enum class AskOutcome {
  answered,         // the running program ran the command; the reply holds what it said
  nothing_running,  // no program listens on the home folder
  failed,           // a program listens but could not be asked; `error` says why
};

struct AskResult {
  AskOutcome outcome = AskOutcome::nothing_running;
  CommandReply reply;
  std::string error;  // UTF-8
};

// Asks the program running on the home folder (GBK path) to run a command.
// `wait_for_socket`: how long to wait for a socket that is not there yet (a
// program that holds the lock but is still starting).
AskResult ask_running_program(std::string_view home_folder, const CommandRequest& request,
                              std::chrono::milliseconds wait_for_socket = {});

}  // namespace livekeep
