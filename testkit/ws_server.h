// A loopback web-socket server for tests (ws, or wss with the test CA), with permessage-deflate. Tests drive each
// accepted connection through blocking calls with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "pellix/util/bytes.h"

namespace testkit {

using namespace std::chrono_literals;

class ServerConn {
 public:
  struct Message {
    pellix::Bytes data;
    bool binary = true;
  };
  virtual ~ServerConn() = default;
  // The next message; nullopt when the connection ended or nothing came within the timeout.
  virtual std::optional<Message> Read(std::chrono::milliseconds timeout = 5s) = 0;
  virtual bool Write(pellix::ByteView data, bool binary = true) = 0;
  // A closing handshake with this code.
  virtual void Close(uint16_t code) = 0;
  // Ends the TCP connection without a closing handshake.
  virtual void Drop() = 0;
  // True once reading has ended (peer closed, dropped, or error).
  virtual bool Ended() const = 0;
  // The close code the peer sent, 0 when none.
  virtual uint16_t PeerCloseCode() const = 0;
  // Headers of the opening request, names in lower case.
  std::map<std::string, std::string> request_headers;
  std::string target;
  // The address the connection came from (a proxy's outgoing address when it came through one).
  std::string peer_address;
};

class WsServer {
 public:
  struct Options {
    bool tls = false;
    // Answer the opening request with this HTTP status instead of upgrading (0: upgrade).
    int reject_status = 0;
  };
  explicit WsServer(Options options);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // ws://127.0.0.1:<port>/ws/chat or wss://localhost:<port>/ws/chat
  std::string URL() const;
  uint16_t Port() const;
  // The next accepted connection, or null after the timeout.
  std::shared_ptr<ServerConn> Accept(std::chrono::milliseconds timeout = 5s);
  size_t Accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
