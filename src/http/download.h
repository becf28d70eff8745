// Streams the body of one HTTP GET into a sink (a recording) or a file, for
// streams that run for hours. The caller's progress callback is asked at every chunk that arrives
// and about once a second while none does, so a stop takes effect within
// about a second even on a stalled stream.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace livekeep {

enum class DownloadResult {
  finished,          // the server ended the body normally
  aborted,           // the progress callback asked to stop
  out_of_memory,     // memory ran out
  transfer_failure,  // status 400 or above, 30 s without a byte, a body cut short
  other_failure,     // bad or refused address, unreachable server, refused certificate,
                     // file not writable
  sink_failed,       // the sink could not keep a piece of the body (it knows why)
};

enum class DownloadStep { proceed, abort };

using DownloadProgress = std::function<DownloadStep()>;

// Seconds without a single byte after which a download is a transfer failure.
inline constexpr int kDownloadStallSeconds = 30;

struct DownloadOptions {
  // Without a single byte for this long the download is a transfer failure.
  std::chrono::seconds stall_limit{kDownloadStallSeconds};
};

// Where the body goes, piece by piece, in order, on the downloading thread.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // Takes the next piece; false ends the download as sink_failed. Must not
  // throw.
  virtual bool write(std::string_view bytes) = 0;
};

// Hands the body to `sink`. Only http and https are fetched; certificates are
// verified (http/tls.h); an error status ends the transfer before any of its
// body reaches the sink. The body is not bounded in size or time: a
// recording runs as long as the broadcast. An empty callback never aborts.
DownloadResult download_stream(std::string_view url, DownloadSink& sink,
                               const DownloadProgress& on_progress,
                               const DownloadOptions& options = {});

// The body into a file, for tools and comparisons (recordings own their files
// and use download_stream). `url` and `path` are GBK. The file at `path` is
// created or truncated when the body starts (an empty body still leaves an
// empty file); the bytes received before an abort or a failure stay in it. A
// file that cannot be written is an other_failure.
DownloadResult download_to_file(std::string_view url, std::string_view path,
                                const DownloadProgress& on_progress,
                                const DownloadOptions& options = {});

}  // namespace livekeep
