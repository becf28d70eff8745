// Helpers shared by the HTTP suites: a raw loopback server that records each
// request and answers with a fixed reply, and readers of a raw request.
#pragma once

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace livekeep::test {

inline std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "HTTP/1.1 <status> X" with Content-Length, the extra header lines (each
// ending in CR LF) and the body; the connection closes after it.
inline std::string http_reply(int status, std::string_view body,
                              std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Reason Here\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

inline std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

inline std::string request_body(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The header lines of a raw request as (name, value) pairs, in order.
inline std::vector<std::pair<std::string, std::string>> request_headers(
    const std::string& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

// The first value of a header, found ignoring case; "<absent>" when missing.
inline std::string header_of(const std::string& request, std::string_view name) {
  for (const auto& [key, value] : request_headers(request)) {
    if (lower_text(key) == lower_text(name)) return value;
  }
  return "<absent>";
}

// Answers every connection with `reply` and records the requests.
class ReplyServer {
 public:
  explicit ReplyServer(std::string reply)
      : reply_(std::move(reply)), server_([this](RawConnection& c) { serve(c); }) {}

  std::string url(std::string_view path = "/") const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  void serve(RawConnection& connection) {
    const std::string request = connection.read_request();
    if (request.empty()) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    connection.send(reply_);
    // Let the client read everything before the close.
    connection.peer_closed(std::chrono::milliseconds(2000));
  }

  std::string reply_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  RawSocketServer server_;
};

}  // namespace livekeep::test
