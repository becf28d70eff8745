// Loopback servers for tests: an HTTP or HTTPS server on 127.0.0.1 and an
// ephemeral port, a raw socket server for replies no HTTP library would send
// (cut connections, stalled bodies), self-signed certificates and temporary
// folders. Everything stops by itself when it goes out of scope.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/temp_dir.h"

namespace httplib {
class Server;
}

namespace livekeep::test {

// A PEM certificate and key, written into a folder.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

struct CertificateOptions {
  std::string stem = "self-signed";  // file names: stem + ".crt" and ".key"
  std::string common_name = "localhost";
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";  // subject alternative names
  bool expired = false;                                  // valid from two days ago until yesterday
};
// A self-signed certificate as the options say. Empty paths on failure.
TlsFiles make_certificate(const std::string& dir, const CertificateOptions& options);
// For "127.0.0.1"/"localhost"; expired ones are named "expired".
TlsFiles make_self_signed_certificate(const std::string& dir, bool expired = false);

// An HTTP server (or HTTPS when given TLS files) on 127.0.0.1 and a port the
// system picks. Add handlers through routes() before start().
class HttpTestServer {
 public:
  HttpTestServer();
  explicit HttpTestServer(const TlsFiles& tls);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& routes() { return *server_; }
  // Binds and serves on a background thread; false when binding failed.
  bool start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https for a TLS server).
  std::string url(std::string_view path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// One accepted connection of a RawSocketServer.
class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The request head (up to the empty line) and the body its Content-Length
  // announces, read with a bounded wait; empty when none arrived in time.
  std::string read_request(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Writes everything; false once the peer has gone or the server stops.
  bool send(std::string_view bytes);
  // Waits until the server stops or `limit` passes; true when stopping.
  bool wait_for_stop(std::chrono::milliseconds limit) const;
  // True when the peer closed its end (checked without waiting long).
  bool peer_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;
  // Ends the connection at once with a reset instead of an orderly close.
  void reset();
  void close();
  // The socket, for a handler that relays it elsewhere.
  int native_handle() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// Accepts connections on 127.0.0.1 and an ephemeral port and runs `handler`
// for each on a thread of its own. The handler must return promptly once
// wait_for_stop or send reports that the server stops.
class RawSocketServer {
 public:
  using Handler = std::function<void(RawConnection&)>;
  explicit RawSocketServer(Handler handler);
  ~RawSocketServer();
  RawSocketServer(const RawSocketServer&) = delete;
  RawSocketServer& operator=(const RawSocketServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  int connections() const { return accepted_.load(); }
  void stop();

 private:
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace livekeep::test
