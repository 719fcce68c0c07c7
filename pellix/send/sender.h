// Sending: SendMessage and its send paths, the message stanza, and the per-device fan-out and encryption.
//
// Lock order: messageSendLock (a whole send, including the wait for the server's ack) -> the client's Signal lock
// (each encryption batch) -> a SQLite transaction. Nothing here holds the Signal lock across a network wait: the
// pre-key bundles of devices without a session are fetched between two batches.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random_pool.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/send/neighbours.h"
#include "pellix/send/send_types.h"
#include "pellix/signal_state.h"
#include "pellix/types/jid.h"
#include "pellix/types/user.h"
#include "pellix/util/bytes.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {

namespace e2e = WAWebProtobufsE2E;

// Handed from SendMessage to the send paths and the stanza builder.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  std::optional<binary::NodeList> additionalNodes;
  std::string addressingMode;  // "", "lid" or "pn"
  types::JID peerRecipientPN;
};

struct PreparedStanza {
  binary::Node node;
  std::vector<types::JID> allDevices;
};

struct EncryptedFanOut {
  binary::NodeList toNodes;
  bool includeIdentity = false;
};

// The encoded stanza of a send path (kept for a resend) and its participant hash ("" where none is checked).
struct SentStanza {
  std::string phash;
  Bytes data;
};

class MessengerSender;

class Sender {
 public:
  // The client's options that sending reads on every send.
  struct Settings {
    bool AutoTrustIdentity = true;
    bool SendReportingTokens = false;
    bool Messenger = false;
  };

  Sender(Core& core, std::function<Settings()> settings, std::shared_ptr<Neighbours> neighbours);

  void SetNeighbours(std::shared_ptr<Neighbours> neighbours);

  // The response is filled as far as the send got, also beside an error.
  std::pair<SendResponse, base::Status> SendMessage(const base::Context& ctx, types::JID to, e2e::Message& message,
                                                    std::span<const SendRequestExtra> extra);
  std::string GenerateMessageID() const;

  base::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const base::Context& ctx);

  // Encodings of a message and of the copy for the sender's own devices.
  struct Marshalled {
    Bytes plaintext;
    Bytes dsmPlaintext;
  };
  base::Result<Marshalled> marshalMessage(const types::JID& to, const e2e::Message* message) const;

  base::Result<PreparedStanza> prepareMessageNode(const base::Context& ctx, const types::JID& to, const std::string& id,
                                                  const e2e::Message& message,
                                                  const std::vector<types::JID>& participants, ByteView plaintext,
                                                  ByteView dsmPlaintext, MessageDebugTimings& timings,
                                                  const nodeExtraParams& extraParams);
  base::Result<binary::Node> preparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                    const std::string& id, const e2e::Message& message,
                                                    MessageDebugTimings& timings);
  base::Result<binary::NodeList> getMessageContent(const binary::Node& baseNode, const e2e::Message& message,
                                                   const binary::AttrMap& msgAttrs, bool includeIdentity,
                                                   const nodeExtraParams& extraParams) const;
  base::Result<binary::Node> makeDeviceIdentityNode() const;

  base::Result<EncryptedFanOut> encryptMessageForDevices(const base::Context& ctx,
                                                         const std::vector<types::JID>& allDevices,
                                                         const std::string& id, ByteView msgPlaintext,
                                                         ByteView dsmPlaintext, const binary::AttrMap& encAttrs);
  // Per Signal address text, whether a session with it is stored (what a batch read when it began).
  using ExistingSessions = std::unordered_map<std::string, bool>;
  // One device: the "enc" node and whether the device identity must go with it. With a bundle the session is
  // started (again) from it; without one it must be stored, as `existingSessions` says or, for an address it does
  // not list, as the store says. Takes the Signal lock itself: the caller must not hold it.
  base::Result<std::pair<binary::Node, bool>> encryptMessageForDevice(
      const base::Context& ctx, ByteView plaintext, const types::JID& to, const binary::AttrMap& extraAttrs,
      const PreKeyBundle* bundle = nullptr, const ExistingSessions* existingSessions = nullptr);
  // encryptMessageForDevice for the encryption identity (a phone number's LID, or the device itself), wrapped in a
  // "to" node for the wire identity (the device as the server knows it). Takes the Signal lock itself.
  base::Result<std::pair<binary::Node, bool>> encryptMessageForDeviceAndWrap(
      const base::Context& ctx, ByteView plaintext, const types::JID& wireIdentity,
      const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
      const ExistingSessions* existingSessions);
  // Forgets the peer's identity key and then its session, so that a new identity is trusted on first use, and
  // announces an implicit identity change from a task of its own. Takes the Signal lock itself: inside a batch
  // (which holds it) processBundle does the same through the batch and announces after the batch.
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& target);

  base::Result<SentStanza> sendDM(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                  const std::string& id, const e2e::Message& message, MessageDebugTimings& timings,
                                  const nodeExtraParams& extraParams);
  base::Result<SentStanza> sendGroup(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                     const std::vector<types::JID>& participants, const std::string& id,
                                     const e2e::Message& message, MessageDebugTimings& timings,
                                     const nodeExtraParams& extraParams);
  base::Result<SentStanza> sendPeerMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                           const e2e::Message& message, MessageDebugTimings& timings);
  base::Result<SentStanza> sendNewsletter(const base::Context& ctx, const types::JID& to, const std::string& id,
                                          const e2e::Message& message, const std::string& mediaID,
                                          MessageDebugTimings& timings);
  base::Result<std::vector<types::JID>> getBroadcastListParticipants(const base::Context& ctx, const types::JID& jid);
  base::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const base::Context& ctx);

 private:
  // The Messenger transport's sends share the send lock, the ack wait, the settings and the neighbours.
  friend class MessengerSender;

  std::shared_ptr<Neighbours> neighbours() const;
  // Starts the session with a device from its bundle; an untrusted identity is forgotten and the bundle tried once
  // more when identities are trusted automatically (the device lands in identityChanged for the event).
  base::Status processBundle(SignalState::EncryptionBatch& batch, const signal::Address& address,
                             const types::JID& encryption, const PreKeyBundle& bundle,
                             std::vector<types::JID>& identityChanged);
  void dispatchIdentityChanges(const std::vector<types::JID>& changed);
  // The per-device step of every encryption here, inside `batch` (so under the Signal lock, held by the batch): the
  // session from the bundle or the stored one, then the padded plaintext encrypted; the "enc" node and whether the
  // device identity must go with it.
  base::Result<std::pair<binary::Node, bool>> encryptInBatch(SignalState::EncryptionBatch& batch,
                                                             const signal::Address& address, const types::JID& to,
                                                             ByteView padded, const PreKeyBundle* bundle,
                                                             const binary::AttrMap& extraAttrs,
                                                             const ExistingSessions* existingSessions,
                                                             std::vector<types::JID>& identityChanged);
  static binary::Node wrapTo(const types::JID& wireIdentity, binary::Node enc);
  // The reporting child, when the message qualifies and has a secret.
  std::optional<binary::Node> reportingNode(const e2e::Message& message, ByteView plaintext, const types::JID& ownID,
                                            const types::JID& to, const std::string& id) const;
  // Waits for the ack of a written stanza (and resends once after a disconnect).
  base::Result<binary::Node> awaitAck(const base::Context& ctx, const std::string& id,
                                      const base::Chan<binary::Node>& waiter, const Bytes& data,
                                      std::chrono::nanoseconds timeout, MessageDebugTimings& timings);
  // Copies the ack's server id and time into the response; the server's error code, when it sent one.
  static base::Status readAck(const binary::Node& ack, SendResponse& resp);

  Core& core_;
  const std::function<Settings()> settings_;

  mutable std::mutex neighboursLock;         // guards neighbours_ (replaced whole, read as a copy)
  std::shared_ptr<Neighbours> neighbours_;

  // Serialises whole sends, from the recent-message entry to the return, including the wait for the ack.
  std::mutex messageSendLock;

  // The padding counts of the per-device encryptions: a send to one device needs a single byte.
  base::RandomPool padDraws_;
};

// Whether the reporting-token condition holds: the option is on and the message is none of the add-on kinds.
bool reportingTokenWanted(bool sendReportingTokens, const e2e::Message& message);

}  // namespace pellix::send
