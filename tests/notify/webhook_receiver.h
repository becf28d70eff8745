// Loopback webhook receivers: one that records every POST and answers as a
// test says, and one that takes a request and never answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/eventually.h"
#include "support/loopback_server.h"

namespace livekeep::test {

struct ReceivedPost {
  std::string body;
  std::string content_type;
  std::string kind;      // X-LiveKeep-Event
  std::string event_id;  // X-LiveKeep-Event-Id
  std::string sequence;  // X-LiveKeep-Sequence
  nlohmann::json json;   // the body parsed; null when it does not parse
};

class WebhookReceiver {
 public:
  // Answers the n-th POST (0-based) with the status `status_for` gives; 200
  // by default.
  explicit WebhookReceiver(std::function<int(int)> status_for = {}, const TlsFiles* tls = nullptr)
      : server_(tls != nullptr ? std::make_unique<HttpTestServer>(*tls)
                               : std::make_unique<HttpTestServer>()),
        status_for_(std::move(status_for)) {
    server_->routes().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      ReceivedPost post{req.body,
                        req.get_header_value("Content-Type"),
                        req.get_header_value("X-LiveKeep-Event"),
                        req.get_header_value("X-LiveKeep-Event-Id"),
                        req.get_header_value("X-LiveKeep-Sequence"),
                        nlohmann::json::parse(req.body, nullptr, false)};
      int status = 200;
      {
        std::lock_guard lock(mutex_);
        if (status_for_) status = status_for_(static_cast<int>(posts_.size()));
        posts_.push_back(std::move(post));
      }
      arrived_.notify_all();
      res.status = status;
      res.set_content("{}", "application/json");
    });
    started_ = server_->start();
  }

  bool started() const { return started_; }
  std::string url() const { return server_->url("/hook"); }

  std::vector<ReceivedPost> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Waits until `count` posts arrived (a bound against hanging, not timing).
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return posts_.size() >= count; });
  }
  // The sequence numbers of the posts, in the order they arrived.
  std::vector<std::uint64_t> sequences() const {
    std::vector<std::uint64_t> out;
    for (const ReceivedPost& post : posts())
      out.push_back(post.json.is_object() ? post.json["sequence"].get<std::uint64_t>() : 0);
    return out;
  }

 private:
  std::unique_ptr<HttpTestServer> server_;
  std::function<int(int)> status_for_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedPost> posts_;
  bool started_ = false;
};

// Accepts a connection, reads the request and never answers, until the
// client gives up or the test ends.
class SilentReceiver {
 public:
  SilentReceiver()
      : server_([this](RawConnection& connection) {
          connection.read_request();
          ++requests_;
          while (!connection.wait_for_stop(std::chrono::milliseconds(20)))
            if (connection.peer_closed()) return;
        }) {}

  bool ok() const { return server_.ok(); }
  std::string url() const { return server_.url("/hook"); }
  int connections() const { return server_.connections(); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  RawSocketServer server_;
};

// A loopback address nothing listens on: a port taken and let go again.
inline std::string refusing_url() {
  int port = 0;
  {
    RawSocketServer gone([](RawConnection&) {});
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/hook";
}

}  // namespace livekeep::test
