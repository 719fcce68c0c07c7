/*
 * Performs the client side of a SOCKS5 or HTTP CONNECT exchange on a stream the caller has
 * connected. Both functions write a request, read the answer and return success only once the
 * proxy has accepted the target, after which the stream carries tunnelled bytes. Refusals and
 * malformed answers become NetworkError failures through ProxyFailure, while errors of the stream
 * itself are passed on unchanged. After a failure the exchange may have stopped halfway, so the
 * stream cannot be reused for another attempt.
 */
#include "pellix/socket/proxy_tunnel.h"

#include <arpa/inet.h>

#include <array>
#include <fmt/format.h>

#include "base/base64.h"
#include "pellix/socket/errors.h"

namespace pellix::socket {

namespace {

// The attached NetworkError lets callers recognise the failure by type instead of by its text.
base::Error ProxyFailure(std::string text) { return base::Error::With(NetworkError{}, std::move(text)); }

// The reply codes of a SOCKS5 connect request, as their standard names them.
std::string_view Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

// The address part of a connect request: an IPv4 or IPv6 literal as such, anything else as a name.
base::Result<Bytes> Socks5Address(const std::string& host) {
  Bytes out;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.push_back(0x01);
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    out.insert(out.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    out.push_back(0x04);
    auto* b = reinterpret_cast<const uint8_t*>(&v6);
    out.insert(out.end(), b, b + 16);
  } else {
    // The length travels in one byte, hence the bound of 255. The name is sent unresolved and the
    // proxy looks it up: "web.example" becomes 03 0b and its 11 characters.
    if (host.empty() || host.size() > 255) return base::Fail(ProxyFailure("socks connect: host name too long"));
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  return out;
}

}  // namespace

base::Status Socks5Connect(ByteStream& stream, const std::string& host, uint16_t port,
                           const std::optional<ProxyCredentials>& credentials) {
  // Offer only what we can do: no authentication, or user name and password when we have them.
  Bytes greeting = credentials ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
  if (auto s = stream.WriteAll(greeting); !s) return s;
  std::array<uint8_t, 2> chosen{};
  if (auto s = stream.ReadExact(chosen); !s) return s;
  if (chosen[0] != 0x05) return base::Fail(ProxyFailure(fmt::format("socks connect: unexpected protocol version {}", chosen[0])));
  if (chosen[1] == 0x02) {
    // A server may pick a method that was not offered; without this check the code below would
    // read an empty optional.
    if (!credentials) return base::Fail(ProxyFailure("socks connect: server asks for a user name and password"));
    // Both lengths are sent as single bytes. An empty password is allowed, an empty user name is
    // not.
    if (credentials->user.empty() || credentials->user.size() > 255 || credentials->password.size() > 255) {
      return base::Fail(ProxyFailure("socks connect: invalid user name or password length"));
    }
    // The sub-negotiation has its own version, 1 and not 5. For "ann" and "pw" the message is 01
    // 03 61 6e 6e 02 70 77.
    Bytes auth{0x01, static_cast<uint8_t>(credentials->user.size())};
    auth.insert(auth.end(), credentials->user.begin(), credentials->user.end());
    auth.push_back(static_cast<uint8_t>(credentials->password.size()));
    auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
    if (auto s = stream.WriteAll(auth); !s) return s;
    std::array<uint8_t, 2> verdict{};
    if (auto s = stream.ReadExact(verdict); !s) return s;
    if (verdict[1] != 0x00) return base::Fail(ProxyFailure("socks connect: user name and password rejected"));
  } else if (chosen[1] != 0x00) {
    // Also reached for 0xff, the server's answer when it accepts none of the offered methods.
    return base::Fail(ProxyFailure("socks connect: no acceptable authentication methods"));
  }

  auto address = Socks5Address(host);
  if (!address) return base::Fail(address.error());
  // Version 5, command CONNECT, and a reserved zero; the address and the port follow.
  Bytes request{0x05, 0x01, 0x00};
  request.insert(request.end(), address->begin(), address->end());
  // The port goes high byte first: 443 becomes 01 bb.
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port));
  if (auto s = stream.WriteAll(request); !s) return s;

  // Only the fixed part is read first: version, reply code, reserved byte and address type. The
  // type decides how much more there is.
  std::array<uint8_t, 4> reply{};
  if (auto s = stream.ReadExact(reply); !s) return s;
  if (reply[0] != 0x05) return base::Fail(ProxyFailure(fmt::format("socks connect: unexpected protocol version {}", reply[0])));
  if (reply[1] != 0x00) {
    return base::Fail(ProxyFailure(fmt::format("socks connect {}:{}: {}", host, port, Socks5ReplyText(reply[1]))));
  }
  // The bound address and port follow; they tell us nothing we need, but must be read off the stream.
  size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 4; break;
    case 0x04: rest = 16; break;
    case 0x03: {
      uint8_t len = 0;
      // A name has no fixed size; its first byte gives the length.
      if (auto s = stream.ReadExact({&len, 1}); !s) return s;
      rest = len;
      break;
    }
    default: return base::Fail(ProxyFailure("socks connect: unknown address type in reply"));
  }
  // Two more bytes for the port: an IPv4 answer leaves 6 to read. Any left behind would be taken
  // for the first tunnelled bytes.
  Bytes bound(rest + 2);
  return stream.ReadExact(bound);
}

base::Status HTTPConnect(ByteStream& stream, const std::string& host, uint16_t port,
                         const std::optional<ProxyCredentials>& credentials) {
  // Only an IPv6 literal contains a colon, and it needs brackets to set it apart from the port:
  // "::1" and 443 give "[::1]:443". The host must come without brackets, or they would be doubled.
  const bool v6 = host.find(':') != std::string::npos;
  std::string authority = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (credentials) {
    request += "Proxy-Authorization: Basic " + base::Base64Encode(credentials->user + ":" + credentials->password) + "\r\n";
  }
  request += "\r\n";
  if (auto s = stream.WriteAll(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size())); !s) return s;
  // The limit of 64 KiB keeps a proxy that never sends the blank line from growing the buffer
  // without end.
  auto head = stream.ReadThrough("\r\n\r\n", 64 * 1024);
  if (!head) return base::Fail(head.error());
  std::string_view status_line(*head);
  // The code sits at positions 9 to 11, so "HTTP/1.1 200", 12 characters, is the shortest line
  // accepted. Other 2xx codes count as failures too.
  status_line = status_line.substr(0, status_line.find("\r\n"));
  // "HTTP/1.x 200 ..."
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line.substr(9, 3) != "200") {
    // The text quotes the target and the status line but not the request, which holds the
    // credentials.
    return base::Fail(ProxyFailure(fmt::format("proxy CONNECT to {} failed: {}", authority, status_line)));
  }
  return base::Ok();
}

}  // namespace pellix::socket
