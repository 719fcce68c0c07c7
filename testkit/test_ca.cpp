/*
 * Builds sets of PEM text, each from a new self-signed CA and a localhost leaf signed by it. One
 * routine makes both kinds of certificate, and a null issuer selects the CA form. The OpenSSL
 * objects live only while a set is built; callers get references to strings in function-local
 * statics, so the first call to each accessor pays for the generation. The CA key is freed without
 * being exported, so no further leaf can be signed later.
 */
#include "testkit/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testkit {

namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "testkit: %s\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fatal("key generation");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fatal("certificate extension");
  // Adds a copy at the end of the list (-1), so the local extension must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Backdated by an hour, so a slightly slow clock doesn't find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in first.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  if (issuer == nullptr) {
    AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) Fatal("certificate signing");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TestCertificates MakeCertificates(const char* ca_name) {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, ca_name, nullptr, nullptr, 1);
  EVP_PKEY* leaf_key = NewKey();
  X509* leaf = NewCert(leaf_key, "localhost", ca, ca_key, 2);
  TestCertificates c{CertPem(ca), CertPem(leaf), KeyPem(leaf_key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return c;
}

}  // namespace

const TestCertificates& TestCA() {
  static const TestCertificates certs = MakeCertificates("Tolm Test CA");
  return certs;
}

const TestCertificates& UntrustedCA() {
  static const TestCertificates certs = MakeCertificates("Tolm Untrusted CA");
  return certs;
}

}  // namespace testkit
