// The self-signed certificate of the stand-in's HTTPS roles. One per process:
// every stand-in of a process shows the same certificate, so a client that
// trusts it once (a process has one extra CA file) reaches them all.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace livekeep::stand_in {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct TlsIdentity {
  std::unique_ptr<X509, X509Deleter> certificate;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  explicit operator bool() const { return certificate && key; }
};

// A P-256 key and a certificate for CN=127.0.0.1 (with IP and localhost
// subject alternative names), valid from a day ago for thirty days, made in
// memory. Empty on failure.
TlsIdentity make_self_signed_identity();

// The process's identity, made on first use (thread-safe); empty when it
// could not be made.
const TlsIdentity& process_identity();
// Its certificate as PEM text; empty when there is none.
std::string process_certificate_pem();

}  // namespace livekeep::stand_in
