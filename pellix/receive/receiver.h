// The receiving side of the client: message nodes are parsed, decrypted part by part, the protocol instructions of
// the own devices are taken out, and the result is dispatched as events; every node is answered with a receipt, an
// ack (with an error code when it held nothing usable) or a retry receipt.
#pragma once

#include <mutex>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/answer.h"
#include "pellix/receive/failed_handlings.h"
#include "pellix/receive/handlings_in_progress.h"
#include "pellix/receive/history_sync.h"
#include "pellix/signal_state.h"
#include "pellix/store/store.h"
#include "pellix/util/required.h"
#include "pellix/types/events/events.h"
#include "pellix/types/message.h"
#include "pellix/util/bytes.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::appstate {
class AppStateSync;
}  // namespace pellix::appstate

namespace pellix::receive {

// Client settings that change receiving; read for every node.
struct Settings {
  bool AutoTrustIdentity = true;
  bool EnableDecryptedEventBuffer = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  bool MessengerMode = false;
};

// What receiving needs of the other features; every one is required (see Required).
struct Hooks {
  Required<Settings()> settings;
  // Directory: name updates of a message's sender, and the verified-name certificate of a message node.
  using NameUpdate = void(const base::Context&, const types::JID& user, const types::JID& alt,
                          std::shared_ptr<types::MessageInfo> info, const std::string& name);
  Required<NameUpdate> updatePushName;
  Required<NameUpdate> updateBusinessName;
  Required<base::Result<std::shared_ptr<types::VerifiedName>>(const binary::Node&)> parseVerifiedName;
  Required<void(const base::Context&, const types::JID& first, const types::JID& second)> storeLIDPNMapping;
  // Delivery: requests to the own phone (the retry receipts of undecryptable messages are the node's answer).
  Required<void(const base::Context&, const types::MessageInfo& info)> immediateRequestMessageFromPhone;
  Required<void(const std::string& id)> cancelDelayedRequestFromPhone;
  // Message secrets: the plaintext of an assistant's message part.
  Required<base::Result<Bytes>(const base::Context&, const Bytes& secret,
                               const WAWebProtobufsE2E::MessageSecretMessage& msg, const types::MessageInfo& info,
                               const std::string& id, const types::JID& target_sender)>
      decryptBotMessage;
  // Stored web messages as message events (placeholder resends).
  Required<base::Result<events::Message>(const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo&)>
      parseWebMessage;
};

// How a decrypted part ended: the plaintext and the hash under which the buffer keeps it (32 zero bytes without
// the buffer), with the time the buffer first kept it (zero without the buffer), and the claim on that hash that
// keeps a redelivered copy waiting until this part's handling has ended (none without the buffer).
struct Decrypted {
  Bytes plaintext;
  Bytes ciphertextHash;
  base::Time bufferedAt{};
  HandlingsInProgress::Claim claim{};
};

// A copy of a message whose first copy was answered as undecodable (491), or with a retry receipt for a plaintext
// without valid padding: the buffer keeps no plaintext for it, only that answer, which the copy gets too.
inline const base::Error& ErrAnsweredUndecodable = base::Error::Sentinel("event was already answered as undecodable");
inline const base::Error& ErrAnsweredWithRetry = base::Error::Sentinel("event was already answered with a retry receipt");

// What the handling of one decrypted message adds to its node's answer.
struct Handling {
  // Protocol receipts to the own account ("hist_sync", "peer_msg"), sent with the node's answer and only with it.
  std::vector<std::string> protocolReceipts;
  // Work that goes on after the node's handler and that the answer waits for (history chunks); null when none.
  std::shared_ptr<delivery::AnswerGate> gate;
};

// The "bot" and "meta" children of a message node; attribute problems come back beside the filled record.
std::pair<types::MsgBotInfo, std::optional<base::Error>> parseMsgBotInfo(const binary::Node& node);
std::pair<types::MsgMetaInfo, std::optional<base::Error>> parseMsgMetaInfo(const binary::Node& node);

// The transport of a version-3 part with its application payload decoded; `out` keeps what was decoded also when
// a later step fails.
base::Status decodeArmadillo(ByteView data, events::FBMessage& out);

class Receiver {
 public:
  // The phone's key shares and recovery snapshots go to `app_state`.
  Receiver(Core& core, appstate::AppStateSync& app_state, Hooks hooks, HistoryHooks history_hooks);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Node handlers; each returns the node's answer, which the client sends.
  delivery::Answer handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  delivery::Answer handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);

  base::Result<std::shared_ptr<types::MessageInfo>> parseMessageInfo(const binary::Node& node);
  bool handlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);

  // Decryption of the "enc" parts and the answer to the node.
  delivery::Answer decryptMessages(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  // `pn` is the sender's phone-number address when `from` is the LID its Signal state moved to, else empty: a copy
  // delivered before the move was buffered under the phone number.
  base::Result<Decrypted> decryptDM(const base::Context& ctx, const binary::Node& enc, const types::JID& from,
                                    const types::JID& pn, bool is_prekey, base::Time server_ts);
  base::Result<Decrypted> decryptGroupMsg(const base::Context& ctx, const binary::Node& enc, const types::JID& from,
                                          const types::JID& pn, const types::JID& chat, base::Time server_ts);
  using DecryptFunc = std::function<base::Result<Bytes>(SignalState::Locked&)>;
  // earlier_parts: the hash parts an earlier copy may have been buffered under (none when empty).
  base::Result<Decrypted> bufferedDecrypt(const base::Context& ctx, ByteView ciphertext, base::Time server_ts,
                                          const DecryptFunc& decrypt, const std::vector<std::string>& extra_parts,
                                          const std::vector<std::string>& earlier_parts = {});
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);

  // Decrypted content; true when a handler failed. What the handling adds to the node's answer goes to `handling`.
  bool handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg, int64_t retry_count,
                              Handling& handling);
  // False when a handler of an event they dispatched failed.
  bool processProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& msg, Handling& handling);
  bool handleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::Message& msg, Handling& handling);
  void storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat, const types::JID& sender,
                                          const std::string& axolotl_skdm);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  void storeLIDSyncMessage(const base::Context& ctx, const std::string& payload);
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id, const std::string& type);

  // Version-3 parts: the Messenger and Instagram transport.
  std::pair<bool, bool> handleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                                 ByteView plaintext, int64_t retry_count);

  HistorySyncQueue& historySync() { return *history_; }
  // Ends the waits of redelivered copies for a handling in progress: the client disconnects or stops.
  void InterruptWaits() { handlingsInProgress_.Interrupt(); }
  // For tests, before the client connects: the hooks in use.
  Hooks& hooks() { return hooks_; }

 private:
  Settings settings() const { return hooks_.settings(); }
  // True once what the node's decryption stored is on the disk (always, when nothing went through the decryption
  // transaction). Otherwise logged and false: the node stays unanswered, so the service delivers it again.
  bool decryptionDurable(const base::Context& ctx, const types::MessageInfo& info, bool buffered);
  base::Result<Bytes> decryptBotPart(const base::Context& ctx, const types::MessageInfo& info,
                                     const binary::Node& enc);
  void maybePruneBuffer();
  // The warning of a message whose handler failed, with how often this client tried it and since when the buffer
  // holds it.
  void logFailedHandling(const types::MessageInfo& info, const Decrypted& part);
  // The buffered plaintext of a handled part released, its row kept with the answer (a later copy is then
  // answered the same way).
  void clearBufferedPlaintext(const base::Context& ctx, const std::string& id, const Bytes& hash,
                              store::BufferedAnswer answer = store::BufferedAnswer::kReceipt);
  // The same for a part that failed after it was buffered (the decryption's own routines know no message id).
  void forgetBufferedPlaintext(const base::Context& ctx, const Bytes& hash);

  Core& core_;
  appstate::AppStateSync& appState_;
  Hooks hooks_;  // set while the client is built (or by a test before it connects), read-only afterwards
  std::unique_ptr<HistorySyncQueue> history_;
  // When the pruning of old buffered hashes last started; read and written only by the node-handler task.
  // Handlers of several nodes run at once (a copy that waits for another handling hands the rest to a fresh lane).
  std::mutex pruneMu_;
  base::Time lastDecryptedBufferClear;  // guarded by pruneMu_
  FailedHandlings failedHandlings_;
  HandlingsInProgress handlingsInProgress_;
};

}  // namespace pellix::receive
