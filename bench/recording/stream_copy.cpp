// The recorder's yardstick and the recorder itself, as two modes of one
// program built from the same sources, so that a benchmark can run both side
// by side on the same streams and compare like with like:
//
//   stream_copy plain URL FILE [URL FILE ...]
//   stream_copy record HOME URL [URL ...]
//
// plain: each address is downloaded into its file on a thread of its own
// with download_to_file (the same HTTP layer, no FLV reading, no health
// record, no reconnect).
// record: each address is recorded by Recorder::run on a thread of its own,
// exactly as the monitor starts a recorder: the FLV reader, the joiner, the
// part writer with its flush and disk sync, the watchdog, the reconnect
// policy and the health record in HOME/recordings.jsonl. Stream i (from 0)
// is the row "streamNNN" with the account "acctNNN", recorded below
// HOME/download/streamNNN(acctNNN)/. There is no monitor: nothing polls.
//
// Both run until SIGTERM or SIGINT; the exit status is 0 when every stream
// ran until then, 1 when one ended earlier or failed (said on stderr).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/recording_settings.h"
#include "http/download.h"
#include "os/os.h"
#include "recording/health_log.h"
#include "recording/recorder.h"
#include "recording/save_folder_guard.h"
#include "streamers/state_texts.h"
#include "streamers/streamer_table.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

void usage() {
  std::fprintf(stderr,
               "usage: stream_copy plain URL FILE [URL FILE ...]\n"
               "       stream_copy record HOME URL [URL ...]\n");
}

// Until SIGTERM or SIGINT arrives on the descriptor.
void wait_for_stop_signal(int stop_signals) {
  pollfd p{stop_signals, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
}

std::string numbered(const char* prefix, std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%03zu", prefix, i);
  return text;
}

int run_plain(const std::vector<std::string>& args) {
  if (args.empty() || args.size() % 2 != 0) return usage(), 2;
  // Before any thread starts, so that every thread blocks the signals.
  const int stop_signals = os::stop_signal_descriptor();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> copies;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    copies.emplace_back([url = args[i], file = args[i + 1], &stop, &failures] {
      const DownloadResult result = download_to_file(
          url, file, [&stop] { return stop ? DownloadStep::abort : DownloadStep::proceed; });
      if (result != DownloadResult::aborted) {
        std::fprintf(stderr, "%s ended early (%d)\n", url.c_str(), static_cast<int>(result));
        ++failures;
      }
    });
  }
  wait_for_stop_signal(stop_signals);
  stop = true;
  for (std::thread& copy : copies) copy.join();
  return failures == 0 ? 0 : 1;
}

class StderrToasts : public Toasts {
 public:
  void show_toast(std::string_view kind, std::string_view message) override {
    std::fprintf(stderr, "%s: %s\n", gbk_to_utf8(kind).c_str(), gbk_to_utf8(message).c_str());
  }
};

int run_record(const std::string& home, const std::vector<std::string>& urls) {
  if (home.empty() || urls.empty()) return usage(), 2;
  // Before any thread starts, so that every thread blocks the signals.
  const int stop_signals = os::stop_signal_descriptor();
  RecordingSettings settings;
  settings.apply_setting_defaults(home);
  StreamerTable table;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!table.add({numbered("stream", i), numbered("acct", i), std::to_string(1000 + i), "",
                    "sec-" + std::to_string(i)})) {
      std::fprintf(stderr, "cannot add row %zu\n", i);
      return 1;
    }
    const int row = static_cast<int>(i);
    table.set(row, StreamerField::record_url, urls[i]);
    table.set(row, StreamerField::room_id, std::to_string(2000 + i));
    // What the monitor writes before it starts a recorder.
    table.set(row, StreamerField::record_state, kRecording);
  }
  std::atomic<bool> stop_all{false};
  StderrToasts toasts;
  SaveFolderGuard guard(toasts);
  guard.set_min_free_bytes(static_cast<std::uint64_t>(settings.min_free_megabytes()) * 1024 * 1024);
  HealthLog health_log(home);
  const RecorderContext context{table, settings, stop_all, {}, guard, &health_log, {}, {}};

  std::vector<std::unique_ptr<RecordingJob>> jobs;
  std::vector<std::jthread> recorders;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    jobs.push_back(std::make_unique<RecordingJob>(i + 1, static_cast<int>(i)));
    recorders.emplace_back([&context, job = jobs.back().get()] { Recorder::run(context, *job); });
  }
  wait_for_stop_signal(stop_signals);
  stop_all = true;
  recorders.clear();  // joins

  int failures = 0;
  for (const auto& job : jobs) {
    const RecordingJob::Summary summary = job->summary();
    if (summary.reason != "stopped" || summary.parts.empty()) {
      std::fprintf(stderr, "%s ended early: %s\n", gbk_to_utf8(summary.nickname).c_str(),
                   summary.reason.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace livekeep

int main(int argc, char** argv) {
  if (argc < 2) return livekeep::usage(), 2;
  const std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "plain") return livekeep::run_plain(args);
  if (mode == "record" && !args.empty()) {
    const std::string home = args.front();
    args.erase(args.begin());
    return livekeep::run_record(home, args);
  }
  livekeep::usage();
  return 2;
}
