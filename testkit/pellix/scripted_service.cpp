/*
 * Plays the messaging service for a client under test over a local WebSocket server. An acceptor
 * thread gives each connection a session and a worker thread, which runs the server's half of the
 * Noise handshake, sends the login answer and then decrypts, records and handles one frame after
 * another. A node goes first to the test's script, then to the fake devices if it is a message, or
 * to a matching route if it is a request. Test threads change the scripts and read what was
 * recorded through the service object, sharing its state under one mutex and waking on one
 * condition variable.
 */
#include "testkit/pellix/scripted_service.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <set>

#include "pellix/binary/attr_utility.h"
#include "pellix/binary/codec.h"
#include "pellix/proto/proto_util.h"
#include "pellix/socket/noise_handshake.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/types/servers.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/test_ca.h"

namespace testkit {

using pellix::Bytes;
using pellix::ByteView;
using pellix::binary::Node;
using pellix::binary::NodeList;
using pellix::types::JID;
namespace keys = pellix::keys;

namespace {

// The serials tie the certificates together: the leaf names 7 as its issuer, the intermediate
// names 20261, and Endpoint gives the client 20261 as the root to expect.
constexpr uint32_t kRootSerial = 20261;
constexpr uint32_t kIntermediateSerial = 7;
constexpr uint32_t kLeafSerial = 42;

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }

// Gives an empty string both when the attribute is missing and when it holds something other than
// text, such as a JID, so callers can't tell these cases apart.
std::string Attr(const Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

// Null when the child is missing and also when its content is not raw bytes, so one null check
// covers both.
const Bytes* Content(const Node& node, std::string_view tag) {
  auto [child, found] = node.GetOptionalChildByTag({tag});
  return found ? std::get_if<Bytes>(&child.Content) : nullptr;
}

// An empty field of the key matches anything. For example {"encrypt", "get", "count"} takes only a
// get whose first child is "count", while {"w:p", "", ""} takes every request in that namespace.
bool Matches(const RouteKey& key, const Node& request) {
  // Only the first child is compared; later children never influence the choice of a route.
  auto first = [&] {
    const auto& children = request.GetChildren();
    return children.empty() ? std::string() : children.front().Tag;
  };
  return (key.xmlns.empty() || key.xmlns == Attr(request, "xmlns")) &&
         (key.type.empty() || key.type == Attr(request, "type")) && (key.child.empty() || key.child == first());
}

}  // namespace

// The state shared by the acceptor, the workers and the test's threads. Where both locks are
// needed, `mu` is taken before a session's `mu_`, as WaitFor and Inject do; a session must
// therefore never take `mu` while it holds `mu_`.
struct ScriptedService::Impl {
  Options options;
  std::unique_ptr<WsServer> server;
  // Made afresh for each service. The root signs the intermediate, and the intermediate signs the
  // leaf that carries `server_static`'s public key.
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair intermediate = keys::NewKeyPair();
  keys::KeyPair server_static = keys::NewKeyPair();

  // Guards the scripts, settings, routes and lists below. Handlers, scripts and sends run after it
  // is released, because they may need to take it again.
  mutable std::mutex mu;
  std::condition_variable changed;
  HandshakeTweaks tweaks;
  LoginScript on_login;
  NodeScript on_node;
  bool answer_pings = true;
  // Grows with each accepted upload or is set by the test; handing out bundles does not lower it.
  int prekey_count = 0;
  std::vector<std::pair<RouteKey, RouteHandler>> routes;  // in the order they were added
  // In the order of connecting, and ended sessions stay, so an index keeps meaning the same
  // connection.
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  std::vector<PreKeyUpload> uploads;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;  // by address text
  std::vector<Node> unanswered;  // injected messages waiting for the client's receipt or ack, in sending order
  testkit::Directory directory;  // locks itself
  // Atomic because the acceptor and the frame readers poll it without taking `mu`.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> workers;

  Bytes CertChain(const HandshakeTweaks& t) const;
  // Wakes WaitFor and Session; taking `mu` first means a waiter that just checked cannot miss the change.
  void Notify() {
    { std::lock_guard g(mu); }
    changed.notify_all();
  }
  // The handler of the route added last among those that match; null when none does.
  RouteHandler RouteFor(const Node& request) const {
    std::lock_guard g(mu);
    // Searching from the back lets a route added by a test override a built-in one. The handler is
    // returned as a copy, so it runs without `mu`, which Ping, Count and Upload lock themselves.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
      if (Matches(it->first, request)) return it->second;
    return nullptr;
  }
  // The lookup is by the exact address text, so the device number has to match too. The shared
  // pointer keeps the device alive once the lock is gone.
  std::shared_ptr<FakeDevice> DeviceFor(const JID& jid) const {
    std::lock_guard g(mu);
    auto it = devices.find(jid.String());
    return it == devices.end() ? nullptr : it->second;
  }
  // Forgets the messages a receipt or ack of the client answers.
  void Answered(const Node& node);
  // The unanswered messages, for a session that just logged in.
  std::vector<Node> Unanswered() const {
    std::lock_guard g(mu);
    return unanswered;
  }
  // The built-in routes and their answers.
  void AddBuiltinRoutes();
  void Ping(ScriptedSession& s, const Node& node);
  void Count(ScriptedSession& s, const Node& node);
  void Upload(ScriptedSession& s, const Node& node);
  void FetchBundles(ScriptedSession& s, const Node& node);
};

namespace {

// One client connection. `buffer_`, `header_seen_`, `read_key_` and `read_counter_` belong to the
// worker thread alone and need no lock; `mu_` guards what tests read, and `write_mu_` guards
// sending, which any thread may do.
class ServiceSession final : public ScriptedSession {
 public:
  ServiceSession(ScriptedService::Impl& svc, std::shared_ptr<ServerConn> conn) : svc_(svc), conn_(std::move(conn)) {}

  void Run();

  // False when the node can't be marshalled, when the handshake has not finished, or when sealing
  // or writing fails.
  bool Send(const Node& node) override {
    auto payload = pellix::binary::Marshal(node);
    if (!payload) return false;
    return SendPayload(*payload);
  }
  bool SendPayload(ByteView payload) override { return SendEncrypted(payload, false); }
  // Seals a payload under the right key and counter and then flips a bit, so the client's GCM
  // check fails. The counter moves on as for a good frame.
  bool SendCorrupt() override { return SendEncrypted(pellix::ToBytes("spoilt"), true); }
  void Close(uint16_t code) override { conn_->Close(code); }
  void Drop() override { conn_->Drop(); }
  bool Ended() const override { return conn_->Ended(); }
  bool HandshakeDone() const override {
    std::lock_guard g(mu_);
    return done_;
  }
  // Copies under the lock, so the caller can walk the list while the worker keeps adding to it.
  std::vector<Node> Received() const override {
    std::lock_guard g(mu_);
    return {received_.begin(), received_.end()};
  }
  Bytes ClientPayload() const override {
    std::lock_guard g(mu_);
    return client_payload_;
  }
  Bytes ClientStatic() const override {
    std::lock_guard g(mu_);
    return client_static_;
  }
  std::vector<std::string> Problems() const override {
    std::lock_guard g(mu_);
    return problems_;
  }
  std::map<std::string, std::string> RequestHeaders() const override { return conn_->request_headers; }
  JID ClientJID() const override {
    std::lock_guard g(mu_);
    return client_jid_;
  }
  void Problem(std::string text) {
    std::lock_guard g(mu_);
    problems_.push_back(std::move(text));
  }
  std::string PeerAddress() const override { return conn_->peer_address; }

 private:
  // The lock covers taking the counter and writing the frame together. If two threads could
  // interleave here, frames might reach the client in a different order from their nonces and fail
  // to decrypt.
  bool SendEncrypted(ByteView payload, bool spoil) {
    std::lock_guard g(write_mu_);
    // There is no key until the handshake ends, so other threads can't put a frame between the
    // handshake messages, which are written without this lock.
    if (!write_key_) return false;
    auto ct = write_key_->Seal(pellix::socket::GenerateIV(write_counter_++), payload, {});
    if (!ct) return false;
    if (spoil) ct->back() ^= 1;
    return WriteFrame(*ct);
  }
  // Puts the length in front as three big-endian bytes: a frame of 300 bytes starts with 00 01 2C.
  // The length must fit in 24 bits.
  bool WriteFrame(ByteView frame) {
    Bytes msg{static_cast<uint8_t>(frame.size() >> 16), static_cast<uint8_t>(frame.size() >> 8),
              static_cast<uint8_t>(frame.size())};
    msg.insert(msg.end(), frame.begin(), frame.end());
    return conn_->Write(msg);
  }
  // The next whole frame from the client; nullopt when the connection ended or its bytes are not frames.
  std::optional<Bytes> NextFrame();
  bool Handshake();
  void Handle(const Node& node);
  void DeliverMessage(const Node& node);

  ScriptedService::Impl& svc_;
  std::shared_ptr<ServerConn> conn_;
  // Bytes read but not yet taken as a frame. A WebSocket message may hold part of a frame or
  // several of them.
  Bytes buffer_;
  bool header_seen_ = false;

  mutable std::mutex mu_;
  bool done_ = false;
  std::deque<Node> received_;  // guarded by mu_ (elements are never changed once added)
  Bytes client_payload_;
  Bytes client_static_;
  JID client_jid_;
  std::vector<std::string> problems_;

  std::mutex write_mu_;
  // Set at the end of the handshake under `write_mu_`; being empty is what makes earlier sends
  // fail.
  std::optional<pellix::gcmutil::AEAD> write_key_;
  uint32_t write_counter_ = 0;
  std::optional<pellix::gcmutil::AEAD> read_key_;
  uint32_t read_counter_ = 0;
};

std::optional<Bytes> ServiceSession::NextFrame() {
  for (;;) {
    // The header comes once, ahead of the first frame, and may arrive in pieces, so nothing is
    // judged until four bytes are there.
    if (!header_seen_ && buffer_.size() >= 4) {
      if (!std::equal(pellix::socket::WAConnHeader.begin(), pellix::socket::WAConnHeader.end(), buffer_.begin())) {
        Problem("wrong connection header " + pellix::Hex(ByteView(buffer_).first(4)));
        conn_->Drop();
        return std::nullopt;
      }
      buffer_.erase(buffer_.begin(), buffer_.begin() + 4);
      header_seen_ = true;
    }
    if (header_seen_ && buffer_.size() >= 3) {
      // For example 00 00 05 announces five bytes, so the frame is taken once the buffer holds
      // eight. Whatever follows stays buffered for the next call.
      size_t len = (size_t{buffer_[0]} << 16) | (size_t{buffer_[1]} << 8) | buffer_[2];
      if (buffer_.size() >= 3 + len) {
        Bytes frame(buffer_.begin() + 3, buffer_.begin() + 3 + len);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 3 + len);
        return frame;
      }
    }
    // Reads wait at most 100 ms, so a worker notices soon that the service is stopping and the
    // destructor's join can finish.
    if (svc_.stopping) return std::nullopt;
    auto msg = conn_->Read(std::chrono::milliseconds(100));
    if (!msg) {
      // An empty read means either a timeout or the end of the connection; only the end gives up,
      // and an incomplete frame left in the buffer is dropped.
      if (conn_->Ended()) return std::nullopt;
      continue;
    }
    if (!msg->binary) {
      Problem("text message from the client");
      conn_->Drop();
      return std::nullopt;
    }
    buffer_.insert(buffer_.end(), msg->data.begin(), msg->data.end());
  }
}

// The responder's half of Noise XX. Both sides must feed the same values into the transcript in
// the same order, or the next decryption fails. On success the transport keys and the client's
// identity are set; on false, Run ends the session without a login.
bool ServiceSession::Handshake() {
  HandshakeTweaks tweaks;
  {
    std::lock_guard g(svc_.mu);
    // A copy, so that changing the tweaks during this handshake affects only later ones.
    tweaks = svc_.tweaks;
  }
  auto first = NextFrame();
  if (!first) return false;
  WAWebProtobufsWa6::HandshakeMessage hello;
  if (!pellix::proto::Decode(pellix::AsText(*first), hello) || hello.clienthello().ephemeral().size() != 32) {
    Problem("bad client hello");
    return false;
  }
  // Keeps reading and discarding so that the connection stays open without an answer, until the
  // client leaves or the service stops.
  if (tweaks.silent) {
    while (NextFrame()) {
    }
    return false;
  }
  keys::Key32 client_eph{};
  std::copy(hello.clienthello().ephemeral().begin(), hello.clienthello().ephemeral().end(), client_eph.begin());
  auto eph = keys::NewKeyPair();

  Bytes name = pellix::ToBytes("Noise_XX_25519_AESGCM_SHA256");
  // The protocol name has 28 characters and serves as the initial 32-byte hash, so four zero bytes
  // fill it up.
  name.resize(32, 0);
  pellix::socket::NoiseHandshake nh;
  nh.Start(name, pellix::socket::WAConnHeader);
  // The client's ephemeral key goes in before the server's, in the order in which they cross the
  // wire.
  nh.Authenticate(client_eph);
  nh.Authenticate(eph.Pub);
  if (!nh.MixSharedSecretIntoKey(eph.Priv, client_eph)) return false;
  // The tweak replaces only the bytes that are sent. The next key mix still uses the real static
  // key, so a client given another key derives a different secret.
  Bytes static_plain = tweaks.static_plaintext.value_or(Bytes(svc_.server_static.Pub.begin(), svc_.server_static.Pub.end()));
  Bytes enc_static = nh.Encrypt(static_plain);
  if (!nh.MixSharedSecretIntoKey(svc_.server_static.Priv, client_eph)) return false;
  // Encrypted after the static key is mixed in, so only a client that used the matching static key
  // can read the certificates.
  Bytes enc_cert = nh.Encrypt(svc_.CertChain(tweaks));
  WAWebProtobufsWa6::HandshakeMessage answer;
  auto* sh = answer.mutable_serverhello();
  sh->set_ephemeral(Str(eph.Pub));
  sh->set_static_(Str(enc_static));
  sh->set_payload(Str(enc_cert));
  // Runs after encryption, so a test can damage the finished fields without changing the server's
  // own transcript.
  if (tweaks.server_hello) tweaks.server_hello(answer);
  auto answer_bytes = pellix::proto::Encode(answer);
  if (!answer_bytes || !WriteFrame(pellix::AsBytes(*answer_bytes))) return false;

  auto last = NextFrame();
  if (!last) return false;
  WAWebProtobufsWa6::HandshakeMessage finish;
  if (!pellix::proto::Decode(pellix::AsText(*last), finish)) {
    Problem("bad client finish");
    return false;
  }
  auto client_static = nh.Decrypt(pellix::AsBytes(finish.clientfinish().static_()));
  if (!client_static || client_static->size() != 32) {
    Problem("client static does not decrypt to a key");
    return false;
  }
  keys::Key32 cs{};
  std::copy(client_static->begin(), client_static->end(), cs.begin());
  // Mixing in the client's static key makes the payload readable only if the client holds the
  // private half of the key it just sent.
  if (!nh.MixSharedSecretIntoKey(eph.Priv, cs)) return false;
  auto payload = nh.Decrypt(pellix::AsBytes(finish.clientfinish().payload()));
  if (!payload) {
    Problem("client payload does not decrypt");
    return false;
  }
  WAWebProtobufsWa6::ClientPayload decoded;
  if (!pellix::proto::Decode(pellix::AsText(*payload), decoded)) {
    Problem("client payload does not decode");
    return false;
  }
  // The client writes with the first key and reads with the second.
  auto [client_write, client_read] = pellix::socket::ExtractAndExpand(nh.Salt(), {});
  {
    // Another thread may already be trying to send, and SendEncrypted looks at this key under the
    // same lock.
    std::lock_guard g(write_mu_);
    write_key_ = pellix::gcmutil::Prepare(client_read).value();
  }
  read_key_ = pellix::gcmutil::Prepare(client_write).value();
  // The results and `done_` appear together, after both keys are set, so whoever sees
  // HandshakeDone can read them all and send at once.
  std::lock_guard g(mu_);
  client_payload_ = std::move(*payload);
  client_static_ = std::move(*client_static);
  // A payload without a username comes from a client that is registering. Its address stays empty,
  // and Run uses that to hold back unanswered messages.
  if (decoded.has_username()) {
    client_jid_ = JID{std::to_string(decoded.username()), 0, static_cast<uint16_t>(decoded.device()), 0,
                      std::string(pellix::types::DefaultUserServer)};
  }
  done_ = true;
  return true;
}

// The whole life of a worker thread. A bad frame after login is noted as a problem and skipped;
// only the end of the connection, unreadable framing or the service stopping ends the loop.
void ServiceSession::Run() {
  if (!Handshake()) return;
  ScriptedService::LoginScript login;
  {
    std::lock_guard g(svc_.mu);
    // Copied out so that the script runs without `mu` and may call the service's own methods.
    login = svc_.on_login;
  }
  if (login) {
    login(*this);
  } else {
    Send(Node{"success", {{"t", std::to_string(std::time(nullptr))}}, {}});
  }
  // What an earlier connection left unanswered comes again to the device that logs in.
  if (!ClientJID().IsEmpty()) {
    // The list is a copy, so `mu` is free while sending, and a receipt arriving meanwhile doesn't
    // disturb the loop.
    for (const auto& message : svc_.Unanswered()) Send(message);
  }
  while (auto frame = NextFrame()) {
    // The counter advances even when a frame fails to open, which keeps it in step with the
    // client's, so one bad frame doesn't spoil those after it.
    auto plain = read_key_->Open(pellix::socket::GenerateIV(read_counter_++), *frame, {});
    if (!plain) {
      Problem("frame does not decrypt");
      continue;
    }
    auto unpacked = pellix::binary::Unpack(*plain);
    // Only payloads whose leading flag byte is 0 are accepted; others are reported even when they
    // unpack.
    if (!unpacked || (*plain)[0] != 0) {
      Problem("frame payload with flag " + std::to_string((*plain)[0]));
      continue;
    }
    auto node = pellix::binary::Unmarshal(*unpacked);
    if (!node || node->leftover) {
      Problem("frame that is not one node");
      continue;
    }
    // Kept once, not copied: a deque never moves what it holds, and only this thread adds to it.
    const Node* kept = nullptr;
    {
      std::lock_guard g(mu_);
      received_.push_back(std::move(node->node));
      kept = &received_.back();
    }
    // Done before the wake-up, so a test that this Notify wakes for a receipt finds the message
    // already gone from Unanswered. The answer from Handle may not have been sent by then.
    svc_.Answered(*kept);
    svc_.Notify();
    Handle(*kept);
  }
}

// The test's script sees every node first and stops the built-in handling by returning true.
// Receipts, acks and other nodes that ask for nothing end here, already recorded by Run.
void ServiceSession::Handle(const Node& node) {
  ScriptedService::NodeScript script;
  {
    std::lock_guard g(svc_.mu);
    script = svc_.on_node;
  }
  if (script && script(*this, node)) return;
  if (node.Tag == "message") return DeliverMessage(node);
  const std::string type = Attr(node, "type");
  if (node.Tag != "iq" || (type != "get" && type != "set")) return;
  // The handler takes over the answer entirely; if it sends nothing, the client gets nothing.
  if (auto route = svc_.RouteFor(node)) return route(*this, node);
  const auto& children = node.GetChildren();
  // Recorded so that the test can see what it forgot to script, and answered with 501 so that the
  // client is not left waiting for a reply.
  Problem("unscripted request: xmlns=" + Attr(node, "xmlns") + " type=" + type +
          " child=" + (children.empty() ? std::string() : children.front().Tag));
  svc_.Notify();
  Send(ScriptedService::ErrorAnswer(node, 501, "feature-not-implemented"));
}

// Hands every "enc" part to the fake device it is addressed to, as sent by the client, and acknowledges the message.
void ServiceSession::DeliverMessage(const Node& node) {
  const JID from = ClientJID();
  auto to = node.AttrGetter().OptionalJID("to");
  auto deliver = [&](const JID& device, const Node& enc) {
    if (auto d = svc_.DeviceFor(device)) {
      d->Deliver(from, node, enc);
    } else {
      // The message is still acknowledged; the missing device shows up only among the problems.
      Problem("message part for an unknown device " + device.String());
    }
  };
  const bool group =
      to && (to->Server == pellix::types::GroupServer || to->Server == pellix::types::BroadcastServer);
  // A pairwise part of a group message names its one device (a resend after a retry receipt).
  const auto participant = node.AttrGetter().OptionalJID("participant");
  // In a group, an "enc" of type "skmsg" goes to everyone even if a participant is named, while a
  // "pkmsg" with a participant goes to that device alone. Outside groups a direct "enc" goes to
  // the address in "to".
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "enc" && group && participant && Attr(child, "type") != "skmsg") {
      deliver(*participant, child);
    } else if (child.Tag == "enc" && group) {
      // A group's sender-key part goes to every member; the fake devices stand for all of them.
      std::vector<std::shared_ptr<FakeDevice>> members;
      {
        // The devices are collected first so that Deliver runs without `mu`.
        std::lock_guard g(svc_.mu);
        for (const auto& [_, d] : svc_.devices) members.push_back(d);
      }
      for (const auto& d : members) d->Deliver(from, node, child);
    } else if (child.Tag == "enc" && to) {
      deliver(*to, child);
    }
    // Per-device parts: the recipients' and the own devices', and an inline bot's.
    if (child.Tag != "participants" && child.Tag != "bot") continue;
    // An entry whose "jid" is missing or not an address is passed over, without a problem being
    // recorded.
    for (const auto& t : child.GetChildrenByTag("to")) {
      auto device = t.AttrGetter().OptionalJID("jid");
      for (const auto& enc : t.GetChildrenByTag("enc"))
        if (device) deliver(*device, enc);
    }
  }
  svc_.Notify();
  pellix::binary::AttrMap attrs{
      {"class", std::string("message")}, {"id", Attr(node, "id")}, {"t", std::to_string(std::time(nullptr))}};
  if (to) attrs["from"] = *to;
  // Sent after the parts are delivered, so a client that has the ack can count on the devices
  // having been handed theirs.
  Send(Node{"ack", std::move(attrs), {}});
}

}  // namespace

// A receipt of whatever type counts as an answer. One with id A and list items B and C clears all
// three; nodes other than receipts and message acks change nothing.
void ScriptedService::Impl::Answered(const Node& node) {
  std::set<std::string> ids;
  if (node.Tag == "receipt") {
    ids.insert(Attr(node, "id"));
    // A receipt for several messages lists the others as items.
    auto [list, has_list] = node.GetOptionalChildByTag({"list"});
    if (has_list) {
      for (const auto& item : list.GetChildrenByTag("item")) ids.insert(Attr(item, "id"));
    }
  } else if (node.Tag == "ack" && Attr(node, "class") == "message") {
    ids.insert(Attr(node, "id"));
  } else {
    return;
  }
  std::lock_guard g(mu);
  std::erase_if(unanswered, [&](const Node& m) { return ids.contains(Attr(m, "id")); });
}

// Called by the constructor before the acceptor thread starts, so the routes can be added without
// `mu`.
void ScriptedService::Impl::AddBuiltinRoutes() {
  auto result = [](ScriptedSession& s, const Node& n) { s.Send(ScriptedService::Result(n)); };
  // Turns a member function into a route handler bound to this object.
  auto method = [this](void (Impl::*m)(ScriptedSession&, const Node&)) {
    return [this, m](ScriptedSession& s, const Node& n) { (this->*m)(s, n); };
  };
  routes.push_back({RouteKey{"w:p", "", ""}, method(&Impl::Ping)});
  routes.push_back({RouteKey{"passive", "", ""}, result});
  routes.push_back({RouteKey{"md", "set", ""}, result});
  routes.push_back({RouteKey{"encrypt", "get", "count"}, method(&Impl::Count)});
  routes.push_back({RouteKey{"encrypt", "set", ""}, method(&Impl::Upload)});
  routes.push_back({RouteKey{"encrypt", "get", "key"}, method(&Impl::FetchBundles)});
  routes.push_back({RouteKey{"usync", "get", "usync"}, [this](ScriptedSession& s, const Node& n) {
                      NodeList answer;
                      // The directory has its own lock, so `mu` is not needed here.
                      answer.push_back(directory.Answer(n.GetChildByTag({"usync"})));
                      s.Send(ScriptedService::Result(n, std::move(answer)));
                    }});
}

void ScriptedService::Impl::Ping(ScriptedSession& s, const Node& node) {
  bool answer;
  {
    std::lock_guard g(mu);
    answer = answer_pings;
  }
  // With answers turned off the ping is dropped in silence. It still matched a route, so it is not
  // reported as unscripted.
  if (answer) s.Send(ScriptedService::Result(node));
}

void ScriptedService::Impl::Count(ScriptedSession& s, const Node& node) {
  int count;
  {
    std::lock_guard g(mu);
    count = prekey_count;
  }
  s.Send(ScriptedService::Result(node, NodeList{Node{"count", {{"value", std::to_string(count)}}, {}}}));
}

// A pre-key fetch: each named device that the service knows hands out its bundle; the others get an error.
void ScriptedService::Impl::FetchBundles(ScriptedSession& s, const Node& node) {
  NodeList users;
  for (const auto& u : node.GetChildByTag({"key"}).GetChildrenByTag("user")) {
    auto jid = u.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    auto device = DeviceFor(*jid);
    // An unknown device is made to look like a failed bundle, so both take the same path to a 404
    // entry inside an otherwise successful answer.
    auto bundle = device ? device->BundleNode() : base::Result<Node>(base::Fail(base::Error::New("unknown device")));
    if (bundle) {
      users.push_back(std::move(*bundle));
      continue;
    }
    Node error{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}};
    users.push_back(Node{"user", {{"jid", *jid}}, NodeList{std::move(error)}});
  }
  s.Send(ScriptedService::Result(node, NodeList{Node{"list", {}, std::move(users)}}));
}

// A pre-key upload: checked, recorded, and answered with an error when it is malformed or its signature is wrong.
void ScriptedService::Impl::Upload(ScriptedSession& s, const Node& node) {
  // `ok` gathers the checks on every part, so a single malformed key refuses the whole upload.
  PreKeyUpload up;
  const Bytes* reg = Content(node, "registration");
  const Bytes* key_type = Content(node, "type");
  const Bytes* identity = Content(node, "identity");
  bool ok = reg && reg->size() == 4 && key_type && *key_type == Bytes{0x05} && identity && identity->size() == 32;
  for (const auto& k : node.GetChildByTag({"list"}).GetChildren()) {
    const Bytes* id = Content(k, "id");
    const Bytes* value = Content(k, "value");
    ok = ok && k.Tag == "key" && id && id->size() == 3 && value && value->size() == 32;
    // The id is three big-endian bytes: 00 01 2C is 300. It is recorded even if another part is
    // wrong, so a test can see which keys a refused upload named.
    if (id && id->size() == 3) up.ids.push_back((uint32_t{(*id)[0]} << 16) | (uint32_t{(*id)[1]} << 8) | (*id)[2]);
  }
  up.count = up.ids.size();
  // The signed pre-key is required; without it the three pointers stay null and the upload is
  // malformed.
  auto [skey, has_skey] = node.GetOptionalChildByTag({"skey"});
  const Bytes* sid = has_skey ? Content(skey, "id") : nullptr;
  const Bytes* svalue = has_skey ? Content(skey, "value") : nullptr;
  const Bytes* sig = has_skey ? Content(skey, "signature") : nullptr;
  ok = ok && sid && sid->size() == 3 && svalue && svalue->size() == 32 && sig && sig->size() == 64;
  up.well_formed = ok;
  if (ok) {
    keys::Key32 ik{};
    std::copy(identity->begin(), identity->end(), ik.begin());
    // The signature covers the key type byte 05 followed by the 32-byte public key, 33 bytes in
    // all, and is checked against the identity key in the same upload.
    Bytes msg{0x05};
    msg.insert(msg.end(), svalue->begin(), svalue->end());
    up.signature_valid = keys::VerifySignature(ik, msg, *sig);
  }
  bool accepted = up.well_formed && up.signature_valid;
  {
    std::lock_guard g(mu);
    // Refused uploads are kept too, but only accepted ones raise the count.
    uploads.push_back(up);
    if (accepted) prekey_count += static_cast<int>(up.count);
  }
  Notify();
  s.Send(accepted ? ScriptedService::Result(node) : ScriptedService::ErrorAnswer(node, 400, "bad-request"));
}

// Builds the chain anew for each handshake, so the validity of an hour either way is measured from
// the moment of connecting.
Bytes ScriptedService::Impl::CertChain(const HandshakeTweaks& t) const {
  auto now = static_cast<uint64_t>(std::time(nullptr));
  CertDetails inter;
  inter.set_serial(kIntermediateSerial);
  inter.set_issuerserial(kRootSerial);
  inter.set_key(Str(intermediate.Pub));
  inter.set_notbefore(now - 3600);
  inter.set_notafter(now + 3600);
  // Applied before signing, like the leaf's tweak, so altered details still carry a valid
  // signature and the client has to refuse them for what they say.
  if (t.intermediate_details) t.intermediate_details(inter);
  CertDetails leaf;
  leaf.set_serial(kLeafSerial);
  leaf.set_issuerserial(kIntermediateSerial);
  leaf.set_key(Str(server_static.Pub));
  leaf.set_notbefore(now - 3600);
  leaf.set_notafter(now + 3600);
  if (t.leaf_details) t.leaf_details(leaf);
  std::string inter_bytes = pellix::proto::Encode(inter).value();
  std::string leaf_bytes = pellix::proto::Encode(leaf).value();
  WACert::CertChain chain;
  chain.mutable_intermediate()->set_details(inter_bytes);
  // Signs the very bytes placed in the details, since encoding the message a second time need not
  // give the same bytes.
  chain.mutable_intermediate()->set_signature(Str(keys::SignMessage(root.Priv, pellix::AsBytes(inter_bytes))));
  chain.mutable_leaf()->set_details(leaf_bytes);
  chain.mutable_leaf()->set_signature(Str(keys::SignMessage(intermediate.Priv, pellix::AsBytes(leaf_bytes))));
  // Applied after signing, so this is where a test can break a signature or remove part of the
  // chain.
  if (t.chain) t.chain(chain);
  return pellix::ToBytes(pellix::proto::Encode(chain).value());
}

ScriptedService::ScriptedService(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->AddBuiltinRoutes();
  impl_->server = std::make_unique<WsServer>(WsServer::Options{options.tls, 0});
  // The thread holds a plain pointer, which stays valid because the destructor joins it before
  // letting go of the state.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      // The short wait lets the loop look at `stopping` again even when nobody connects.
      auto conn = impl->server->Accept(std::chrono::milliseconds(50));
      if (!conn) continue;
      auto session = std::make_shared<ServiceSession>(*impl, conn);
      // The session is listed before its worker can get past its first use of `mu`, so a script
      // that runs on it finds it in the list.
      std::lock_guard g(impl->mu);
      impl->sessions.push_back(session);
      impl->workers.emplace_back([session] { session->Run(); });
      impl->changed.notify_all();  // under mu
    }
  });
}

// The order matters: joining the acceptor first means no session can appear after the others are
// dropped. The workers are moved out and joined without `mu`, because they may need it to finish
// and would otherwise deadlock.
ScriptedService::~ScriptedService() {
  impl_->stopping = true;
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(impl_->mu);
    for (auto& s : impl_->sessions) s->Drop();
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

// What a client needs to reach and accept this service: its URL and its own root key, which
// differs for each instance, plus the test CA when TLS is on.
pellix::ServiceEndpoint ScriptedService::Endpoint() const {
  pellix::ServiceEndpoint e;
  e.ChatURL = impl_->server->URL();
  e.Origin = "https://web.whatsapp.com";
  e.WACertPubKey = impl_->root.Pub;
  e.RootSerial = kRootSerial;
  if (impl_->options.tls) e.TrustAnchorPEM = TestCA().ca_pem;
  return e;
}

void ScriptedService::SetHandshakeTweaks(HandshakeTweaks tweaks) {
  std::lock_guard g(impl_->mu);
  impl_->tweaks = std::move(tweaks);
}
void ScriptedService::SetOnLogin(LoginScript script) {
  std::lock_guard g(impl_->mu);
  impl_->on_login = std::move(script);
}
void ScriptedService::SetOnNode(NodeScript script) {
  std::lock_guard g(impl_->mu);
  impl_->on_node = std::move(script);
}
// Takes precedence over earlier routes that match the same request, including the built-in ones.
void ScriptedService::Route(RouteKey key, RouteHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->routes.push_back({std::move(key), std::move(handler)});
}
void ScriptedService::SetAnswerPings(bool answer) {
  std::lock_guard g(impl_->mu);
  impl_->answer_pings = answer;
}
void ScriptedService::SetServerPreKeyCount(int count) {
  std::lock_guard g(impl_->mu);
  impl_->prekey_count = count;
}
int ScriptedService::ServerPreKeyCount() const {
  std::lock_guard g(impl_->mu);
  return impl_->prekey_count;
}

// Counts from zero and waits only for the connection to be accepted, so the handshake may still be
// under way. Null when the time runs out.
std::shared_ptr<ScriptedSession> ScriptedService::Session(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock g(impl_->mu);
  impl_->changed.wait_for(g, timeout, [&] { return impl_->sessions.size() > n; });
  return impl_->sessions.size() > n ? impl_->sessions[n] : nullptr;
}

size_t ScriptedService::Sessions() const {
  std::lock_guard g(impl_->mu);
  return impl_->sessions.size();
}

std::vector<PreKeyUpload> ScriptedService::Uploads() const {
  std::lock_guard g(impl_->mu);
  return impl_->uploads;
}

// Covers ended sessions as well, grouped by connection in the order they connected.
std::vector<std::string> ScriptedService::Problems() const {
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  {
    std::lock_guard g(impl_->mu);
    sessions = impl_->sessions;
  }
  std::vector<std::string> all;
  for (const auto& s : sessions) {
    auto p = s->Problems();
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// Looks through everything received so far, so a node that came before the call also counts. The
// predicate runs with `mu` held and must not call methods of the service that lock it.
std::optional<Node> ScriptedService::WaitFor(const NodePredicate& predicate, std::chrono::milliseconds bound) {
  std::optional<Node> found;
  auto scan = [&] {
    for (const auto& s : impl_->sessions)
      for (const auto& n : s->Received())
        if (predicate(n)) {
          found = n;
          return true;
        }
    return false;
  };
  std::unique_lock g(impl_->mu);
  // The scan runs before the first wait and once more at the timeout, so `found` alone tells the
  // outcome.
  impl_->changed.wait_for(g, bound, scan);
  return found;
}

// Sends to the newest session that is logged in and still open. Without one it returns false and
// keeps nothing; a message whose sending fails is kept and goes out again at the next login.
bool ScriptedService::Inject(const Node& node) {
  std::shared_ptr<ScriptedSession> target;
  {
    std::lock_guard g(impl_->mu);
    for (auto it = impl_->sessions.rbegin(); it != impl_->sessions.rend() && !target; ++it)
      if ((*it)->HandshakeDone() && !(*it)->Ended()) target = *it;
    // Kept before it is sent, so that an answer coming at once finds it.
    if (target && node.Tag == "message") impl_->unanswered.push_back(node);
  }
  return target && target->Send(node);
}

std::vector<std::string> ScriptedService::Unanswered() const {
  std::vector<std::string> ids;
  for (const auto& m : impl_->Unanswered()) ids.push_back(Attr(m, "id"));
  return ids;
}

// A device with the same address text replaces the earlier one in the map.
void ScriptedService::AddDevice(std::shared_ptr<FakeDevice> device) {
  impl_->directory.AddDevice(device->DeviceJID());
  std::lock_guard g(impl_->mu);
  impl_->devices[device->DeviceJID().String()] = std::move(device);
}

std::shared_ptr<FakeDevice> ScriptedService::Device(const JID& jid) const { return impl_->DeviceFor(jid); }

testkit::Directory& ScriptedService::Directory() { return impl_->directory; }

// Repeats the request's id, by which the client matches an answer to what it asked.
Node ScriptedService::Result(const Node& request, pellix::binary::Value content) {
  return Node{"iq", {{"id", Attr(request, "id")}, {"type", std::string("result")}, {"from", std::string("s.whatsapp.net")}},
              std::move(content)};
}

Node ScriptedService::ErrorAnswer(const Node& request, int code, std::string text) {
  return Node{"iq",
              {{"id", Attr(request, "id")}, {"type", std::string("error")}, {"from", std::string("s.whatsapp.net")}},
              NodeList{Node{"error", {{"code", std::to_string(code)}, {"text", std::move(text)}}, {}}}};
}

}  // namespace testkit
