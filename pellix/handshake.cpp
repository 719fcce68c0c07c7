// The Noise XX handshake with the service, and the check of the certificate chain it presents.
#include <ctime>

#include "pellix/client.h"
#include "pellix/proto/proto_util.h"
#include "pellix/socket/noise_handshake.h"
#include "waCert/WACert.pb.h"

namespace pellix {

namespace {

using base::Error;
using base::Fail;

constexpr size_t kNodeQueueSize = 2048;

// The name has 28 characters and gets four zero bytes to make 32, the size of a SHA-256 hash;
// Noise pads a name shorter than the hash this way.
Bytes PatternName() {
  Bytes name = ToBytes("Noise_XX_25519_AESGCM_SHA256");
  name.resize(32, 0);
  return name;
}

bool ToKey(ByteView b, keys::Key32& out) {
  if (b.size() != 32) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

// Date, time and zone, as the validity errors print their two points in time.
std::string FormatTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The zone in the format is fixed text, so the time has to be broken down as UTC to match it.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Both ends of the period count as valid: with notafter at 1000, a clock at 1000 passes and one at
// 1001 fails.
base::Status checkCertValidity(const WACert::CertChain_NoiseCertificate_Details& details) {
  int64_t now = std::time(nullptr);
  auto not_before = static_cast<int64_t>(details.notbefore());
  auto not_after = static_cast<int64_t>(details.notafter());
  if (now < not_before) {
    return Fail(Error::New("certificate not valid yet (current time " + FormatTime(now) + " is before " +
                           FormatTime(not_before) + ")"));
  }
  if (now > not_after) {
    return Fail(Error::New("certificate expired (current time " + FormatTime(now) + " is after " +
                           FormatTime(not_after) + ")"));
  }
  return base::Ok();
}

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }
ByteView View(const std::string& s) { return AsBytes(s); }

}  // namespace

// Follows the signatures from service_.WACertPubKey over the intermediate to the leaf, then ties
// the leaf to static_key, the key the handshake decrypted. Each certificate's details are decoded
// only after the signature over them has been verified, so that order has to stay.
base::Status Client::verifyServerCert(ByteView cert_payload, ByteView static_key) const {
  WACert::CertChain chain;
  if (auto s = proto::Decode(AsText(cert_payload), chain); !s) {
    return Fail(Error::Wrap("failed to unmarshal noise certificate", s.error()));
  }
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (!chain.has_intermediate() || !chain.has_leaf() || !inter.has_details() || !inter.has_signature() ||
      !leaf.has_details() || !leaf.has_signature()) {
    return Fail(Error::New("missing parts of noise certificate"));
  }
  if (inter.signature().size() != 64) {
    return Fail(Error::New("unexpected length of intermediate cert signature " +
                           std::to_string(inter.signature().size()) + " (expected 64)"));
  }
  if (leaf.signature().size() != 64) {
    return Fail(Error::New("unexpected length of leaf cert signature " + std::to_string(leaf.signature().size()) +
                           " (expected 64)"));
  }
  if (!keys::VerifySignature(service_.WACertPubKey, View(inter.details()), View(inter.signature()))) {
    return Fail(Error::New("failed to verify intermediate cert signature"));
  }
  WACert::CertChain_NoiseCertificate_Details inter_details;
  if (auto s = proto::Decode(inter.details(), inter_details); !s) {
    return Fail(Error::Wrap("failed to unmarshal noise certificate details", s.error()));
  }
  if (inter_details.issuerserial() != service_.RootSerial) {
    return Fail(Error::New("unexpected intermediate issuer serial " + std::to_string(inter_details.issuerserial()) +
                           " (expected " + std::to_string(service_.RootSerial) + ")"));
  }
  keys::Key32 inter_key{};
  if (!ToKey(View(inter_details.key()), inter_key)) {
    return Fail(Error::New("unexpected length of intermediate cert key " + std::to_string(inter_details.key().size()) +
                           " (expected 32)"));
  }
  if (!keys::VerifySignature(inter_key, View(leaf.details()), View(leaf.signature()))) {
    return Fail(Error::New("failed to verify leaf cert signature"));
  }
  if (auto s = checkCertValidity(inter_details); !s) return Fail(Error::WithCause("intermediate cert " + s.error().Text(), s.error()));
  WACert::CertChain_NoiseCertificate_Details leaf_details;
  if (auto s = proto::Decode(leaf.details(), leaf_details); !s) {
    return Fail(Error::Wrap("failed to unmarshal noise certificate details", s.error()));
  }
  // Serials link the chain as well as signatures: an intermediate with serial 7 accepts only a
  // leaf whose issuerserial is 7.
  if (leaf_details.issuerserial() != inter_details.serial()) {
    return Fail(Error::New("unexpected leaf issuer serial " + std::to_string(leaf_details.issuerserial()) +
                           " (expected " + std::to_string(inter_details.serial()) + ")"));
  }
  // A well-signed chain alone does not show that it belongs to this connection; the match with the
  // static key used in this handshake does.
  if (!ConstantTimeEqual(View(leaf_details.key()), static_key)) {
    return Fail(Error::New("cert key doesn't match decrypted static"));
  }
  if (auto s = checkCertValidity(leaf_details); !s) return Fail(Error::WithCause("leaf cert cert " + s.error().Text(), s.error()));
  return base::Ok();
}

// Runs the three messages of the exchange: hello out, server hello in, finish out. The calls on nh
// follow the order the server uses for its own state; moving one changes the keys, and the next
// Decrypt on either side fails. The ephemeral pair comes from the caller, and the returned queue
// is the one the new socket's frames are handled with.
base::Result<Client::NodeQueue> Client::doHandshake(const std::shared_ptr<socket::FrameSocket>& fs,
                                                    const keys::KeyPair& ephemeral) {
  socket::NoiseHandshake nh;
  nh.Start(PatternName(), fs->PendingHeader());
  nh.Authenticate(ephemeral.Pub);

  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(Str(ephemeral.Pub));
  auto hello_bytes = proto::Encode(hello);
  if (!hello_bytes) return Fail(Error::Wrap("failed to marshal handshake message", hello_bytes.error()));
  if (auto s = fs->SendFrame(AsBytes(*hello_bytes)); !s) {
    return Fail(Error::Wrap("failed to send handshake message", s.error()));
  }

  auto [wait_ctx, cancel] = base::Context::Background().WithTimeout(Timing.HandshakeAnswer);
  auto frame = fs->Frames.Recv(wait_ctx);
  // Recv leaves the outer value empty when the wait ended and the inner one when the connection
  // broke. Both end in the same timeout error below.
  if (frame && !frame->has_value()) wait_ctx.Wait();  // the connection broke: only the time limit ends the wait
  cancel();
  if (!frame || !frame->has_value()) return Fail(Error::New("timed out waiting for handshake response"));
  WAWebProtobufsWa6::HandshakeMessage resp;
  if (auto s = proto::Decode(AsText(**frame), resp); !s) {
    return Fail(Error::Wrap("failed to unmarshal handshake response", s.error()));
  }
  const auto& sh = resp.serverhello();
  keys::Key32 server_eph{};
  // ToKey runs inside this check, so a server ephemeral key of the wrong length is also reported
  // as a missing part.
  if (!resp.has_serverhello() || !ToKey(View(sh.ephemeral()), server_eph) || !sh.has_static_() || !sh.has_payload()) {
    return Fail(Error::New("missing parts of handshake response"));
  }
  nh.Authenticate(server_eph);
  if (auto s = nh.MixSharedSecretIntoKey(ephemeral.Priv, server_eph); !s) {
    return Fail(Error::Wrap("failed to mix server ephemeral key in", s.error()));
  }
  auto static_plain = nh.Decrypt(View(sh.static_()));
  if (!static_plain) return Fail(Error::Wrap("failed to decrypt server static ciphertext", static_plain.error()));
  keys::Key32 server_static{};
  if (!ToKey(*static_plain, server_static)) {
    return Fail(Error::New("unexpected length of server static plaintext " + std::to_string(static_plain->size()) +
                           " (expected 32)"));
  }
  // The certificate is encrypted under a key that depends on the server's static key, so this has
  // to come between the two Decrypt calls.
  if (auto s = nh.MixSharedSecretIntoKey(ephemeral.Priv, server_static); !s) {
    return Fail(Error::Wrap("failed to mix server static key in", s.error()));
  }
  auto cert = nh.Decrypt(View(sh.payload()));
  if (!cert) return Fail(Error::Wrap("failed to decrypt noise certificate ciphertext", cert.error()));
  // Verified before the finish message is built, so a server that fails here never receives the
  // client's static key or payload.
  if (auto s = verifyServerCert(*cert, server_static); !s) {
    return Fail(Error::Wrap("failed to verify server cert", s.error()));
  }

  // The public key is encrypted before the private one is mixed in, because the server needs to
  // read it to do the same mixing; the payload then goes out under the newer key.
  Bytes encrypted_static = nh.Encrypt(Store->NoiseKey.Pub);
  if (auto s = nh.MixSharedSecretIntoKey(Store->NoiseKey.Priv, server_eph); !s) {
    return Fail(Error::Wrap("failed to mix noise private key in", s.error()));
  }
  std::optional<WAWebProtobufsWa6::ClientPayload> payload;
  // A hook that returns nothing is an error; Store is not asked as a fallback.
  if (GetClientPayload) {
    payload = GetClientPayload();
  } else {
    payload = Store->GetClientPayload();
  }
  if (!payload) return Fail(Error::New("got nil client payload"));
  auto payload_bytes = proto::Encode(*payload);
  if (!payload_bytes) return Fail(Error::Wrap("failed to marshal client finish payload", payload_bytes.error()));
  Bytes encrypted_payload = nh.Encrypt(AsBytes(*payload_bytes));

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(Str(encrypted_static));
  finish.mutable_clientfinish()->set_payload(Str(encrypted_payload));
  auto finish_bytes = proto::Encode(finish);
  if (!finish_bytes) return Fail(Error::Wrap("failed to marshal handshake finish message", finish_bytes.error()));
  if (auto s = fs->SendFrame(AsBytes(*finish_bytes)); !s) {
    return Fail(Error::Wrap("failed to send handshake finish message", s.error()));
  }

  NodeQueue queue(kNodeQueueSize);
  // Queue and overflow state are made anew for each handshake, so connections do not share them.
  auto overflow = std::make_shared<Overflow>();
  auto ns = nh.Finish(
      fs,
      [this, guard = callbacks_, queue, overflow](const base::Context& ctx, Bytes plaintext) {
        // The guard is captured on its own, so its mutex still exists when the client is gone;
        // this may be touched only while the lock is held and alive is true.
        std::shared_lock lock(guard->mu);
        if (guard->alive) handleFrame(ctx, std::move(plaintext), queue, overflow);
      },
      [this, guard = callbacks_](const base::Context& ctx, std::shared_ptr<socket::NoiseSocket> closed, bool remote) {
        // This runs on the socket's io thread, which must not stop the socket inline: the handling goes to a task.
        std::shared_lock lock(guard->mu);
        if (!guard->alive) return;
        go("disconnect", [this, guard, ctx, closed = std::move(closed), remote] {
          // Time may pass before the task runs, and the callback's lock does not cover it, so
          // alive has to be checked again.
          std::shared_lock alive(guard->mu);
          if (guard->alive) onDisconnect(ctx, closed, remote);
        });
      });
  if (!ns) return Fail(Error::Wrap("failed to create noise socket", ns.error()));
  // Set last: a handshake that fails at any step above leaves socket_ as it was.
  socket_ = *ns;
  return queue;
}

}  // namespace pellix
