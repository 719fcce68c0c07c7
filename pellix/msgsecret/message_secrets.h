// Message secrets: add-ons to a message (reactions, comments, poll votes, edits, bot replies) are sealed with a key
// derived from the original message's secret, its id, its sender and the add-on's sender, so that only those who
// received the original can open them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/core.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"
#include "pellix/util/bytes.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix {

// The use-case label of a derivation; its bytes enter the key.
using MsgSecretType = std::string_view;
inline constexpr MsgSecretType EncSecretPollVote = "Poll Vote";
inline constexpr MsgSecretType EncSecretReaction = "Enc Reaction";
inline constexpr MsgSecretType EncSecretComment = "Enc Comment";
inline constexpr MsgSecretType EncSecretReportToken = "Report Token";
inline constexpr MsgSecretType EncSecretEventResponse = "Event Response";
inline constexpr MsgSecretType EncSecretEventEdit = "Event Edit";
inline constexpr MsgSecretType EncSecretMessageEdit = "Message Edit";
inline constexpr MsgSecretType EncSecretPollEdit = "Poll Edit";
inline constexpr MsgSecretType EncSecretBotMsg = "";
// The HKDF info that pre-derives bot and assistant secrets.
inline constexpr std::string_view BotMessageInfo = "Bot Message";

// An encrypted add-on: its 12-byte IV and its ciphertext with the tag.
struct messageEncryptedSecret {
  std::string iv;
  std::string payload;
  const std::string& GetEncIV() const { return iv; }
  const std::string& GetEncPayload() const { return payload; }
};

struct MsgSecretKey {
  Bytes key;
  Bytes additionalData;  // empty when the label takes none
};

MsgSecretKey generateMsgSecretKey(MsgSecretType modificationType, const types::JID& modificationSender,
                                  std::string_view origMsgID, const types::JID& origMsgSender, ByteView origMsgSecret);
base::Result<types::JID> getOrigSenderFromKey(const events::Message& msg, const WACommon::MessageKey& key);
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& info);
std::vector<Bytes> HashPollOptions(const std::vector<std::string>& optionNames);

namespace msgsecret {

class MessageSecrets {
 public:
  explicit MessageSecrets(Core& core) : core_(core) {}

  base::Result<WAWebProtobufsE2E::ReactionMessage> DecryptReaction(const base::Context& ctx,
                                                                   const events::Message& reaction);
  base::Result<WAWebProtobufsE2E::Message> DecryptComment(const base::Context& ctx, const events::Message& comment);
  base::Result<WAWebProtobufsE2E::PollVoteMessage> DecryptPollVote(const base::Context& ctx,
                                                                    const events::Message& vote);
  base::Result<WAWebProtobufsE2E::Message> DecryptSecretEncryptedMessage(const base::Context& ctx,
                                                                         const events::Message& evt);
  // Takes the key out of the caller's reaction, also when sealing then fails.
  base::Result<WAWebProtobufsE2E::EncReactionMessage> EncryptReaction(const base::Context& ctx,
                                                                      const types::MessageInfo& rootMsgInfo,
                                                                      WAWebProtobufsE2E::ReactionMessage& reaction);
  base::Result<WAWebProtobufsE2E::Message> EncryptComment(const base::Context& ctx,
                                                          const types::MessageInfo& rootMsgInfo,
                                                          const WAWebProtobufsE2E::Message& comment);
  base::Result<WAWebProtobufsE2E::PollUpdateMessage> EncryptPollVote(const base::Context& ctx,
                                                                     const types::MessageInfo& pollInfo,
                                                                     const WAWebProtobufsE2E::PollVoteMessage& vote);
  // On failure the message holds no poll update, and the error is given beside it.
  std::pair<WAWebProtobufsE2E::Message, std::optional<base::Error>> BuildPollVote(
      const base::Context& ctx, const types::MessageInfo& pollInfo, const std::vector<std::string>& optionNames);
  static WAWebProtobufsE2E::Message BuildPollCreation(const std::string& name, const std::vector<std::string>& optionNames,
                                                      int selectableOptionCount);

  base::Result<Bytes> decryptMsgSecret(const base::Context& ctx, const events::Message& msg, MsgSecretType useCase,
                                       const messageEncryptedSecret& encrypted, const WACommon::MessageKey& origMsgKey);
  // The ciphertext with its tag, and the IV.
  base::Result<std::pair<Bytes, Bytes>> encryptMsgSecret(const base::Context& ctx, const types::JID& ownID,
                                                         const types::JID& chat, const types::JID& origSender,
                                                         const std::string& origMsgID, MsgSecretType useCase,
                                                         ByteView plaintext);
  base::Result<Bytes> decryptBotMessage(const base::Context& ctx, ByteView messageSecret,
                                        const messageEncryptedSecret& msMsg, const types::MessageInfo& messageInfo,
                                        const std::string& messageID, const types::JID& targetSenderJID);
  base::Result<Bytes> encryptWASAMessage(const base::Context& ctx, const std::string& messageID,
                                         const WAWebProtobufsE2E::Message& message, const types::JID& botJID);

 private:
  Core& core_;
};

}  // namespace msgsecret
}  // namespace pellix
