/*
 * Implements both ends of the control socket and the JSON lines they exchange.
 * ControlServer::start places a listening Unix socket in the home folder and runs accept_loop on
 * its own thread. That loop gives each accepted same-user client a thread running serve, which
 * reads one request line, calls the handler and writes one reply line. ask_running_program is the
 * client: it waits for the socket, connects, checks the peer's user, sends one request and decodes
 * the reply. stop wakes the accept loop through the eventfd, joins it, stops and joins every
 * connection thread, and only then removes the socket and closes the descriptors.
 */
#include "service/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "text/encoding.h"

namespace livekeep {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A reply may be long (a list of many streamers), but not without bound.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// A client sends its request at once; one that does not is dropped.
constexpr auto kRequestReadLimit = 5s;
// Send time limit on a served connection: a blocked send of the reply fails after this long, so a
// client that stops reading cannot hold a connection thread forever.
constexpr auto kReplyWriteLimit = 10s;
// A command may resolve many links, each a web call of up to a minute.
constexpr auto kReplyWaitLimit = 30min;
// is_string_array rejects an "arguments" array with more elements than this, before any element is
// copied.
constexpr std::size_t kMaxArguments = 10'000;

// Owns one descriptor and closes it on destruction, reset or move-assignment; -1 means none. The
// user-declared move constructor leaves it move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing: used once the descriptor has been handed to a member or to
  // a connection thread.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A socket address for a path that may not fit sun_path (108 bytes): a long
// one is reached through a descriptor of its folder, /proc/self/fd/N/name.
class UnixAddress {
 public:
  // A path of 108 bytes or more becomes "/proc/self/fd/N/name" through an O_PATH descriptor of its
  // folder. Without a '/', rfind gives npos, the folder is "." and substr(npos + 1) wraps to
  // substr(0), the whole path. If the folder cannot be opened, or the rewritten path is still too
  // long, size_ stays 0 and valid() is false.
  explicit UnixAddress(const std::string& path) {
    address_.sun_family = AF_UNIX;
    std::string reachable = path;
    if (path.size() >= sizeof address_.sun_path) {
      const size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
      folder_ = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder_.valid()) return;
      reachable = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + path.substr(slash + 1);
      if (reachable.size() >= sizeof address_.sun_path) return;
    }
    std::memcpy(address_.sun_path, reachable.c_str(), reachable.size() + 1);
    // The length counts the terminating NUL that memcpy copied.
    size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + reachable.size() + 1);
  }
  bool valid() const { return size_ > 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return size_; }

 private:
  sockaddr_un address_{};
  socklen_t size_ = 0;
  // Kept open for the object's lifetime: the /proc path names this descriptor's number, so bind or
  // connect must happen while the UnixAddress still exists.
  UniqueFd folder_;
};

std::string system_reason(int error) {
  return std::strerror(error);
}

// Always returns false, so a failing step can be written as "return set_error(...)"; a null
// `error` drops the text.
bool set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// The user id of the other end as the kernel reports it (SO_PEERCRED), not anything the peer
// sends; nullopt when the query fails.
std::optional<uid_t> peer_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// Sets SO_RCVTIMEO or SO_SNDTIMEO in whole seconds; a blocked recv or send then fails with an
// error instead of waiting on.
void set_time_limit(int fd, int option, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error rather than SIGPIPE. EINTR is retried, and any other failure, a timeout or a zero-byte
// send returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class LineRead { line, too_long, ended };

// Reads up to the first "\n" (not included) or the limit.
LineRead read_line(int fd, std::size_t limit, std::string& line) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineRead::ended;
    const std::string_view piece(buffer, static_cast<size_t>(n));
    const size_t end = piece.find('\n');
    line.append(piece.substr(0, end));
    if (line.size() > limit) return LineRead::too_long;
    if (end != std::string_view::npos) return LineRead::line;
  }
}

// Compact (-1 indent) and not ASCII-escaped, so UTF-8 text passes as is. error_handler_t::replace
// substitutes invalid UTF-8 instead of throwing, and the "\n" ends the wire line.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool is_string_array(const json& value) {
  if (!value.is_array() || value.size() > kMaxArguments) return false;
  for (const json& element : value)
    if (!element.is_string()) return false;
  return true;
}

// The GBK home folder becomes a UTF-8 path with trailing slashes stripped, except a lone "/".
// "/home/a//" gives "/home/a/.livekeep.sock", and "/" gives "//.livekeep.sock".
std::string native_socket_path(std::string_view home_folder) {
  std::string home = gbk_to_utf8(home_folder);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/" + std::string(kControlSocketName);
}

}  // namespace

// Every field is written, even an empty argument list or input, so decode_request on the other
// side sees them all.
std::string encode_request(const CommandRequest& request) {
  return dump(json{{"version", kControlProtocolVersion},
                   {"command", request.command},
                   {"arguments", request.arguments},
                   {"input", request.input}});
}

std::string encode_reply(const CommandReply& reply) {
  return dump(json{{"version", kControlProtocolVersion},
                   {"exit", reply.exit_code},
                   {"out", reply.out},
                   {"err", reply.err}});
}

// The length is checked before parsing. Parsing with exceptions off turns malformed JSON into a
// discarded value, which fails the is_object test. Version and command are required; arguments and
// input may be absent and then stay empty.
std::optional<CommandRequest> decode_request(std::string_view line, std::string* error) {
  auto fail = [error](const char* why) -> std::optional<CommandRequest> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (line.size() > kMaxControlRequestBytes) return fail("the request is too long");
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return fail("the request is not a JSON object");
  const auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer())
    return fail("the request names no protocol version");
  if (*version != kControlProtocolVersion) return fail("unsupported protocol version");
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return fail("the request names no command");
  CommandRequest request;
  request.command = command->get<std::string>();
  if (const auto args = value.find("arguments"); args != value.end()) {
    if (!is_string_array(*args)) return fail("the arguments are not a list of texts");
    request.arguments = args->get<std::vector<std::string>>();
  }
  if (const auto input = value.find("input"); input != value.end()) {
    if (!input->is_string()) return fail("the input is not a text");
    request.input = input->get<std::string>();
  }
  return request;
}

// Unlike decode_request, all four fields are required and no reason is given. An empty line, as
// read_line leaves on a closed connection, does not parse to an object and yields nothing.
std::optional<CommandReply> decode_reply(std::string_view line) {
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("version");
  const auto exit = value.find("exit");
  const auto out = value.find("out");
  const auto err = value.find("err");
  if (version == value.end() || *version != kControlProtocolVersion) return std::nullopt;
  if (exit == value.end() || !exit->is_number_integer()) return std::nullopt;
  if (out == value.end() || !out->is_string() || err == value.end() || !err->is_string())
    return std::nullopt;
  return CommandReply{exit->get<int>(), out->get<std::string>(), err->get<std::string>()};
}

ControlServer::ControlServer(Handler handler) : handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
  stop();
}

std::string ControlServer::socket_path() const {
  return path_.empty() ? std::string() : utf8_to_gbk(path_);
}

// Refuses a second start while listening. Each failure returns false before any member is set, so
// the server stays stopped.
bool ControlServer::start(std::string_view home_folder, std::string* error) {
  if (listen_fd_ >= 0) return set_error(error, "already listening");
  const std::string target = native_socket_path(home_folder);
  // Made in a folder only this user can enter, owner-only, then moved into
  // place: no moment exists when another user could connect, and a socket a
  // dead holder left is replaced in one step.
  std::string folder = target.substr(0, target.rfind('/')) + "/.livekeep-socket-XXXXXX";
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700, beside the target so the
  // later rename stays on one file system.
  if (::mkdtemp(folder.data()) == nullptr)
    return set_error(error,
                     "cannot make a private folder beside " + target + ": " + system_reason(errno));
  const std::string made = folder + "/s";
  // Runs on every return from start. After a successful rename "s" no longer exists and its unlink
  // simply fails; rmdir then removes the emptied temporary folder. It holds references, so it is
  // declared after both strings.
  struct FolderRemover {
    const std::string& folder;
    const std::string& made;
    ~FolderRemover() {
      ::unlink(made.c_str());
      ::rmdir(folder.c_str());
    }
  } remover{folder, made};

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return set_error(error, "cannot make a socket: " + system_reason(errno));
  const UnixAddress address(made);
  if (!address.valid()) return set_error(error, "the socket's path is too long: " + target);
  // chmod comes after bind creates the socket file and before listen, while the private folder
  // still hides it from other users.
  if (::bind(fd.get(), address.get(), address.size()) != 0 || ::chmod(made.c_str(), 0600) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return set_error(error, "cannot listen on " + target + ": " + system_reason(errno));
  // rename replaces any existing socket at the target in one step.
  if (::rename(made.c_str(), target.c_str()) != 0)
    return set_error(error, "cannot place the socket at " + target + ": " + system_reason(errno));
  // Identity of the placed socket, compared by stop before unlinking, so a socket another holder
  // put there later is left alone.
  struct stat placed {};
  if (::lstat(target.c_str(), &placed) == 0) {
    socket_inode_ = placed.st_ino;
    socket_device_ = placed.st_dev;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    ::unlink(target.c_str());
    return set_error(error, "cannot make an event descriptor: " + system_reason(errno));
  }
  // The descriptors are stored before the thread starts because accept_loop reads the members, not
  // locals.
  path_ = target;
  listen_fd_ = fd.release();
  wake_fd_ = wake.release();
  try {
    accept_thread_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  } catch (const std::system_error&) {
    // listen_fd_ is already set, so stop() closes everything, and an unstarted jthread is simply
    // not joined.
    stop();
    return set_error(error, "cannot start the control socket's thread");
  }
  return true;
}

// A no-op until start succeeded. The order matters: the accept thread is joined before listen_fd_
// is closed, so poll never sees a closed descriptor, and connections are reaped with their stop
// requested so handlers hear should_abort.
void ControlServer::stop() {
  if (listen_fd_ < 0) return;
  accept_thread_.request_stop();
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, making it readable and ending the accept loop's poll.
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The descriptor cannot be full; the stop request is seen at the next wake anyway.
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  reap_connections(true);
  // Removed only while it is still the one this server placed.
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_ino == socket_inode_ &&
      now.st_dev == socket_device_)
    ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
}

// Blocks in poll on both the listening socket and the eventfd, with no timeout; only the eventfd
// or a poll error other than EINTR ends the loop.
void ControlServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    // Only this user (or the superuser) may command the program.
    const auto user = peer_user(client.get());
    // A refused client's UniqueFd closes it at `continue`, with no reply.
    if (!user || (*user != ::geteuid() && *user != 0)) continue;
    // Finished connections are joined before counting, so ended threads never take a slot.
    reap_connections(false);
    std::lock_guard lock(connections_mutex_);
    // At the limit a "busy" reply with exit 1 is sent under a one-second send limit, so a slow
    // client holds the accept thread only briefly.
    if (static_cast<int>(connections_.size()) >= kMaxControlConnections) {
      set_time_limit(client.get(), SO_SNDTIMEO, 1s);
      write_all(client.get(),
                encode_reply({1, "", "livekeep-cli: the running program is busy; try again\n"}));
      continue;
    }
    // Shared with the thread, which sets it after closing the descriptor; reap_connections(false)
    // joins only threads whose flag is set.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
      connections_.push_back(
          {std::jthread([this, fd = client.get(), ended](std::stop_token connection_stop) {
             serve(fd, connection_stop);
             ::close(fd);
             ended->store(true);
           }),
           ended});
      // Released only after push_back succeeded: if making the thread throws, `client` still owns
      // the descriptor and closes it.
      client.release();
    } catch (const std::system_error&) {
      // No thread: the client sees the connection close without a reply.
    }
  }
}

// Both time limits are set before reading, so neither a silent client nor one that will not read
// its reply holds this thread for long.
void ControlServer::serve(int fd, const std::stop_token& stop) {
  set_time_limit(fd, SO_RCVTIMEO,
                 std::chrono::duration_cast<std::chrono::seconds>(kRequestReadLimit));
  set_time_limit(fd, SO_SNDTIMEO,
                 std::chrono::duration_cast<std::chrono::seconds>(kReplyWriteLimit));
  std::string line;
  CommandReply reply;
  switch (read_line(fd, kMaxControlRequestBytes, line)) {
    case LineRead::ended:
      // A client that closed without sending anything gets no reply.
      if (line.empty()) return;
      [[fallthrough]];  // a last line without its end still counts
    case LineRead::line: {
      std::string error;
      const auto request = decode_request(line, &error);
      if (!request) {
        reply = {2, "", "livekeep-cli: the running program refused the request: " + error + "\n"};
        break;
      }
      // The abort check captures `stop` by reference, which stays valid for the length of the
      // handler call.
      reply = handler_(*request, [&stop] { return stop.stop_requested(); });
      break;
    }
    case LineRead::too_long:
      reply = {2, "", "livekeep-cli: the running program refused the request: it is too long\n"};
      break;
  }
  // A failed write is not reported; the thread's lambda closes the descriptor either way.
  write_all(fd, encode_reply(reply));
}

// With `all` every connection is taken and asked to stop, otherwise only those whose ended flag is
// set. splice moves the list nodes without copying the jthreads.
void ControlServer::reap_connections(bool all) {
  std::list<Connection> done;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->ended->load()) {
        if (all) it->thread.request_stop();
        done.splice(done.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a connection's handler may take its time.
  done.clear();
}

// Checks the socket every 100 ms until `wait_for_socket` has passed; with the default zero there
// is a single attempt. The outcome stays nothing_running when no socket of this user appears or
// only refused connections are met.
AskResult ask_running_program(std::string_view home_folder, const CommandRequest& request,
                              std::chrono::milliseconds wait_for_socket) {
  const std::string path = native_socket_path(home_folder);
  const auto deadline = std::chrono::steady_clock::now() + wait_for_socket;
  AskResult result;
  UniqueFd fd;
  while (true) {
    struct stat st {};
    // Only a socket of this user is trusted with the command.
    const bool present =
        ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (present) {
      // Assigning a new UniqueFd closes the socket from a previous refused attempt.
      fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const UnixAddress address(path);
      if (!fd.valid() || !address.valid()) {
        result.outcome = AskOutcome::failed;
        result.error = "cannot reach " + path;
        return result;
      }
      if (::connect(fd.get(), address.get(), address.size()) == 0) break;
      // A socket nobody listens on is what a program that died leaves.
      if (errno != ECONNREFUSED && errno != ENOENT) {
        result.outcome = AskOutcome::failed;
        result.error = "cannot connect to " + path + ": " + system_reason(errno);
        return result;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return result;  // nothing running
    std::this_thread::sleep_for(100ms);
  }
  // From here every early return reports failed.
  result.outcome = AskOutcome::failed;
  const auto user = peer_user(fd.get());
  // Only the same user is accepted here, whereas the server also lets the superuser in.
  if (!user || *user != ::geteuid()) {
    result.error = "the program on " + path + " runs as another user; not asked";
    return result;
  }
  // Only receiving is limited, by the half-hour reply wait; the request is small and sent at once.
  set_time_limit(fd.get(), SO_RCVTIMEO,
                 std::chrono::duration_cast<std::chrono::seconds>(kReplyWaitLimit));
  if (!write_all(fd.get(), encode_request(request))) {
    result.error = "the running program did not take the request";
    return result;
  }
  std::string line;
  // On ended, the partial or empty line fails decode_reply and gives the "no reply" error below.
  if (read_line(fd.get(), kMaxReplyBytes, line) == LineRead::too_long) {
    result.error = "the running program's reply is too long";
    return result;
  }
  const auto reply = decode_reply(line);
  if (!reply) {
    result.error = "the running program gave no reply (it may be ending)";
    return result;
  }
  result.outcome = AskOutcome::answered;
  result.reply = *reply;
  return result;
}

}  // namespace livekeep
