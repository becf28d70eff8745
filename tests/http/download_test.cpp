/*
 * Drives download_to_file against a scripted loopback server and checks the result class it
 * returns, what it leaves in the target file and how it heeds its step callback. Each test
 * registers a script per request path that writes raw bytes to the connection, so replies can be
 * malformed, cut, reset or stalled at will; unregistered paths get a 404. The callback is asked
 * repeatedly: proceed continues, and abort stops the download while keeping the bytes so far.
 * Broken replies are transfer failures; bad addresses, schemes, files or certificates are other
 * failures.
 */
#include "http/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/http_test_util.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using Clock = std::chrono::steady_clock;
using test::http_reply;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Gives deterministic bytes that vary with position and, through i / 251, drift every 251 bytes,
// so a shifted or repeated block changes the file.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// A raw server whose reply for each path is given by the test.
class DownloadServer : public ::testing::Test {
 protected:
  using Script = std::function<void(test::RawConnection&)>;

  // Runs once per connection: reads the request, takes the path from its request line and runs the
  // script registered for that path.
  DownloadServer()
      : server_([this](test::RawConnection& c) {
          const std::string request = c.read_request();
          if (request.empty()) return;
          const std::string line = test::request_line(request);
          // Takes a four-character method prefix for granted: "GET /length HTTP/1.1" yields
          // "/length".
          const std::string path = line.substr(4, line.find(' ', 4) - 4);
          std::function<void(test::RawConnection&)> script;
          {
            std::lock_guard lock(mutex_);
            // The script is copied out under the lock and run after the lock is released, so a
            // slow or stalling script never blocks on() in the test thread.
            if (auto it = scripts_.find(path); it != scripts_.end()) script = it->second;
          }
          if (script) {
            script(c);
          } else {
            c.send(http_reply(404, "no such path"));
          }
        }) {}

  void on(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
  }
  // Sends the whole reply at once, then waits up to 2 s in peer_closed before the handler returns.
  void reply(const std::string& path, std::string bytes) {
    on(path, [bytes](test::RawConnection& c) {
      c.send(bytes);
      c.peer_closed(std::chrono::milliseconds(2000));
    });
  }

  std::string target(std::string_view name = "out.flv") const { return dir_.file(name); }

  test::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  // Declared last, so it is built after, and destroyed before, the mutex and map its handler
  // reads.
  test::RawSocketServer server_;
};

DownloadStep keep_going() {
  return DownloadStep::proceed;
}

TEST_F(DownloadServer, ResultClasses) {
  const std::string body = pattern(200000);
  reply("/length", http_reply(200, body));
  reply("/chunked",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n");
  reply("/close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
  reply("/empty", http_reply(200, ""));
  reply("/forbidden", http_reply(403, "error page"));
  reply("/server-error", http_reply(503, "busy"));
  on("/cut", [](test::RawConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'));
    c.close();
  });
  on("/cut-chunked", [](test::RawConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\npart");
    c.close();
  });
  on("/reset", [](test::RawConnection& c) { c.reset(); });
  reply("/redirect", "HTTP/1.1 302 Found\r\nLocation: /chunked\r\nContent-Length: 0\r\n\r\n");
  reply("/to-file",
        "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");

  struct Case {
    std::string path;
    DownloadResult result;
    std::optional<std::string> content;  // nullopt: the file's content does not matter
  };
  // The /cut row keeps 500 of the announced 1000 bytes yet fails. The /redirect row follows
  // Location to /chunked. The /forbidden and /server-error rows fail whatever their bodies hold.
  const Case cases[] = {
      {"/length", DownloadResult::finished, body},
      {"/chunked", DownloadResult::finished, "hello world"},
      {"/close-delimited", DownloadResult::finished, "until the end"},
      {"/empty", DownloadResult::finished, ""},
      {"/redirect", DownloadResult::finished, "hello world"},
      {"/forbidden", DownloadResult::transfer_failure, std::nullopt},
      {"/server-error", DownloadResult::transfer_failure, std::nullopt},
      {"/cut", DownloadResult::transfer_failure, std::string(500, 'x')},
      {"/cut-chunked", DownloadResult::transfer_failure, std::nullopt},
      {"/reset", DownloadResult::transfer_failure, std::nullopt},
      {"/to-file", DownloadResult::other_failure, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = target(c.path.substr(1) + ".flv");
    EXPECT_EQ(download_to_file(server_.url(c.path), path, keep_going), c.result) << c.path;
    if (c.content) {
      ASSERT_TRUE(exists(path)) << c.path;
      EXPECT_EQ(read_file(path), *c.content) << c.path;
    }
    // The body of an error status must not reach the file.
    if (c.path == "/forbidden") {
      EXPECT_EQ(read_file(path).find("error page"), std::string::npos);
    }
  }
}

// A 10000-byte file that becomes the 3 bytes "new" shows the file is truncated, not overwritten in
// place.
TEST_F(DownloadServer, ReplacesAnExistingFile) {
  reply("/short", http_reply(200, "new"));
  const std::string path = target();
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(10000, 'o');
  }
  EXPECT_EQ(download_to_file(server_.url("/short"), path, keep_going), DownloadResult::finished);
  EXPECT_EQ(read_file(path), "new");
}

TEST_F(DownloadServer, GbkPathIsWrittenUnderItsUtf8Name) {
  reply("/flv", http_reply(200, "FLV\x01"));
  const std::string folder = dir_.file("主播(acc)");
  std::filesystem::create_directory(folder);
  // The target is given in GBK, and the file must appear under the UTF-8 name it was converted
  // from.
  const std::string gbk_path = utf8_to_gbk(folder + "/2024-03-05 2107.flv");
  EXPECT_EQ(download_to_file(server_.url("/flv"), gbk_path, keep_going), DownloadResult::finished);
  EXPECT_EQ(read_file(folder + "/2024-03-05 2107.flv"), "FLV\x01");
}

TEST_F(DownloadServer, FileAndAddressFailuresAreOtherFailures) {
  reply("/ok", http_reply(200, "data"));
  int closed_port = 0;
  {
    test::RawSocketServer gone([](test::RawConnection&) {});
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::string path;
  };
  // Unwritable targets (a missing folder, an empty path, /dev/full) and unusable addresses (a
  // refused port, ftp and file schemes, an empty or malformed URL) all count as other failures.
  const Case cases[] = {
      {server_.url("/ok"), dir_.file("missing-folder/out.flv")},
      {server_.url("/ok"), ""},
      {server_.url("/ok"), "/dev/full"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", target("refused.flv")},
      {"ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x", target("ftp.flv")},
      {"file:///etc/hostname", target("file.flv")},
      {"", target("empty-url.flv")},
      {"not a url", target("garbage.flv")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_to_file(c.url, c.path, keep_going), DownloadResult::other_failure)
        << c.url << " -> " << c.path;
  }
  EXPECT_FALSE(exists(target("ftp.flv")));
  EXPECT_FALSE(exists(target("file.flv")));
}

TEST_F(DownloadServer, LargeBodyThroughTheWriteBuffer) {
  const std::string body = pattern(5 * 1024 * 1024 + 17);
  reply("/big", http_reply(200, body));
  int asked = 0;
  EXPECT_EQ(download_to_file(server_.url("/big"), target(),
                             [&] {
                               ++asked;
                               return DownloadStep::proceed;
                             }),
            DownloadResult::finished);
  EXPECT_EQ(read_file(target()), body);
  // More than one call shows the callback is asked during the transfer, not only at its end.
  EXPECT_GT(asked, 1);
}

TEST_F(DownloadServer, AbortOnAChunkKeepsTheBytesSoFar) {
  on("/live", [](test::RawConnection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n")) return;
    const std::string tag(4096, 'F');
    // Sends up to 2000 tags of 4096 'F' bytes, 2 ms apart, until a send fails or the server is
    // stopped.
    for (int i = 0; i < 2000 && c.send(tag); ++i) {
      if (c.wait_for_stop(std::chrono::milliseconds(2))) return;
    }
  });
  int chunks = 0;
  // Aborts on the third call. The file must then hold only body bytes, all 'F', with none of the
  // headers.
  EXPECT_EQ(
      download_to_file(server_.url("/live"), target(),
                       [&] { return ++chunks >= 3 ? DownloadStep::abort : DownloadStep::proceed; }),
      DownloadResult::aborted);
  const std::string saved = read_file(target());
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(saved.find_first_not_of('F'), std::string::npos);
}

TEST_F(DownloadServer, AbortReachesAStalledStreamPromptly) {
  on("/stall", [](test::RawConnection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\nFLV-header")) return;
    c.wait_for_stop(std::chrono::seconds(60));
  });
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  DownloadResult result = DownloadResult::other_failure;
  Clock::time_point stopped_at;
  Clock::time_point returned_at;
  // The download runs on its own thread. stop and asked are atomic, while result and returned_at
  // are read only after join.
  std::thread recorder([&] {
    result = download_to_file(server_.url("/stall"), target(), [&] {
      ++asked;
      return stop ? DownloadStep::abort : DownloadStep::proceed;
    });
    returned_at = Clock::now();
  });
  // The callback keeps being asked while nothing arrives.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for three calls while the server sends nothing, showing the callback is
  // polled even when no data arrives.
  while (asked < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(asked.load(), 3) << "asked while idle";
  stopped_at = Clock::now();
  stop = true;
  recorder.join();
  EXPECT_EQ(result, DownloadResult::aborted);
  // Abort must take effect within 5 s of stop being set, and the bytes that came before the stall
  // stay in the file.
  EXPECT_LT(returned_at - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(read_file(target()), "FLV-header");
}

TEST_F(DownloadServer, SilenceBeyondTheStallLimitIsATransferFailure) {
  on("/silent", [](test::RawConnection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\nFLV")) return;
    c.wait_for_stop(std::chrono::seconds(60));
  });
  const auto start = Clock::now();
  // A 2 s stall limit turns the silence into a transfer failure, long before the 60 s the server
  // would wait. The 3 bytes already received remain in the file.
  EXPECT_EQ(download_to_file(server_.url("/silent"), target(), keep_going,
                             DownloadOptions{std::chrono::seconds(2)}),
            DownloadResult::transfer_failure);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(read_file(target()), "FLV");
}

// An exception thrown by the callback must not escape download_to_file; it ends the download as
// aborted.
TEST_F(DownloadServer, ThrowingCallbackAbortsInsteadOfCrossingCurl) {
  reply("/ok", http_reply(200, "data"));
  EXPECT_EQ(download_to_file(server_.url("/ok"), target(),
                             []() -> DownloadStep { throw std::runtime_error("sink failed"); }),
            DownloadResult::aborted);
}

TEST(Download, HttpsWithSelfSignedCertificateIsRefusedAsOtherFailure) {
  // Recordings keep certificate checks on; a broken certificate is not a
  // stream the recorder should trust.
  test::TempDir dir;
  test::HttpTestServer server(test::make_self_signed_certificate(dir.path()));
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  ASSERT_TRUE(server.start());
  EXPECT_EQ(download_to_file(server.url("/"), dir.file("tls.flv"), keep_going),
            DownloadResult::other_failure);
}

}  // namespace
}  // namespace livekeep
