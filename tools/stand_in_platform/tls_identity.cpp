/*
 * Creates one self-signed P-256 certificate in memory with OpenSSL for the HTTPS roles.
 * process_identity caches it in a function-local static, so every caller in the process gets the
 * same key and certificate. process_certificate_pem exports that certificate as PEM for clients to
 * trust.
 */
#include "stand_in_platform/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace livekeep::stand_in {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct ExtensionDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. No config
  // database is used, so values must be literal.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the unique_ptr still frees the parsed extension. The result is
  // false when the value cannot be parsed or added.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

TlsIdentity make_self_signed_identity() {
  TlsIdentity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  identity.certificate.reset(X509_new());
  // operator bool needs both objects, so a failure to make either one yields an empty identity.
  if (!identity) return {};
  X509* cert = identity.certificate.get();
  // Version numbers count from zero, so 2 means X.509 v3, which is what allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting the validity a day back means a client whose clock runs slightly behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, identity.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Stand-in platform"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject name, which makes the certificate self-issued to match the
  // self-signature.
  X509_set_issuer_name(cert, name);
  if (!add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !add_extension(cert, NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert, identity.key.get(), EVP_sha256()) == 0) {
    return {};
  }
  return identity;
}

const TlsIdentity& process_identity() {
  // Made once: a P-256 key is cheap, but a per-server certificate could not
  // be trusted through the one extra CA file of a process.
  static const TlsIdentity identity = make_self_signed_identity();
  return identity;
}

std::string process_certificate_pem() {
  const TlsIdentity& identity = process_identity();
  if (!identity) return {};
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), identity.certificate.get()) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string before
  // the BIO is freed.
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace livekeep::stand_in
