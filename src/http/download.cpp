#include "http/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "http/internal/curl_util.h"
#include "http/internal/tls_checks.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using http_internal::CurlEasy;
using Clock = std::chrono::steady_clock;

// Large writes keep the system-call count low on streams that run for hours;
// both buffers stay small because fifty recordings at once each hold one.
constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr long kReceiveBufferSize = 64 * 1024;
// Chunks at least this large skip the buffer; small ones (a slow live stream
// arrives in pieces of a few kilobytes) are gathered into large writes.
constexpr size_t kDirectWriteSize = 16 * 1024;
// Gathered bytes reach the file at least this often, so the size on disk
// follows the stream closely.
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr long kConnectTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;
constexpr auto kIdleAskInterval = std::chrono::milliseconds(900);

// Owns the target file: opened on the first byte, written through one fixed
// buffer, closed with its last bytes flushed.
class OutputFile : public DownloadSink {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool reserve() {
    buffer_.reset(new (std::nothrow) char[kWriteBufferSize]);
    return buffer_ != nullptr;
  }

  bool open() {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }

  bool write(std::string_view bytes) override {
    const char* data = bytes.data();
    const size_t size = bytes.size();
    if (!open()) return false;
    if (used_ + size > kWriteBufferSize && !flush()) return false;
    // A large chunk goes straight to the file; copying it would only cost.
    if (used_ == 0 && size >= kDirectWriteSize) return write_all(data, size);
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    // Gathered bytes reach the file at least this often, so the size on
    // disk follows the stream closely.
    const Clock::time_point now = Clock::now();
    if (now - last_flush_ >= kFlushInterval) {
      last_flush_ = now;
      return flush();
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    const bool ok = write_all(buffer_.get(), used_);
    used_ = 0;
    return ok;
  }

  // Flushes and closes; false when any of it failed.
  bool finish() {
    if (fd_ < 0) return true;
    const bool flushed = flush();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return flushed && closed;
  }

 private:
  bool write_all(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  Clock::time_point last_flush_ = Clock::now();
};

struct DownloadState {
  DownloadSink* sink = nullptr;
  const DownloadProgress* on_progress = nullptr;
  bool aborted = false;
  bool sink_failed = false;
  bool out_of_memory = false;
  Clock::time_point last_ask = Clock::now();

  // Asks the caller; never lets an exception reach curl.
  bool should_abort() {
    last_ask = Clock::now();
    if (aborted) return true;
    if (on_progress == nullptr || !*on_progress) return false;
    try {
      aborted = (*on_progress)() == DownloadStep::abort;
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      aborted = true;
    } catch (...) {
      aborted = true;
    }
    return aborted;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<DownloadState*>(user);
  const size_t bytes = size * count;
  if (!state->sink->write(std::string_view(data, bytes))) {
    state->sink_failed = true;
    return 0;
  }
  if (state->should_abort()) return 0;
  return bytes;
}

// Called often while data flows and about once a second when it does not.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<DownloadState*>(user);
  if (Clock::now() - state->last_ask < kIdleAskInterval) return 0;
  return state->should_abort() ? 1 : 0;
}

DownloadResult classify(CURLcode code, const DownloadState& state) {
  if (state.out_of_memory || code == CURLE_OUT_OF_MEMORY) return DownloadResult::out_of_memory;
  if (state.sink_failed) return DownloadResult::sink_failed;
  if (state.aborted) return DownloadResult::aborted;
  switch (code) {
    case CURLE_OK:
      return DownloadResult::finished;
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
      return DownloadResult::transfer_failure;
    default:
      return DownloadResult::other_failure;
  }
}

}  // namespace

DownloadResult download_stream(std::string_view url, DownloadSink& sink,
                               const DownloadProgress& on_progress,
                               const DownloadOptions& options) {
  const std::string wire_url = http_internal::escape_url(gbk_to_utf8(url));
  if (!http_internal::has_web_scheme(wire_url)) return DownloadResult::other_failure;
  CurlEasy easy = http_internal::new_easy_handle();
  if (!easy) return DownloadResult::out_of_memory;

  DownloadState state;
  state.sink = &sink;
  state.on_progress = &on_progress;

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, wire_url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An error status ends the transfer before its body reaches the sink.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  char error_text[http_internal::kErrorTextSize] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  // A refused certificate is an other_failure: no stream came.
  const CURLcode code = curl_easy_perform(h);
  http_internal::report_certificate_failure(h, code, error_text);
  return classify(code, state);
}

DownloadResult download_to_file(std::string_view url, std::string_view path,
                                const DownloadProgress& on_progress,
                                const DownloadOptions& options) {
  if (path.empty()) return DownloadResult::other_failure;
  OutputFile file(gbk_to_utf8(path));
  if (!file.reserve()) return DownloadResult::out_of_memory;
  DownloadResult result = download_stream(url, file, on_progress, options);
  // A normal end with an empty body still leaves the (empty) file.
  if (result == DownloadResult::finished && !file.open()) result = DownloadResult::other_failure;
  if (!file.finish() && result != DownloadResult::out_of_memory) result = DownloadResult::other_failure;
  if (result == DownloadResult::sink_failed) result = DownloadResult::other_failure;
  return result;
}

}  // namespace livekeep
