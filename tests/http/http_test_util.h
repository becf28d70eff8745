// Helpers shared by the HTTP suites: a raw loopback server that records each
// request and answers with a fixed reply, readers of a raw request, and
// scoped changes of the process's certificate trust.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/tls.h"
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

// Trusts a further PEM file for the life of the object.
class ScopedExtraCa {
 public:
  explicit ScopedExtraCa(std::string path) : old_(extra_ca_file()) {
    set_extra_ca_file(std::move(path));
  }
  ~ScopedExtraCa() { set_extra_ca_file(old_); }
  ScopedExtraCa(const ScopedExtraCa&) = delete;
  ScopedExtraCa& operator=(const ScopedExtraCa&) = delete;

 private:
  std::string old_;
};

// Records what the certificate failure handler is told while it lives.
class CertificateFailureLog {
 public:
  struct Failure {
    std::string host;
    std::string reason;
  };
  CertificateFailureLog() {
    set_certificate_failure_handler([this](std::string_view host, std::string_view reason) {
      std::lock_guard lock(mutex_);
      failures_.push_back({std::string(host), std::string(reason)});
    });
  }
  ~CertificateFailureLog() { set_certificate_failure_handler({}); }
  CertificateFailureLog(const CertificateFailureLog&) = delete;
  CertificateFailureLog& operator=(const CertificateFailureLog&) = delete;

  std::vector<Failure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Failure> failures_;
};

// The byte at `offset` of the bodies send_pattern_reply sends.
inline char pattern_byte(std::uint64_t offset) {
  return static_cast<char>('a' + offset % 26);
}

// A 200 reply whose body is `size` pattern bytes, announced by Content-Length
// or chunked, made block by block as it is sent (never held whole). Stops
// early when the peer leaves.
inline void send_pattern_reply(RawConnection& c, std::uint64_t size, bool chunked) {
  std::string block(26 * 2048, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = pattern_byte(i);
  std::ostringstream head;
  head << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  if (chunked) {
    head << "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    head << "Content-Length: " << size << "\r\n\r\n";
  }
  if (!c.send(head.str())) return;
  for (std::uint64_t sent = 0; sent < size;) {
    const size_t part = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - sent));
    std::ostringstream chunk_head;
    chunk_head << std::hex << part << "\r\n";
    if (chunked && !c.send(chunk_head.str())) return;
    if (!c.send(std::string_view(block).substr(0, part))) return;
    if (chunked && !c.send("\r\n")) return;
    sent += part;
  }
  if (chunked) c.send("0\r\n\r\n");
  c.peer_closed(std::chrono::milliseconds(5000));
}

// Sends `first`, then `then` for ever, a byte every `pause`, until the peer
// leaves or the server stops: each byte is progress, so no idle time-out
// ever fires.
inline void trickle(RawConnection& c, std::string_view first, char then,
                    std::chrono::milliseconds pause) {
  for (size_t i = 0;; ++i) {
    const char byte = i < first.size() ? first[i] : then;
    if (!c.send(std::string_view(&byte, 1))) return;
    if (c.wait_for_stop(pause) || c.peer_closed()) return;
  }
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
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
