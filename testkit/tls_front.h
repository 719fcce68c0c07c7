// A TLS front for a plain TCP server in tests: accepts TLS on a loopback port with a certificate of the caller's and
// forwards each connection's bytes, both ways, to the server behind it on the loopback. In front of a plain HTTP
// proxy it makes an https proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testkit {

class TlsFront {
 public:
  // Forwards to 127.0.0.1:`backend_port`; serves the given certificate chain and key (PEM).
  TlsFront(uint16_t backend_port, const std::string& cert_pem, const std::string& key_pem);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t Port() const;
  // Connections whose TLS handshake completed, and those whose handshake failed.
  int Handshakes() const;
  int FailedHandshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
