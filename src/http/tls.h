// Certificate trust for every HTTPS call the program makes. Peers are always
// verified, name and chain, against the system's CA store; the front ends may
// add one PEM file of further trusted certificates (endpoints.json's
// "ca_file") and hear about every call a certificate check refused.
//
// Set once at start-up, before the first web call; any thread may read it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace livekeep {

// A PEM file trusted besides the system store (GBK path); empty: none. A
// file that cannot be read fails every HTTPS call as a certificate failure.
void set_extra_ca_file(std::string gbk_path);
std::string extra_ca_file();

// Whether the system's CA store holds any certificate (the folder the TLS
// library searches, or its bundle file). Without one no real host can be
// verified: a fresh minimal system may lack the CA package.
bool system_ca_store_present();
// "系统中没有 CA 证书，无法验证任何 HTTPS 主机（请安装 ca-certificates）" (GBK)
// when the store is empty, else the empty text; the front ends say it once at
// start.
std::string missing_ca_store_notice();

// Told of each call that failed because a certificate was refused or could
// not be checked: the host ("name:port" when the address names a port) and
// the TLS library's reason, both GBK. Runs on the calling thread after the
// call has failed; anything it throws is swallowed. Empty: nobody is told.
using CertificateFailureHandler =
    std::function<void(std::string_view host, std::string_view reason)>;
void set_certificate_failure_handler(CertificateFailureHandler handler);

// "无法验证 HOST 的证书：REASON" (GBK): what the front ends say.
std::string certificate_failure_notice(std::string_view host, std::string_view reason);

// While it lives, passes `say` the notice of the first failure of each host
// only (a monitor visiting a host every few seconds must not bury the user in
// the same warning). Once destroyed, `say` is never called again, whatever
// call is still in flight on another thread.
class CertificateFailureReporter {
 public:
  explicit CertificateFailureReporter(std::function<void(std::string_view notice)> say);
  ~CertificateFailureReporter();
  CertificateFailureReporter(const CertificateFailureReporter&) = delete;
  CertificateFailureReporter& operator=(const CertificateFailureReporter&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace livekeep
