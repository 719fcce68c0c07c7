// The server side of one blocking TLS connection on a connected socket, for test hosts that move large bodies. Records
// are read ahead into a large buffer and written through a large buffer, so that a megabyte crosses the socket in a
// few system calls instead of two per 16 KB record; the peer is woken a few times per body instead of once a record.
// Writes stay in the buffer until Flush. Meets Asio's SyncReadStream and SyncWriteStream, so Beast parses from it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>

namespace testkit {

class TlsServerConn {
 public:
  // Takes no ownership of the socket; `ctx` must outlive the connection.
  TlsServerConn(SSL_CTX* ctx, int fd);
  ~TlsServerConn();
  TlsServerConn(const TlsServerConn&) = delete;
  TlsServerConn& operator=(const TlsServerConn&) = delete;

  void Handshake(boost::system::error_code& ec);
  // close_notify, flushed. The socket stays open.
  void Shutdown();
  void Flush(boost::system::error_code& ec);

  // One call gives what one SSL_read gives: at most a record, often from the bytes read ahead.
  size_t ReadSome(void* data, size_t size, boost::system::error_code& ec);
  // All of it, into the write buffer and out through the socket as the buffer fills.
  size_t WriteAll(const void* data, size_t size, boost::system::error_code& ec);

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      total += WriteAll(b.data(), b.size(), ec);
      if (ec) break;
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  boost::system::error_code Failure(int ret);

  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;  // the write buffer in front of the socket; owned by ssl_
};

}  // namespace testkit
