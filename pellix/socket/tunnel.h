// The connection a web-socket dial continues on when a proxy or a dialer of the caller's opened it: the TCP socket
// and, when the first hop is a TLS session to an https proxy, that session, inside which everything after it runs.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "base/unique_fd.h"

namespace pellix::socket {

struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TLSSession = std::unique_ptr<SSL, SSLFree>;

struct Tunnel {
  base::UniqueFd fd;
  TLSSession tls;  // none: the tunnel is the socket itself
};

}  // namespace pellix::socket
