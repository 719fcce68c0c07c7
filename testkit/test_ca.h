// A throw-away certificate authority for loopback TLS in tests: a CA and a server certificate for localhost and
// 127.0.0.1, made in memory at start.
#pragma once

#include <string>

namespace testkit {

struct TestCertificates {
  std::string ca_pem;          // trust anchor for the client
  std::string server_cert_pem;  // leaf, signed by the CA
  std::string server_key_pem;
};

// Made once per process; the same values on every call.
const TestCertificates& TestCA();
// A second authority, unrelated to the first, with its own certificate for the same names: what a client that
// trusts only TestCA must refuse.
const TestCertificates& UntrustedCA();

}  // namespace testkit
