// What the stand-in received: every request of every role, for tests to
// inspect, plus the small query and form parsing the replies need.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace livekeep::stand_in {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string role;  // role name, e.g. "webcast_api"
  std::string method;
  std::string path;    // decoded path
  std::string query;   // raw query text after "?", as sent
  NameValues headers;  // as sent
  std::string body;
  std::string remote_addr;

  // First value of a header, names compared without letter case; empty if absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// "a=1&b=%41" -> {{"a","1"},{"b","A"}}; "+" reads as a space, a malformed
// escape is kept as it is. Pieces without "=" get an empty value.
NameValues parse_form(std::string_view text);
std::string percent_decode(std::string_view text);

// A bounded, thread-safe log; the oldest entries go first when it is full.
class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity = 10'000) : capacity_(capacity) {}

  void add(RecordedRequest request);
  std::vector<RecordedRequest> all() const;
  void clear();
  // Waits (bounded) until some logged request matches.
  bool wait_for(const std::function<bool(const RecordedRequest&)>& match,
                std::chrono::milliseconds timeout) const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<RecordedRequest> entries_;
};

}  // namespace livekeep::stand_in
