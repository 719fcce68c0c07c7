/*
 * Runs a TLS client session with OpenSSL on a socket the caller owns, turning non-blocking calls
 * into blocking ones. The constructor builds the session; Handshake must come next, since it loads
 * the trust anchors and sets the name or address the certificate has to carry. WriteAll and
 * ReadExact then loop over single OpenSSL calls, and Await turns a call that could not finish into
 * a wait on waiter_, bounded by the context, or into an error. A null ssl_, after a failed
 * construction or a release, makes these calls fail.
 */
#include "pellix/socket/tls_client_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "pellix/socket/errors.h"

namespace pellix::socket {

namespace {

base::Error TLSFailure(std::string_view what, std::string_view detail) {
  return base::Error::With(NetworkError{}, fmt::format("{}: {}", what, detail));
}

// The first reason OpenSSL queued for the last failure, or `fallback`.
std::string QueuedReason(std::string_view fallback) {
  // Takes the oldest queued entry and drops the rest, so that leftovers cannot be mistaken for the
  // outcome of a later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

bool IsAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

base::Status LoadTrust(SSL_CTX* tls, const std::string& pem) {
  if (pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(tls) != 1) {
      return base::Fail(TLSFailure("tls", "cannot load the system's trust anchors"));
    }
    return base::Ok();
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Borrowed from the settings, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference to a certificate it accepts, so ours is freed either way.
    added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return base::Fail(TLSFailure("tls", "cannot load trust anchors: no certificate"));
  return base::Ok();
}

}  // namespace

TLSClientStream::TLSClientStream(int fd, const base::Context& ctx) : waiter_(fd, ctx) {
  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return;
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  // With peer verification on, a certificate that fails the check ends the handshake instead of
  // only being recorded.
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  // The session holds its own reference to the settings, so it outlives this stream.
  ssl_.reset(SSL_new(tls.get()));
  if (ssl_ && SSL_set_fd(ssl_.get(), fd) != 1) ssl_.reset();
}

base::Status TLSClientStream::Handshake(const std::string& server_name, const std::string& trust_anchor_pem) {
  ERR_clear_error();
  if (!ssl_) return base::Fail(TLSFailure("tls", QueuedReason("cannot create a session")));
  // The session already exists, but it looks up the store through these shared settings when it
  // verifies, so anchors added now still count.
  if (auto s = LoadTrust(SSL_get_SSL_CTX(ssl_.get()), trust_anchor_pem); !s) return s;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (IsAddress(server_name)) {
    // An address is checked against the certificate's addresses and is never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      return base::Fail(TLSFailure("tls", "cannot check the server's address"));
    }
  } else if (SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str()) != 1 ||
             SSL_set1_host(ssl_.get(), server_name.c_str()) != 1) {
    return base::Fail(TLSFailure("tls", "cannot set the server name"));
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // would make a plain wait look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    if (r == 1) return base::Ok();
    // The verdict stays X509_V_OK until a check fails, so ordinary waits fall through to Await.
    // Reading it first gives the exact cause, such as "hostname mismatch", rather than a general
    // handshake error.
    long verdict = SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(TLSFailure("tls handshake", fmt::format("certificate verify failed: {}",
                                                                X509_verify_cert_error_string(verdict))));
    }
    if (auto s = Await(r, "tls handshake"); !s) return s;
  }
}

base::Status TLSClientStream::Await(int result, std::string_view what) {
  int err = SSL_get_error(ssl_.get(), result);
  switch (err) {
    case SSL_ERROR_WANT_READ: return waiter_.Wait(POLLIN);
    case SSL_ERROR_WANT_WRITE: return waiter_.Wait(POLLOUT);
    case SSL_ERROR_ZERO_RETURN: return base::Fail(TLSFailure(what, "unexpected EOF"));
    case SSL_ERROR_SYSCALL: {
      // Copied before the queue is read, since those calls may change errno; zero means the
      // connection ended without a system error.
      int saved = errno;
      std::string reason = QueuedReason(saved != 0 ? std::strerror(saved) : "unexpected EOF");
      return base::Fail(TLSFailure(what, reason));
    }
    default: return base::Fail(TLSFailure(what, QueuedReason("protocol error")));
  }
}

base::Status TLSClientStream::WriteAll(ByteView data) {
  if (!ssl_) return base::Fail(TLSFailure("write", "no session"));
  while (!data.empty()) {
    ERR_clear_error();
    // SSL_write takes an int length, so one call offers at most 1 MiB: 2.5 MiB goes out in at
    // least three calls. After a wait, data is unchanged and the retry passes the same bytes, as
    // OpenSSL requires.
    int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (auto s = Await(n, "write"); !s) return s;
  }
  return base::Ok();
}

base::Status TLSClientStream::ReadExact(std::span<uint8_t> out) {
  if (!ssl_) return base::Fail(TLSFailure("read", "no session"));
  while (!out.empty()) {
    ERR_clear_error();
    // Never asks for more than out still lacks, so bytes beyond it stay in the session for the
    // next reader or for whoever takes it over.
    int n = SSL_read(ssl_.get(), out.data(), static_cast<int>(std::min<size_t>(out.size(), 1 << 20)));
    if (n > 0) {
      out = out.subspan(static_cast<size_t>(n));
      continue;
    }
    if (auto s = Await(n, "read"); !s) return s;
  }
  return base::Ok();
}

}  // namespace pellix::socket
