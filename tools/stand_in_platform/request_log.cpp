/*
 * Backs the recorded requests with case-insensitive header lookup, gives the replies
 * percent-decoding and splitting of form or query text, and runs a bounded log guarded by one
 * mutex. add drops the oldest entry when the log is full, then wakes every waiter. wait_for checks
 * the whole log again under the same mutex each time it wakes, so a request added before the wait
 * began still counts as a match.
 */
#include "stand_in_platform/request_log.h"

#include <algorithm>

namespace livekeep::stand_in {
namespace {

// Folds only ASCII A-Z, so bytes outside that range must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// -1 marks a byte that is not a hex digit, and percent_decode then copies the '%' as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ignoring_case(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return same_ignoring_case(h.first, name); });
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4*16+1 = 65, 'A'; i += 2 together with the loop's ++i steps past both digits.
      // "%4" at the end or "%zz" fails the test above and is copied unchanged.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

NameValues parse_form(std::string_view text) {
  NameValues out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // With no '&' the piece takes the rest of the text and text becomes empty, which ends the
    // loop.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Skips the empty pieces that "a=1&&b=2" or a trailing '&' leave behind.
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives {"a","b=c"}. Decoding happens after the split,
    // so an escaped "%3D" never splits.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece), std::string{});
    } else {
      out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

void RequestLog::add(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(request));
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<RecordedRequest> RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool RequestLog::wait_for(const std::function<bool(const RecordedRequest&)>& match,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // match runs while the mutex is held, so it must not call add, all or clear, or it will
  // deadlock. The result is false only if nothing matched when the timeout ran out.
  return changed_.wait_for(lock, timeout,
                           [&] { return std::any_of(entries_.begin(), entries_.end(), match); });
}

}  // namespace livekeep::stand_in
