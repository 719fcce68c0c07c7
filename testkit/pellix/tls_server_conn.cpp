/*
 * Runs the server side of a blocking TLS connection over an already connected socket. Reads come
 * straight from a socket BIO, while writes pass through a buffering BIO first. Handshake has to
 * succeed before ReadSome or WriteAll, and it is also where a failed construction is reported.
 * Flush pushes out what the peer is waiting for, and Shutdown ends the TLS session.
 */
#include "testkit/pellix/tls_server_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <climits>

namespace testkit {

namespace {
// Both buffers hold many 16 KB records; larger ones gained nothing on loopback.
constexpr int kBufferBytes = 256 * 1024;
}  // namespace

TlsServerConn::TlsServerConn(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
  if (ssl_ == nullptr) return;
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* sock_out = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* buffer = BIO_new(BIO_f_buffer());
  // BIO_free accepts null, so one branch cleans up any mix of failed allocations. ssl_ is left
  // null, which Handshake reports as no_memory.
  if (in == nullptr || sock_out == nullptr || buffer == nullptr || BIO_set_write_buffer_size(buffer, kBufferBytes) != 1) {
    BIO_free(in);
    BIO_free(sock_out);
    BIO_free(buffer);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  out_ = BIO_push(buffer, sock_out);
  // Hands both BIO chains to ssl_, so SSL_free releases them; BIO_NOCLOSE keeps the descriptor
  // open.
  SSL_set_bio(ssl_, in, out_);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kBufferBytes);
}

TlsServerConn::~TlsServerConn() { SSL_free(ssl_); }

boost::system::error_code TlsServerConn::Failure(int ret) {
  const int err = SSL_get_error(ssl_, ret);
  // Must follow SSL_get_error, which reads this queue; a leftover entry would distort the next
  // call's result.
  ERR_clear_error();
  // A close_notify and a socket that ends without an errno both count as end of stream.
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return boost::asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) return {errno, boost::system::system_category()};
  return boost::asio::error::connection_reset;
}

void TlsServerConn::Handshake(boost::system::error_code& ec) {
  ec = {};
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return;
  }
  if (int r = SSL_accept(ssl_); r != 1) ec = Failure(r);
}

void TlsServerConn::Shutdown() {
  if (ssl_ == nullptr) return;
  (void)SSL_shutdown(ssl_);
  (void)BIO_flush(out_);
  ERR_clear_error();
}

void TlsServerConn::Flush(boost::system::error_code& ec) {
  ec = {};
  if (BIO_flush(out_) != 1) ec = boost::asio::error::broken_pipe;
}

size_t TlsServerConn::ReadSome(void* data, size_t size, boost::system::error_code& ec) {
  ec = {};
  size_t got = 0;
  if (int r = SSL_read_ex(ssl_, data, size, &got); r != 1) {
    ec = Failure(r);
    return 0;
  }
  return got;
}

size_t TlsServerConn::WriteAll(const void* data, size_t size, boost::system::error_code& ec) {
  ec = {};
  size_t done = 0;
  while (done < size) {
    size_t n = 0;
    if (int r = SSL_write_ex(ssl_, static_cast<const char*>(data) + done, size - done, &n); r != 1) {
      ec = Failure(r);
      break;
    }
    done += n;
  }
  // On failure this is the number of bytes accepted before it, less than size.
  return done;
}

}  // namespace testkit
