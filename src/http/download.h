// Streams the body of one HTTP GET into a file, for recordings that run for
// hours. The caller's progress callback is asked at every chunk that arrives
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
};

enum class DownloadStep { proceed, abort };

using DownloadProgress = std::function<DownloadStep()>;

// Seconds without a single byte after which a download is a transfer failure.
inline constexpr int kDownloadStallSeconds = 30;

struct DownloadOptions {
  // Without a single byte for this long the download is a transfer failure.
  std::chrono::seconds stall_limit{kDownloadStallSeconds};
  // Shown every piece of the body once it has been handed to the file, in
  // order. Must not throw.
  std::function<void(std::string_view)> on_data;
};

// `url` and `path` are GBK. The file at `path` is created or truncated when the
// body starts (an empty body still leaves an empty file); the bytes received
// before an abort or a failure stay in it. Only http and https are fetched;
// certificates are verified (http/tls.h). The body is not bounded in size or
// time: a recording runs as long as the broadcast.
// An empty callback never aborts.
DownloadResult download_to_file(std::string_view url, std::string_view path,
                                const DownloadProgress& on_progress,
                                const DownloadOptions& options = {});

}  // namespace livekeep
