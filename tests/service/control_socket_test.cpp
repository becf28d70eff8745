/*
 * Tests the line-based JSON control protocol and the Unix-socket server and client built on it.
 * Encoding and decoding are first tested as plain functions: each request or reply must survive a
 * round trip through one newline-terminated line, and each malformed line must fail with a reason.
 * The fixture then starts a ControlServer in a temporary home folder with an echo handler that
 * counts its calls. That server is driven through ask_running_program or raw sockets. The socket
 * cases cover the file's owner and mode, stale and non-socket files, long paths, a client that
 * arrives before start, and stop() aborting a handler that is still running.
 */
#include "service/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "common/temp_dir.h"
#include "os/os.h"

namespace livekeep::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ControlProtocol, RequestsAndRepliesSurviveTheWire) {
  // The inputs hold CR, LF, quotes, a tab, a backslash, spaces and non-ASCII text, so the encoder
  // must escape every one of them for the request to stay on a single line.
  const std::vector<CommandRequest> requests = {
      {"list", {}, ""},
      {"add", {"https://a/1", "看看这个主播 Ab3dEf5hIj7 复制打开"}, ""},
      {"add", {}, "line one\r\nline \"two\"\n\ttab\\"},
      {"set", {"save-folder", "/srv/录像/a b"}, ""},
  };
  for (const CommandRequest& request : requests) {
    const std::string line = encode_request(request);
    ASSERT_EQ(line.back(), '\n');
    // find returns the first newline, so equality with size - 1 means the terminating newline is
    // the only one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    // decode_request is given the line without its newline, while decode_reply below is given the
    // whole line with it; both forms must decode.
    EXPECT_EQ(decode_request(line.substr(0, line.size() - 1)), request) << line;
  }
  // The reply's own texts end in newlines, which must be escaped inside the encoded line.
  const CommandReply reply{1, "added: 一号主播(one)\n", "[错误] 请先停止录制，再移除\n"};
  const std::string line = encode_reply(reply);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(decode_reply(line), reply);
}

// The length check must come before parsing: the over-long line is all spaces, which alone would
// be reported as not JSON, yet its reason must be too long.
TEST(ControlProtocol, WhatIsNotARequestOfThisVersionIsRefusedWithAReason) {
  const struct {
    std::string line;
    const char* reason;
  } cases[] = {
      {"", "not a JSON object"},
      {"list", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"command":"list"})", "no protocol version"},
      {R"({"version":"1","command":"list"})", "no protocol version"},
      {R"({"version":2,"command":"list"})", "unsupported protocol version"},
      {R"({"version":1})", "no command"},
      {R"({"version":1,"command":7})", "no command"},
      {R"({"version":1,"command":"add","arguments":"x"})", "not a list of texts"},
      {R"({"version":1,"command":"add","arguments":[1]})", "not a list of texts"},
      {R"({"version":1,"command":"add","input":{}})", "input is not a text"},
      {"{\"version\":1,\"command\":\"add\",\"input\":\"\xFF\xFE\"}", "not a JSON object"},
      {std::string(kMaxControlRequestBytes + 1, ' '), "too long"},
  };
  // Each reason is matched as a substring of the error, so the wording around it may change
  // without breaking a case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    std::string error;
    EXPECT_FALSE(decode_request(c.line, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A reply with no err field is refused, and so is a complete reply of version 2.
  EXPECT_FALSE(decode_reply(R"({"version":1,"exit":0,"out":"x"})"));
  EXPECT_FALSE(decode_reply(R"({"version":2,"exit":0,"out":"","err":""})"));
}

// A control server on a temporary home folder whose handler records what it
// was asked and answers with it.
class ControlSocket : public ::testing::Test {
 protected:
  // The handler ignores its abort check and answers command:first-argument:input, with exit code 1
  // only for the command named fail, so each test can see exactly which request arrived.
  ControlServer::Handler echo() {
    return [this](const CommandRequest& request, const std::function<bool()>&) {
      ++handled_;
      return CommandReply{request.command == "fail" ? 1 : 0,
                          request.command + ":" +
                              (request.arguments.empty() ? "" : request.arguments[0]) + ":" +
                              request.input,
                          ""};
    };
  }
  // The socket sits directly in the home folder under this fixed name; the first socket test
  // checks that server.socket_path() equals it.
  std::string socket_file() const { return home_ / ".livekeep.sock"; }

  TempDir home_;
  // Atomic so the test thread can read a count that the handler may bump from another thread.
  std::atomic<int> handled_{0};
};

TEST_F(ControlSocket, AnswersTheSameUserAndIsOwnerOnly) {
  ControlServer server(echo());
  std::string error;
  ASSERT_TRUE(server.start(home_.path(), &error)) << error;
  EXPECT_EQ(server.socket_path(), socket_file());

  struct stat st {};
  // lstat reports on the socket entry itself; a mode of 0600 means only its owner may read and
  // write it.
  ASSERT_EQ(::lstat(socket_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The private folder it was made in is gone.
  for (const auto& entry : fs::directory_iterator(home_.path()))
    EXPECT_EQ(entry.path().filename(), ".livekeep.sock");

  // The echo shows the request arrived intact: add with argument link and input typed comes back
  // as add:link:typed.
  const AskResult asked = ask_running_program(home_.path(), {"add", {"link"}, "typed"});
  ASSERT_EQ(asked.outcome, AskOutcome::answered) << asked.error;
  EXPECT_EQ(asked.reply, (CommandReply{0, "add:link:typed", ""}));
  EXPECT_EQ(ask_running_program(home_.path(), {"fail", {}, ""}).reply.exit_code, 1);

  // stop() removes the socket file, and a later client then reports nothing_running.
  server.stop();
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_EQ(ask_running_program(home_.path(), {"list", {}, ""}).outcome,
            AskOutcome::nothing_running);
}

TEST_F(ControlSocket, ABadRequestGetsStatusTwoAndNeverReachesTheHandler) {
  ControlServer server(echo());
  ASSERT_TRUE(server.start(home_.path()));
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"not JSON", "hello\n", "not a JSON object"},
      {"another version",
       R"({"version":9,"command":"list"})"
       "\n",
       "unsupported protocol version"},
      {"too long", std::string(kMaxControlRequestBytes + 10, 'x') + "\n", "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw socket lets each case send bytes that are not an encoded CommandRequest.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct was zeroed and strncpy copies at most size - 1 bytes, so sun_path always stays
    // terminated.
    std::strncpy(address.sun_path, socket_file().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Written from a thread: the server may stop reading half-way.
    std::thread writer([&] { ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL); });
    std::string reply;
    char buffer[4096];
    // Reads until the server closes its side, so the reply is decoded only once all of it has
    // arrived.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::shutdown(fd, SHUT_RDWR);
    // Joined only after shutdown, which ends a send still blocked on a server that stopped reading
    // the oversized request.
    writer.join();
    ::close(fd);
    const auto decoded = decode_reply(reply);
    ASSERT_TRUE(decoded) << reply;
    // Exit code 2 marks a request refused by the server itself, apart from the 0 or 1 the echo
    // handler gives.
    EXPECT_EQ(decoded->exit_code, 2);
    EXPECT_NE(decoded->err.find(c.reason), std::string::npos) << decoded->err;
  }
  // None of the three requests reached the handler, so the count is still zero.
  EXPECT_EQ(handled_.load(), 0);
}

// A socket a dead program left behind is replaced by the next holder of the
// lock; without one, a client sees that nothing runs.
TEST_F(ControlSocket, AStaleSocketMeansNothingRunsAndIsReplaced) {
  {
    // Binding creates the socket file; closing it without listen leaves a file on which nothing
    // accepts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_file().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // bound, never listened: what a killed program leaves
  }
  ASSERT_TRUE(fs::exists(socket_file()));
  // The leftover file exists, yet the client must report nothing_running rather than an error.
  EXPECT_EQ(ask_running_program(home_.path(), {"list", {}, ""}).outcome,
            AskOutcome::nothing_running);

  ControlServer server(echo());
  // start must succeed over the leftover file and answer on the same path.
  ASSERT_TRUE(server.start(home_.path()));
  EXPECT_EQ(ask_running_program(home_.path(), {"list", {}, ""}).outcome, AskOutcome::answered);
}

TEST_F(ControlSocket, AFileThatIsNoSocketIsNeverAsked) {
  // A regular file at the socket path is reported as nothing_running, the same as no file at all.
  ASSERT_TRUE(os::write_file_atomically(socket_file(), "not a socket"));
  EXPECT_EQ(ask_running_program(home_.path(), {"list", {}, ""}).outcome,
            AskOutcome::nothing_running);
}

// A home folder deep enough that its socket's path does not fit a socket
// address still works.
TEST_F(ControlSocket, AHomeFolderWithALongPathWorks) {
  // Grows the path past 200 bytes, more than sun_path holds on Linux (108 bytes), so the full
  // socket path cannot be used as an address as it stands.
  std::string deep = home_.path();
  while (deep.size() < 200) deep += "/a-rather-long-folder-name";
  ASSERT_TRUE(fs::create_directories(deep));
  ControlServer server(echo());
  std::string error;
  ASSERT_TRUE(server.start(deep, &error)) << error;
  const AskResult asked = ask_running_program(deep, {"list", {}, ""});
  EXPECT_EQ(asked.outcome, AskOutcome::answered) << asked.error;
}

// A client that asks before the program has opened its socket waits for it.
TEST_F(ControlSocket, AClientWaitsForAProgramThatIsStillStarting) {
  ControlServer server(echo());
  // The client starts first with a 5s budget; the server starts 300ms later, well inside that
  // budget.
  auto asked = std::async(std::launch::async, [&] {
    return ask_running_program(home_.path(), {"list", {}, ""}, 5s);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server.start(home_.path()));
  EXPECT_EQ(asked.get().outcome, AskOutcome::answered);
}

// Stopping tells a handler under way to give up, and waits for it.
TEST_F(ControlSocket, StoppingAbortsAHandlerUnderWay) {
  std::promise<void> entered;
  std::atomic<bool> aborted{false};
  // Signals once it is entered, then polls should_abort every 5ms until stop() makes it true.
  ControlServer server([&](const CommandRequest&, const std::function<bool()>& should_abort) {
    entered.set_value();
    while (!should_abort()) std::this_thread::sleep_for(5ms);
    aborted = true;
    return CommandReply{1, "", "ending\n"};
  });
  ASSERT_TRUE(server.start(home_.path()));
  auto asked = std::async(std::launch::async, [&] {
    return ask_running_program(home_.path(), {"add", {"x"}, ""});
  });
  // Waits until the handler is inside its loop, so stop() meets it under way rather than before it
  // starts.
  entered.get_future().wait();
  server.stop();
  // stop() has returned only after the handler finished, so aborted is already set here.
  EXPECT_TRUE(aborted.load());
  const AskResult result = asked.get();
  // The client still receives the handler's own reply, not a dropped connection.
  EXPECT_EQ(result.outcome, AskOutcome::answered);
  EXPECT_EQ(result.reply.err, "ending\n");
}

}  // namespace
}  // namespace livekeep::test
