// A scripted stand-in for the WhatsApp chat service, for tests: a loopback web socket (ws, or wss with the test CA)
// that checks the connection header and framing, plays the server side of the Noise XX handshake with its own root
// key and certificate chain, reads the client payload, and then answers and injects nodes by script while recording
// everything the client sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/binary/node.h"
#include "pellix/service.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "testkit/ws_server.h"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace testkit {

using CertDetails = WACert::CertChain_NoiseCertificate_Details;

// Ways to spoil the handshake, each applied where it says.
struct HandshakeTweaks {
  // Applied to the certificate details before they are encoded and signed.
  std::function<void(CertDetails&)> intermediate_details;
  std::function<void(CertDetails&)> leaf_details;
  // Applied to the signed chain.
  std::function<void(WACert::CertChain&)> chain;
  // Encrypted in place of the service's static public key.
  std::optional<pellix::Bytes> static_plaintext;
  // Applied to the server hello last.
  std::function<void(WAWebProtobufsWa6::HandshakeMessage&)> server_hello;
  // Never answer the client's first message.
  bool silent = false;
};

// One pre-key upload as the service checked it.
struct PreKeyUpload {
  size_t count = 0;
  std::vector<uint32_t> ids;
  bool well_formed = false;  // registration 4 bytes, type 0x05, identity 32 bytes, ids 3 bytes, values 32 bytes
  bool signature_valid = false;
};

class ScriptedSession {
 public:
  virtual ~ScriptedSession() = default;
  // Encrypts one frame payload holding the node (flag byte 0).
  virtual bool Send(const pellix::binary::Node& node) = 0;
  // Encrypts arbitrary frame payload bytes.
  virtual bool SendPayload(pellix::ByteView payload) = 0;
  // Encrypts with the current counter but spoils the tag, so the client drops the frame; the counter still moves.
  virtual bool SendCorrupt() = 0;
  virtual void Close(uint16_t code) = 0;
  virtual void Drop() = 0;
  virtual bool Ended() const = 0;
  // Set once the client's last handshake message decrypted.
  virtual bool HandshakeDone() const = 0;
  // Every node the client sent after the handshake, in order.
  virtual std::vector<pellix::binary::Node> Received() const = 0;
  // The decrypted client payload and static key of the handshake.
  virtual pellix::Bytes ClientPayload() const = 0;
  virtual pellix::Bytes ClientStatic() const = 0;
  // Problems with the client's bytes: a wrong header, a bad frame, an undecodable node or payload.
  virtual std::vector<std::string> Problems() const = 0;
  // The request headers of the web-socket opening, names in lower case.
  virtual std::map<std::string, std::string> RequestHeaders() const = 0;
  // The address the connection came from.
  virtual std::string PeerAddress() const = 0;
};

class ScriptedService {
 public:
  struct Options {
    bool tls = false;
  };
  // Returns true when it handled the node; otherwise the built-in answers apply.
  using NodeScript = std::function<bool(ScriptedSession&, const pellix::binary::Node&)>;
  using LoginScript = std::function<void(ScriptedSession&)>;

  explicit ScriptedService(Options options);
  ScriptedService() : ScriptedService(Options{}) {}
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // What the client must be told: URL, origin, this service's root key and serial, the TLS trust anchor.
  pellix::ServiceEndpoint Endpoint() const;

  // Scripts may be changed at any time; a session reads them for each node.
  void SetHandshakeTweaks(HandshakeTweaks tweaks);
  // Called once the handshake is done; the default sends "success".
  void SetOnLogin(LoginScript script);
  void SetOnNode(NodeScript script);
  void SetAnswerPings(bool answer);
  void SetServerPreKeyCount(int count);
  int ServerPreKeyCount() const;

  // The n-th session (0-based) once it was accepted, or null after the timeout.
  std::shared_ptr<ScriptedSession> Session(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  size_t Sessions() const;
  std::vector<PreKeyUpload> Uploads() const;

  // Built-in answers, also for scripts: an iq result or error to a request.
  static pellix::binary::Node Result(const pellix::binary::Node& request, pellix::binary::Value content = {});
  static pellix::binary::Node ErrorAnswer(const pellix::binary::Node& request, int code, std::string text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
