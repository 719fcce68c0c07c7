// A scripted stand-in for the WhatsApp chat service, for tests: a loopback web socket (ws, or wss with the test CA)
// that checks the connection header and framing, plays the server side of the Noise XX handshake with its own root
// key and certificate chain, reads the client payload, and then answers requests from a routing table and injects
// nodes while recording everything the client sent. A request that no route answers gets an error answer and is
// recorded as a problem, so a test missing a route fails on it instead of waiting for a time-out. Pre-key fetches,
// device-list and LID queries and messages are answered from the fake peer devices and the directory it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
#include "testkit/pellix/directory.h"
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

class FakeDevice;

// Which requests ("iq" nodes of type "get" or "set") a route answers; an empty field matches anything. `child` is the
// tag of the request's first child.
struct RouteKey {
  std::string xmlns;
  std::string type;
  std::string child;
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
  // Problems with the client's bytes (a wrong header, a bad frame, an undecodable node or payload) and with what it
  // asked for (a request no route answers, a message part for a device the service does not know).
  virtual std::vector<std::string> Problems() const = 0;
  // The request headers of the web-socket opening, names in lower case.
  virtual std::map<std::string, std::string> RequestHeaders() const = 0;
  // The client's own address as its login payload gave it (user and device on the user server); empty before the
  // handshake or for a registration.
  virtual pellix::types::JID ClientJID() const = 0;
  // The address the connection came from.
  virtual std::string PeerAddress() const = 0;
};

class ScriptedService {
 public:
  struct Options {
    bool tls = false;
  };
  // Returns true when it handled the node; otherwise the routing table applies.
  using NodeScript = std::function<bool(ScriptedSession&, const pellix::binary::Node&)>;
  using LoginScript = std::function<void(ScriptedSession&)>;
  // Answers one request (or leaves it unanswered on purpose).
  using RouteHandler = std::function<void(ScriptedSession&, const pellix::binary::Node&)>;
  using NodePredicate = std::function<bool(const pellix::binary::Node&)>;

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
  // Runs before the routing table for every node the client sends.
  void SetOnNode(NodeScript script);
  // Adds a route. Of the routes that match a request the one added last answers it, so a test's route takes over
  // from a built-in one (pings, passive, pre-keys, device lists and LIDs, "md").
  void Route(RouteKey key, RouteHandler handler);
  void SetAnswerPings(bool answer);
  void SetServerPreKeyCount(int count);
  int ServerPreKeyCount() const;

  // The n-th session (0-based) once it was accepted, or null after the timeout.
  std::shared_ptr<ScriptedSession> Session(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  size_t Sessions() const;
  std::vector<PreKeyUpload> Uploads() const;
  // The problems of every session, in session order.
  std::vector<std::string> Problems() const;
  // The first node that the client sent in any session and that `predicate` accepts, waiting up to `bound` for it.
  std::optional<pellix::binary::Node> WaitFor(const NodePredicate& predicate,
                                              std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Sends a node to the client on the newest session whose handshake is done; false when there is none or the
  // write failed. A "message" node is kept until the client answers it with a receipt or an ack, and the service
  // delivers the unanswered ones again, in the order they were first sent, to each later session that logs in.
  bool Inject(const pellix::binary::Node& node);
  // The ids of the injected messages that no receipt or ack answered yet, in the order they were sent.
  std::vector<std::string> Unanswered() const;

  // Fake peer devices: fetching pre-keys of a device hands out its bundle, a message with an "enc" for it is
  // decrypted by it, and the directory lists it.
  void AddDevice(std::shared_ptr<FakeDevice> device);
  std::shared_ptr<FakeDevice> Device(const pellix::types::JID& jid) const;
  // The table that answers device-list and LID queries.
  testkit::Directory& Directory();

  // Built-in answers, also for scripts: an iq result or error to a request.
  static pellix::binary::Node Result(const pellix::binary::Node& request, pellix::binary::Value content = {});
  static pellix::binary::Node ErrorAnswer(const pellix::binary::Node& request, int code, std::string text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
