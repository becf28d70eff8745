// The same build's plain byte copy, for comparison with the recorder: each
// address given is downloaded into its file on a thread of its own with
// download_to_file (no FLV reading, no health record, no reconnect), until
// SIGTERM or SIGINT.
//
//   plain_copy URL FILE [URL FILE ...]
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/download.h"
#include "os/os.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: plain_copy URL FILE [URL FILE ...]\n");
    return 2;
  }
  const int stop_signals = livekeep::os::stop_signal_descriptor();
  std::atomic<bool> stop{false};
  std::vector<std::thread> copies;
  for (int i = 1; i + 1 < argc; i += 2) {
    copies.emplace_back([url = std::string(argv[i]), file = std::string(argv[i + 1]), &stop] {
      livekeep::download_to_file(url, file, [&stop] {
        return stop ? livekeep::DownloadStep::abort : livekeep::DownloadStep::proceed;
      });
    });
  }
  pollfd p{stop_signals, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  stop = true;
  for (std::thread& copy : copies) copy.join();
  return 0;
}
