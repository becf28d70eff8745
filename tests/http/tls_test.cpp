/*
 * Checks that every way the library fetches over HTTPS (a fresh client, a reused client,
 * web_request and download_to_file) verifies the peer and host name against the trusted
 * certificates, and tells the certificate failure handler the failing host and a reason. fetch
 * reduces each way to a Fetched result. secure_server gives an unstarted TLS server with a
 * certificate from make_certificate. ScopedExtraCa and CertificateFailureLog change process-wide
 * state, so each must be created before the fetches it governs and destroyed after them. Later
 * tests cover the system CA folder, a missing extra file, redirects, throwing handlers, the
 * once-per-host reporter, raw curl options and empty CA stores.
 */
#include "http/tls.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "http/download.h"
#include "http/http_client.h"
#include "http/http_test_util.h"
#include "http/internal/tls_checks.h"
#include "http/web_request.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

using test::CertificateFailureLog;
using test::ScopedExtraCa;
using test::TempDir;
using test::TlsFiles;

// kAllCalls lets each test run the same check through all four request paths; client_second
// exercises a client that has already sent once.
enum class Call { client_first, client_second, web, download };
constexpr Call kAllCalls[] = {Call::client_first, Call::client_second, Call::web, Call::download};

// Labels for SCOPED_TRACE; "?" only for a value outside the enum.
const char* call_name(Call call) {
  switch (call) {
    case Call::client_first:
      return "client, first send";
    case Call::client_second:
      return "client, second send";
    case Call::web:
      return "web_request";
    case Call::download:
      return "download_to_file";
  }
  return "?";
}

// Defaults describe a failure, so `return {}` in fetch means "not ok, empty body". `download` is
// meaningful only for Call::download.
struct Fetched {
  bool ok = false;  // the call succeeded
  std::string body;
  DownloadResult download = DownloadResult::other_failure;  // of a download
};

// For client_second, the first open/send result is ignored; only the second send on the same
// client decides `ok`, proving verification is not skipped on reuse. web counts as ok only on
// status 200. download never cancels, because its step callback always proceeds.
Fetched fetch(Call call, const std::string& url, const TempDir& dir) {
  switch (call) {
    case Call::client_first:
    case Call::client_second: {
      HttpClient client;
      if (call == Call::client_second) {
        // The same client and connection again: every send is checked.
        if (!client.open("GET", url)) return {};
        client.send();
      }
      if (!client.open("GET", url)) return {};
      const bool sent = client.send();
      return {sent, client.response_text()};
    }
    case Call::web: {
      WebRequest request;
      request.url = url;
      const WebResponse response = web_request(request);
      return {response.status == 200, response.body};
    }
    case Call::download: {
      const std::string file = dir.file("download.bin");
      // Drops any file left by an earlier call, so the body read back can only come from this
      // download.
      std::remove(file.c_str());
      const DownloadResult result =
          download_to_file(url, file, [] { return DownloadStep::proceed; });
      return {result == DownloadResult::finished, test::file_text(file), result};
    }
  }
  return {};
}

// A TLS server answering "secure" at "/".
std::unique_ptr<test::HttpTestServer> secure_server(const TlsFiles& tls) {
  // The server is returned unstarted; callers must call start() before fetching.
  auto server = std::make_unique<test::HttpTestServer>(tls);
  server->routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  return server;
}

std::string host_of(const test::HttpTestServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

TEST(Tls, EveryCallVerifiesPeerAndNameAgainstTheTrustedCertificates) {
  TempDir dir;
  struct Case {
    std::string name;
    test::CertificateOptions certificate;
    bool trusted;  // the certificate is the extra CA file
    bool accepted;
    std::string reason_part;  // of the handler's reason when refused
  };
  test::CertificateOptions good;
  test::CertificateOptions expired;
  expired.stem = "expired";
  expired.expired = true;
  test::CertificateOptions elsewhere;
  elsewhere.stem = "elsewhere";
  elsewhere.common_name = "elsewhere.invalid";
  elsewhere.alt_names = "DNS:elsewhere.invalid";
  const Case cases[] = {
      {"self-signed, not trusted", good, false, false, "self-signed"},
      {"self-signed, trusted", good, true, true, ""},
      {"expired, trusted", expired, true, false, "expired"},
      {"another name, trusted", elsewhere, true, false, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const TlsFiles tls = test::make_certificate(dir.path(), c.certificate);
    ASSERT_FALSE(tls.certificate.empty()) << c.name;
    auto server = secure_server(tls);
    ASSERT_TRUE(server->start());
    // An empty path leaves only the system store trusted; the previous setting is restored when
    // each iteration ends.
    ScopedExtraCa trust(c.trusted ? tls.certificate : std::string());
    for (Call call : kAllCalls) {
      SCOPED_TRACE(c.name + std::string(", ") + call_name(call));
      // A new log per call, so the failures checked belong to this call alone.
      CertificateFailureLog told;
      std::string url = server->url("/");
      if (call == Call::client_first)
        url.replace(0, 5, "HTTPS");  // an upper-case scheme is TLS too
      const Fetched fetched = fetch(call, url, dir);
      EXPECT_EQ(fetched.ok, c.accepted);
      // A refused call must yield no body at all.
      EXPECT_EQ(fetched.body, c.accepted ? "secure" : "");
      if (call == Call::download && !c.accepted) {
        EXPECT_EQ(fetched.download, DownloadResult::other_failure);
      }
      const auto failures = told.failures();
      if (c.accepted) {
        EXPECT_TRUE(failures.empty());
        continue;
      }
      // Stops the test if nothing was reported, since back() below needs an entry.
      ASSERT_FALSE(failures.empty());
      EXPECT_EQ(failures.back().host, host_of(*server));
      EXPECT_NE(failures.back().reason.find(c.reason_part), std::string::npos)
          << failures.back().reason;
    }
  }
}

// The folder holds the certificate under its subject hash, as the system's
// CA folder holds each authority.
bool put_in_hashed_folder(const std::string& certificate, const std::string& folder) {
  // Copies the PEM under "<subject hash as 8 hex digits>.0", the naming OpenSSL uses to look a
  // certificate up in a CA folder. A name of 11 bytes with its terminator fits `name[16]`.
  // copy_file fails, returning false, if that name already exists.
  FILE* in = std::fopen(certificate.c_str(), "rb");
  if (in == nullptr) return false;
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (cert == nullptr) return false;
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return std::filesystem::copy_file(certificate, folder + "/" + name, error);
}

// With no extra file, the folder's certificate is accepted and the other is refused. With the
// other named as the extra file, both must be accepted.
TEST(Tls, TheSystemFolderStaysTrustedBesideTheExtraFile) {
  // Naming an extra file replaces curl's built-in bundle; the system's
  // folder must still be consulted next to it.
  EXPECT_TRUE(std::filesystem::is_directory(http_internal::system_ca_folder()))
      << http_internal::system_ca_folder();

  TempDir dir;
  test::CertificateOptions in_folder_options;
  in_folder_options.stem = "in-folder";
  // Distinct subjects, as distinct authorities have: a store looks
  // certificates up by subject.
  in_folder_options.common_name = "folder authority";
  test::CertificateOptions extra_options;
  extra_options.stem = "extra";
  extra_options.common_name = "extra authority";
  const TlsFiles in_folder = test::make_certificate(dir.path(), in_folder_options);
  const TlsFiles extra = test::make_certificate(dir.path(), extra_options);
  ASSERT_TRUE(put_in_hashed_folder(in_folder.certificate, dir.file("ca-folder")));
  auto folder_server = secure_server(in_folder);
  auto extra_server = secure_server(extra);
  ASSERT_TRUE(folder_server->start());
  ASSERT_TRUE(extra_server->start());

  // Process-wide override; it is reset at the end, or later tests would see the temporary folder.
  http_internal::set_system_ca_folder_for_testing(dir.file("ca-folder"));
  struct Case {
    std::string extra_file;
    bool folder_accepted;
    bool extra_accepted;
  };
  const Case cases[] = {
      {"", true, false},
      {extra.certificate, true, true},
  };
  for (const Case& c : cases) {
    ScopedExtraCa trust(c.extra_file);
    for (Call call : kAllCalls) {
      SCOPED_TRACE(c.extra_file + ", " + call_name(call));
      EXPECT_EQ(fetch(call, folder_server->url("/"), dir).ok, c.folder_accepted);
      EXPECT_EQ(fetch(call, extra_server->url("/"), dir).ok, c.extra_accepted);
    }
  }
  // An empty path restores the real folder, which the following check confirms is no longer the
  // temporary one.
  http_internal::set_system_ca_folder_for_testing("");
  EXPECT_NE(http_internal::system_ca_folder(), dir.file("ca-folder"));
}

// extra_ca_file reports the path as set, though the file does not exist. Every HTTPS call must
// fail with a reason naming the file, while plain HTTP through ReplyServer still succeeds.
TEST(Tls, AnUnreadableExtraFileFailsHttpsAsACertificateFailure) {
  TempDir dir;
  const TlsFiles tls = test::make_self_signed_certificate(dir.path());
  auto server = secure_server(tls);
  ASSERT_TRUE(server->start());
  test::ReplyServer plain(test::http_reply(200, "plain"));
  ScopedExtraCa trust(dir.file("missing.pem"));
  EXPECT_EQ(extra_ca_file(), dir.file("missing.pem"));
  for (Call call : kAllCalls) {
    SCOPED_TRACE(call_name(call));
    CertificateFailureLog told;
    EXPECT_FALSE(fetch(call, server->url("/"), dir).ok);
    ASSERT_FALSE(told.failures().empty());
    EXPECT_EQ(told.failures().back().host, host_of(*server));
    EXPECT_NE(told.failures().back().reason.find("missing.pem"), std::string::npos)
        << told.failures().back().reason;
    // Plain HTTP has no certificate to check.
    EXPECT_TRUE(fetch(call, plain.url("/"), dir).ok);
  }
}

// The plain server answers 302 to the TLS server. The reported host must be the TLS server reached
// after the redirect, not the one first asked.
TEST(Tls, TheHandlerHearsTheHostThatFailedAfterARedirect) {
  TempDir dir;
  auto secure = secure_server(test::make_self_signed_certificate(dir.path()));
  ASSERT_TRUE(secure->start());
  test::ReplyServer redirect(test::http_reply(302, "", "Location: " + secure->url("/") + "\r\n"));
  ScopedExtraCa trust("");
  for (Call call : kAllCalls) {
    SCOPED_TRACE(call_name(call));
    CertificateFailureLog told;
    EXPECT_FALSE(fetch(call, redirect.url("/"), dir).ok);
    ASSERT_FALSE(told.failures().empty());
    EXPECT_EQ(told.failures().back().host, host_of(*secure));
  }
}

// The handler is set directly and throws on each failure. Every fetch must still return a failure
// rather than let the exception out.
TEST(Tls, AThrowingHandlerNeverCrossesTheCall) {
  TempDir dir;
  auto server = secure_server(test::make_self_signed_certificate(dir.path()));
  ASSERT_TRUE(server->start());
  ScopedExtraCa trust("");
  int calls = 0;
  set_certificate_failure_handler([&calls](std::string_view, std::string_view) {
    ++calls;
    throw std::runtime_error("the front end is gone");
  });
  for (Call call : kAllCalls) {
    SCOPED_TRACE(call_name(call));
    EXPECT_FALSE(fetch(call, server->url("/"), dir).ok);
  }
  set_certificate_failure_handler({});
  const int told = calls;
  // At least one report for each of the four request paths.
  EXPECT_GE(told, 4);
  // Told nobody once cleared; the calls still fail.
  EXPECT_FALSE(fetch(Call::web, server->url("/"), dir).ok);
  EXPECT_EQ(calls, told);
}

// Three rounds against two self-signed hosts make six failures but only two notices, one per host.
// The notice is GBK text, converted to UTF-8 to check that it starts with the fixed lead-in naming
// the first host. After the reporter's scope ends, further failures add nothing to `said`.
TEST(Tls, TheReporterSaysOncePerHostAndNothingAfterItsEnd) {
  TempDir dir;
  auto first = secure_server(test::make_self_signed_certificate(dir.path()));
  ASSERT_TRUE(first->start());
  TempDir other_dir;
  // A second directory gives the second server its own certificate files.
  auto second = secure_server(test::make_self_signed_certificate(other_dir.path()));
  ASSERT_TRUE(second->start());
  ScopedExtraCa trust("");
  std::vector<std::string> said;
  {
    CertificateFailureReporter reporter(
        [&said](std::string_view notice) { said.emplace_back(notice); });
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(fetch(Call::web, first->url("/"), dir).ok);
      EXPECT_FALSE(fetch(Call::client_first, second->url("/"), other_dir).ok);
    }
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(gbk_to_utf8(said[0]).rfind("无法验证 " + host_of(*first) + " 的证书：", 0), 0u)
        << gbk_to_utf8(said[0]);
    EXPECT_NE(said[0].find("self-signed"), std::string::npos);
    EXPECT_NE(said[1].find(host_of(*second)), std::string::npos);
  }
  EXPECT_FALSE(fetch(Call::web, first->url("/"), dir).ok);
  EXPECT_FALSE(fetch(Call::download, first->url("/"), dir).ok);
  EXPECT_EQ(said.size(), 2u);
}

// Turning off peer, host or proxy peer verification, or replacing the CA file or folder, through
// the raw option setter must be refused.
TEST(Tls, RawOptionsCannotLoosenTheChecks) {
  HttpClient client;
  const long off = 0;
  for (CURLoption option :
       {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYPEER}) {
    EXPECT_FALSE(client.set_option(0, option, &off, sizeof off)) << option;
  }
  const std::string path = "/tmp/any.pem";
  EXPECT_FALSE(client.set_option(0, CURLOPT_CAINFO, path.data(), path.size()));
  EXPECT_FALSE(client.set_option(0, CURLOPT_CAPATH, path.data(), path.size()));
}

// A minimal system may lack the CA package: the program must notice an empty
// store rather than fail every host with a puzzling reason.
TEST(Tls, AnEmptyCaStoreIsNoticed) {
  // An empty bundle path with an empty folder, or a missing file and folder, or a blank file with
  // a folder holding only a README, count as no store. A hash-named folder entry, or a bundle with
  // a certificate, counts as present.
  TempDir dir;
  std::filesystem::create_directories(dir.file("empty"));
  std::filesystem::create_directories(dir.file("hashed"));
  std::filesystem::create_directories(dir.file("links-only"));
  const TlsFiles tls = test::make_self_signed_certificate(dir.path());
  // The name has the hashed-folder shape but is not the certificate's real subject hash; the case
  // still expects the folder to count as present.
  std::filesystem::copy_file(tls.certificate, dir.file("hashed/0a1b2c3d.0"));
  std::filesystem::copy_file(tls.certificate, dir.file("bundle.crt"));
  std::FILE* blank = std::fopen(dir.file("blank.crt").c_str(), "w");
  ASSERT_NE(blank, nullptr);
  std::fclose(blank);
  std::FILE* readme = std::fopen(dir.file("links-only/README").c_str(), "w");
  ASSERT_NE(readme, nullptr);
  std::fclose(readme);

  struct Case {
    std::string bundle;
    std::string folder;
    bool present;
  };
  const Case cases[] = {
      {"", dir.file("empty"), false},
      {dir.file("missing.crt"), dir.file("missing-folder"), false},
      {dir.file("blank.crt"), dir.file("links-only"), false},
      {"", dir.file("hashed"), true},
      {dir.file("bundle.crt"), dir.file("empty"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle + " | " + c.folder);
    EXPECT_EQ(http_internal::ca_store_present(c.bundle, c.folder), c.present);
  }
  // This machine installs the CA package with the build dependencies.
  EXPECT_TRUE(system_ca_store_present());
  // With the system store present, the notice is empty.
  EXPECT_EQ(missing_ca_store_notice(), "");
}

}  // namespace
}  // namespace livekeep
