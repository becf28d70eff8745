#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace livekeep::test {

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

namespace {

// Deleters so unique_ptr frees the OpenSSL objects and closes the file on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// PEM writers return 1 on success; a file that cannot be opened counts as failure too.
bool write_pem(const std::string& path, const std::function<int(FILE*)>& writer) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  return file && writer(file.get()) == 1;
}

}  // namespace

TlsFiles make_certificate(const std::string& dir, const CertificateOptions& options) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return {};
  // Version values are zero-based, so 2 makes an X.509 v3 certificate, which extensions such as
  // subjectAltName require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), options.expired ? 2 : 1);
  constexpr long kDay = 24 * 60 * 60;
  // A normal certificate is valid from a day ago to 30 days ahead; an expired one was valid only
  // from two days ago until one day ago, so any check against the current time rejects it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.expired ? -2 * kDay : -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.expired ? -kDay : 30 * kDay);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed; the context below names it as both
  // for the extension.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // alt_names is an OpenSSL configuration string for subjectAltName; if it cannot be parsed no
  // extension is added and the certificate is still made.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, options.alt_names.c_str())) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed with its own key; a failure returns an empty TlsFiles.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};

  const std::string stem = dir + "/" + options.stem;
  TlsFiles files{stem + ".crt", stem + ".key"};
  const bool ok =
      write_pem(files.certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
      write_pem(files.key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  // A failed PEM write also gives an empty TlsFiles; the key is written unencrypted.
  return ok ? files : TlsFiles{};
}

TlsFiles make_self_signed_certificate(const std::string& dir, bool expired) {
  CertificateOptions options;
  options.expired = expired;
  // A separate stem lets an expired pair sit beside a valid one in the same folder.
  if (expired) options.stem = "expired";
  return make_certificate(dir, options);
}

// ---------------------------------------------------------------------------

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {}

// SSLServer loads the certificate and key from these paths; if that fails is_valid() is false and
// start refuses.
HttpTestServer::HttpTestServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())),
      tls_(true) {}

HttpTestServer::~HttpTestServer() {
  stop();
}

bool HttpTestServer::start() {
  if (!server_->is_valid()) return false;
  // Binds to a free port on the loopback address and returns it, or zero or less on failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The socket already listens, so clients may connect before the thread runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void HttpTestServer::stop() {
  // Does nothing when never started or already stopped, so the destructor can always call it; stop
  // ends the listener and join waits for listen_after_bind to return.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  // Uses the stored port, so it is meaningful only after a successful start.
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// ---------------------------------------------------------------------------

RawConnection::~RawConnection() {
  close();
}

// Returns an empty string on timeout, on the peer closing or on a receive error; if the server
// starts stopping it returns whatever has arrived.
std::string RawConnection::read_request(std::chrono::milliseconds limit) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // The head, then as many body bytes as its Content-Length announces.
  auto complete = [&head] {
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return true;
    // 17 is the length of "\r\ncontent-length:", searched in a lowercased copy so any header case
    // matches. With "Content-Length: 5" the request is complete once 5 bytes follow the blank
    // line; a head without the header is complete at the blank line.
    const size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    return head.size() >= end + 4 + length;
  };
  while (!complete() && !stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    // Slices of at most 100 ms let the loop notice stopping_.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would
    // end the test process. Partial sends continue from where they stopped.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::wait_for_stop(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // For handlers that must hold a connection open until the server shuts down; checks the flag
  // every 10 ms.
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool RawConnection::peer_closed(std::chrono::milliseconds limit) const {
  // POLLRDHUP reports that the peer shut down its writing side. Otherwise a peek returning 0 bytes
  // means an orderly close, unread data means the peer is still there, and a timeout gives false.
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // SO_LINGER on with a zero timeout makes close drop unsent data and send a reset instead of a
  // normal shutdown.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 makes a second close, such as the destructor's after reset, do nothing.
  fd_ = -1;
}

RawSocketServer::RawSocketServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back into port_.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listen_fd_);
    // On any failure listen_fd_ stays -1 and no acceptor thread starts.
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawSocketServer::~RawSocketServer() {
  stop();
}

void RawSocketServer::stop() {
  // Setting the flag first ends the accept loop and makes every RawConnection wait give up. The
  // acceptor is joined before the workers are taken, so none can be added afterwards; stop returns
  // only once every handler has returned.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock and joined outside it, so no lock is held while handlers finish.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  // The listening socket is closed only after the acceptor has stopped using it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void RawSocketServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // 50 ms poll slices so stopping_ is checked regularly.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Each connection runs its handler on its own thread; the RawConnection closes the socket when
    // the handler returns.
    workers_.emplace_back([this, fd] {
      RawConnection connection(fd, stopping_);
      handler_(connection);
    });
  }
}

std::string RawSocketServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace livekeep::test
