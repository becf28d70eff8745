// A throw-away self-signed certificate for the stand-in's HTTPS roles.
#pragma once

#include <memory>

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

}  // namespace livekeep::stand_in
