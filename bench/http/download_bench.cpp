// CPU cost of download_to_file against the curl command-line tool, both
// fetching the same 1 GiB body from a loopback server into a temporary file.
// Our side is measured on the downloading thread alone (RUSAGE_THREAD); the
// tool's as its child rusage. The server runs on its own thread and counts
// for neither. Goal: ours / curl <= 1.2.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/download.h"

namespace {

constexpr std::uint64_t kBodySize = 1ull << 30;

// User plus system CPU time in seconds, with the microsecond fields scaled by 1e6; for example, 2
// s 500000 µs of user time and 0 s 250000 µs of system time gives 2.75.
double cpu_seconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Serves kBodySize bytes with a Content-Length to every connection.
class BodyServer {
 public:
  // The address is value-initialised, so its port is 0 and the kernel picks a free loopback port,
  // which getsockname then reads back. If any step fails the process aborts, because the benchmark
  // cannot run without a server.
  BodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after fd_ is listening and port_ is set, so run and url() see a ready
    // socket.
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ before the join matters: run checks it after each poll, which waits at most 100
  // ms, and between send blocks. This means an idle or busy server thread both reach the end of
  // its loop.
  ~BodyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }

 private:
  // Serves one client at a time. It reads one request buffer without parsing it, sends the head,
  // then sends the body in 1 MiB blocks of a fixed byte pattern (1024 blocks for kBodySize), then
  // closes the connection.
  void run() {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Both a timeout and an error go back to the stop_ check, so an idle server still notices
      // shutdown.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " +
                               std::to_string(kBodySize) + "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client that hung up into a failed send instead of SIGPIPE. ok then
      // becomes false and the connection is dropped.
      bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (std::uint64_t sent = 0; ok && sent < kBodySize && !stop_;) {
        // At most one block or whatever is left. A partial write advances sent only by the w bytes
        // taken.
        const size_t n = std::min<std::uint64_t>(block.size(), kBodySize - sent);
        const ssize_t w = ::send(client, block.data(), n, MSG_NOSIGNAL);
        ok = w > 0;
        if (ok) sent += static_cast<std::uint64_t>(w);
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process id in the name keeps two benchmark runs from writing the same file.
std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("livekeep-bench-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

// RUSAGE_THREAD counts only CPU used on the calling thread, so the server thread is excluded. The
// callback always says proceed. Returns -1 if the result is not finished or the file is not
// exactly kBodySize bytes.
double ours(const std::string& url, const std::string& path) {
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_THREAD, &before);
  const auto result =
      livekeep::download_to_file(url, path, [] { return livekeep::DownloadStep::proceed; });
  getrusage(RUSAGE_THREAD, &after);
  if (result != livekeep::DownloadResult::finished ||
      std::filesystem::file_size(path) != kBodySize) {
    return -1;
  }
  return cpu_seconds(after) - cpu_seconds(before);
}

// The child execs curl, exiting with 127 if exec fails. wait4 gives that child's rusage alone.
// Returns -1 if fork failed, curl exited non-zero or was killed, or the file size differs.
double theirs(const std::string& url, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("curl", "curl", "-s", "-o", path.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || std::filesystem::file_size(path) != kBodySize) {
    return -1;
  }
  return cpu_seconds(usage);
}

// Each iteration fetches with both and removes both files, so every iteration starts from no file.
// For example, totals of 6.0 s ours and 5.0 s curl give a ratio of 1.2, the goal's limit. Bytes
// processed counts both bodies, 2 GiB per iteration.
void BM_DownloadCpuVersusCurl(benchmark::State& state) {
  BodyServer server;
  const std::string our_file = temp_path("ours.flv");
  const std::string curl_file = temp_path("curl.flv");
  double our_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    const double a = ours(server.url(), our_file);
    std::filesystem::remove(our_file);
    const double b = theirs(server.url(), curl_file);
    std::filesystem::remove(curl_file);
    if (a < 0 || b < 0) {
      state.SkipWithError("a download failed");
      break;
    }
    our_total += a;
    curl_total += b;
  }
  state.counters["ours_cpu_s"] = our_total / static_cast<double>(state.iterations());
  state.counters["curl_cpu_s"] = curl_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = curl_total > 0 ? our_total / curl_total : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize * 2));
}

// A fixed five iterations, since each one moves 2 GiB through loopback.
BENCHMARK(BM_DownloadCpuVersusCurl)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
