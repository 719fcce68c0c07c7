// Sealing and opening of add-ons under keys derived from the original message's secret.
#include "pellix/msgsecret/message_secrets.h"

#include <fmt/format.h>

#include "pellix/client.h"
#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/device.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hashutil/hashutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix {

namespace {

using WAWebProtobufsE2E::Message;

void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Protobuf keeps bytes fields in std::string while the cipher and hash helpers work on Bytes.
// These two copy between them byte for byte, zero bytes included.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToStr(ByteView b) { return std::string(b.begin(), b.end()); }

// For these types generateMsgSecretKey also fills the additional data that GCM authenticates; for
// the others it stays empty. Sealing and opening must agree on this, so moving a type in or out of
// the list makes its existing messages fail to open.
bool TakesAdditionalData(MsgSecretType t) {
  return t == EncSecretPollVote || t == EncSecretEventResponse || t == EncSecretBotMsg;
}

base::Error Wrapped(std::string_view prefix, const base::Error& cause) { return base::Error::Wrap(prefix, cause); }

}  // namespace

// Derives the 32-byte key for one add-on from the original message's secret. The info is the
// message ID, the original sender, the add-on's sender and the type, joined without separators:
// ID1, a@s, b@s and T give ID1a@sb@sT. Both ends must build the same bytes, so a change of order
// or content breaks every add-on. Note that the parameters come in another order than the parts of
// the info.
MsgSecretKey generateMsgSecretKey(MsgSecretType modificationType, const types::JID& modificationSender,
                                  std::string_view origMsgID, const types::JID& origMsgSender, ByteView origMsgSecret) {
  // Both JIDs are reduced with ToNonAD here, so callers may pass them as they have them.
  const std::string orig_sender = origMsgSender.ToNonAD().String();
  const std::string mod_sender = modificationSender.ToNonAD().String();
  Bytes info;
  Append(info, origMsgID);
  Append(info, orig_sender);
  Append(info, mod_sender);
  Append(info, modificationType);
  MsgSecretKey out{hkdfutil::SHA256(origMsgSecret, {}, info, 32), {}};
  // The message ID, a zero byte, then the add-on's sender. The original sender is not part of it;
  // that one enters through the key alone.
  if (TakesAdditionalData(modificationType)) {
    Append(out.additionalData, origMsgID);
    out.additionalData.push_back(0);
    Append(out.additionalData, mod_sender);
  }
  return out;
}

// Finds who wrote the message that key points at. The key was written by the sender of msg, so it
// has to be read from that side: fromme means the sender of msg, not this device.
base::Result<types::JID> getOrigSenderFromKey(const events::Message& msg, const WACommon::MessageKey& key) {
  if (key.fromme()) return msg.Info.Sender;
  const bool direct =
      msg.Info.Chat.Server == types::DefaultUserServer || msg.Info.Chat.Server == types::HiddenUserServer;
  // In a direct chat the key's remotejid names the other party as the sender of msg sees it;
  // elsewhere the chat has many writers and participant names the one meant. Both choices are
  // references into key, so nothing is copied.
  const std::string& text = direct ? key.remotejid() : key.participant();
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to parse JID {} of original message sender: {}", base::Quote(text), cause.Text()), cause));
  };
  auto jid = types::ParseJID(text);
  if (!jid) return fail(jid.error());
  // A participant has to be a user on one of the two user servers; a JID that parses but belongs
  // elsewhere is refused with the same error text as one that does not parse.
  if (!direct && jid->Server != types::DefaultUserServer && jid->Server != types::HiddenUserServer) {
    return fail(base::Error::New("unexpected server"));
  }
  return *jid;
}

// The key is written from this account's side, with fromme as the info has it. The participant is
// set for groups only, so in a direct chat the field stays absent.
WACommon::MessageKey getKeyFromInfo(const types::MessageInfo& info) {
  WACommon::MessageKey key;
  key.set_remotejid(info.Chat.String());
  key.set_fromme(info.IsFromMe);
  key.set_id(info.ID);
  if (info.IsGroup) key.set_participant(info.Sender.String());
  return key;
}

// One SHA-256 per name, in the given order and with duplicates kept. The hash covers the exact
// bytes, so a name that differs in case or in a space is another option.
std::vector<Bytes> HashPollOptions(const std::vector<std::string>& optionNames) {
  std::vector<Bytes> out;
  out.reserve(optionNames.size());
  for (const auto& name : optionNames) out.push_back(hashutil::SHA256(AsBytes(name)));
  return out;
}

namespace msgsecret {

// The common path of the Decrypt methods: find the original sender from the key, look up that
// message's secret by chat, sender and ID, derive the key and open the payload. useCase is part of
// the key, so a payload sealed as one type does not open as another.
base::Result<Bytes> MessageSecrets::decryptMsgSecret(const base::Context& ctx, const events::Message& msg,
                                                     MsgSecretType useCase, const messageEncryptedSecret& encrypted,
                                                     const WACommon::MessageKey& origMsgKey) {
  auto orig_sender = getOrigSenderFromKey(msg, origMsgKey);
  if (!orig_sender) return base::Fail(orig_sender.error());
  const std::string& orig_id = origMsgKey.id();
  auto stored = core_.device().MsgSecrets->GetMessageSecret(ctx, msg.Info.Chat, *orig_sender, orig_id);
  if (!stored) return base::Fail(Wrapped("failed to get original message secret key", stored.error()));
  // The store reports an unknown message as an empty secret without an error, so that case gets
  // its own error here.
  if (stored->Secret.empty()) return base::Fail(ErrOriginalMessageSecretNotFound);
  const Bytes iv = ToBytes(encrypted.GetEncIV());
  const Bytes payload = ToBytes(encrypted.GetEncPayload());
  // Only the original sender varies between attempts; the secret, the IV, the payload and the
  // add-on's sender stay the same.
  auto open = [&](const types::JID& sender) {
    auto k = generateMsgSecretKey(useCase, msg.Info.Sender, orig_id, sender, stored->Secret);
    return gcmutil::Decrypt(k.key, iv, payload, k.additionalData);
  };
  auto plaintext = open(*orig_sender);
  bool hack = false;
  // The original sender is part of the key, so if the sealing side knew that person under another
  // JID, the first attempt fails authentication. It is then tried once more with the JID the store
  // holds. Other failures would not change with the sender and are not retried. The case is
  // recognised by the error's text, so rewording that text in gcmutil would switch the retry off.
  if (!plaintext && *orig_sender != stored->Sender &&
      plaintext.error().Text().find("message authentication failed") != std::string::npos) {
    hack = true;
    plaintext = open(stored->Sender);
  }
  // After a retry this is the second attempt's error. The text names both candidate senders, so a
  // mismatch can be seen from it.
  if (!plaintext) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to decrypt secret message: {} (sender: {}, orig sender: {} and {})",
                    plaintext.error().Text(), msg.Info.Sender.String(), orig_sender->String(),
                    stored->Sender.String()),
        plaintext.error()));
  }
  core_.logger()->Debugf(
      "{} (orig_message_id={}, secret_message_id={}, stored_orig_sender={}, key_orig_sender={})",
      hack ? "Decrypted message secret with orig sender hack" : "Decrypted message secret without hack", orig_id,
      msg.Info.ID, stored->Sender.String(), orig_sender->String());
  return *plaintext;
}

// The sealing counterpart of decryptMsgSecret. It returns the ciphertext first and the IV second;
// both are Bytes, so the compiler does not notice a swap.
base::Result<std::pair<Bytes, Bytes>> MessageSecrets::encryptMsgSecret(const base::Context& ctx,
                                                                       const types::JID& ownID, const types::JID& chat,
                                                                       const types::JID& origSender,
                                                                       const std::string& origMsgID,
                                                                       MsgSecretType useCase, ByteView plaintext) {
  if (ownID.IsEmpty()) return base::Fail(ErrNotLoggedIn);
  auto stored = core_.device().MsgSecrets->GetMessageSecret(ctx, chat, origSender, origMsgID);
  if (!stored) return base::Fail(Wrapped("failed to get original message secret key", stored.error()));
  if (stored->Secret.empty()) return base::Fail(ErrOriginalMessageSecretNotFound);
  // The key is derived with the sender the store returned, not with the origSender asked for, as
  // the two may differ. This is the JID that decryptMsgSecret falls back to.
  auto k = generateMsgSecretKey(useCase, ownID, origMsgID, stored->Sender, stored->Secret);
  // The derived key is the same each time one sender seals the same type for the same message, for
  // example when a reaction is changed. GCM must not see a nonce twice under one key, so each call
  // draws a new one.
  Bytes iv = RandomBytes(gcmutil::kNonceSize);
  auto sealed = gcmutil::Encrypt(k.key, iv, plaintext, k.additionalData);
  if (!sealed) return base::Fail(Wrapped("failed to encrypt secret message", sealed.error()));
  return std::make_pair(std::move(*sealed), std::move(iv));
}

// The result holds what was sealed and nothing from the outer message. EncryptReaction takes the
// key out before sealing, so for the message reacted to, read targetmessagekey of the encrypted
// message.
base::Result<WAWebProtobufsE2E::ReactionMessage> MessageSecrets::DecryptReaction(const base::Context& ctx,
                                                                                 const events::Message& reaction) {
  if (!reaction.Message || !reaction.Message->has_encreactionmessage()) {
    return base::Fail(ErrNotEncryptedReactionMessage);
  }
  const auto& enc = reaction.Message->encreactionmessage();
  auto plaintext = decryptMsgSecret(ctx, reaction, EncSecretReaction, {enc.enciv(), enc.encpayload()},
                                    enc.targetmessagekey());
  if (!plaintext) return base::Fail(Wrapped("failed to decrypt reaction", plaintext.error()));
  WAWebProtobufsE2E::ReactionMessage out;
  if (auto s = proto::Decode(ToStr(*plaintext), out); !s) {
    return base::Fail(Wrapped("failed to decode reaction protobuf", s.error()));
  }
  return out;
}

// A comment is sealed as a complete Message, so the result can be handled like any other message
// content.
base::Result<Message> MessageSecrets::DecryptComment(const base::Context& ctx, const events::Message& comment) {
  if (!comment.Message || !comment.Message->has_enccommentmessage()) return base::Fail(ErrNotEncryptedCommentMessage);
  const auto& enc = comment.Message->enccommentmessage();
  auto plaintext = decryptMsgSecret(ctx, comment, EncSecretComment, {enc.enciv(), enc.encpayload()},
                                    enc.targetmessagekey());
  if (!plaintext) return base::Fail(Wrapped("failed to decrypt comment", plaintext.error()));
  Message out;
  if (auto s = proto::Decode(ToStr(*plaintext), out); !s) {
    return base::Fail(Wrapped("failed to decode comment protobuf", s.error()));
  }
  return out;
}

// The IV and payload sit in the update's nested vote, and the key of the poll takes the place of
// the target key. The options come back as hashes, to be compared with HashPollOptions over the
// poll's own names.
base::Result<WAWebProtobufsE2E::PollVoteMessage> MessageSecrets::DecryptPollVote(const base::Context& ctx,
                                                                                 const events::Message& vote) {
  if (!vote.Message || !vote.Message->has_pollupdatemessage()) return base::Fail(ErrNotPollUpdateMessage);
  const auto& update = vote.Message->pollupdatemessage();
  auto plaintext = decryptMsgSecret(ctx, vote, EncSecretPollVote, {update.vote().enciv(), update.vote().encpayload()},
                                    update.pollcreationmessagekey());
  if (!plaintext) return base::Fail(Wrapped("failed to decrypt poll vote", plaintext.error()));
  WAWebProtobufsE2E::PollVoteMessage out;
  if (auto s = proto::Decode(ToStr(*plaintext), out); !s) {
    return base::Fail(Wrapped("failed to decode poll vote protobuf", s.error()));
  }
  return out;
}

// Opens an edit of an event, a message or a poll. The type field picks the label that enters the
// key derivation, so it has to be settled before anything can be decrypted.
base::Result<Message> MessageSecrets::DecryptSecretEncryptedMessage(const base::Context& ctx,
                                                                    const events::Message& evt) {
  if (!evt.Message || !evt.Message->has_secretencryptedmessage()) return base::Fail(ErrNotSecretEncryptedMessage);
  const auto& enc = evt.Message->secretencryptedmessage();
  using Type = WAWebProtobufsE2E::SecretEncryptedMessage;
  // Taken as a plain number, so a value without a case below reaches the default branch and is
  // named in its error.
  const int32_t type = proto::RawEnum(enc, Type::kSecretEncTypeFieldNumber);
  MsgSecretType label;
  switch (type) {
    case Type::EVENT_EDIT:
      label = EncSecretEventEdit;
      break;
    case Type::MESSAGE_EDIT:
      label = EncSecretMessageEdit;
      break;
    // Both poll changes are sealed under the same label; the type on the outer message tells them
    // apart.
    case Type::POLL_EDIT:
    case Type::POLL_ADD_OPTION:
      label = EncSecretPollEdit;
      break;
    default:
      return base::Fail(base::Error::New(
          "unsupported secret enc type: " + proto::EnumText(*Type::SecretEncType_descriptor(), type)));
  }
  auto plaintext = decryptMsgSecret(ctx, evt, label, {enc.enciv(), enc.encpayload()}, enc.targetmessagekey());
  if (!plaintext) return base::Fail(plaintext.error());
  Message out;
  if (auto s = proto::Decode(ToStr(*plaintext), out); !s) {
    return base::Fail(Wrapped("failed to decode message protobuf", s.error()));
  }
  // The outer context info fills in only when the sealed message brings none. One that came sealed
  // is kept whole, and the two are not merged.
  if (!out.has_messagecontextinfo() && evt.Message->has_messagecontextinfo()) {
    *out.mutable_messagecontextinfo() = evt.Message->messagecontextinfo();
  }
  return out;
}

// Changes the caller's reaction: its key is cleared and stays cleared, on failure too. The key
// travels outside the sealed part, because the receiver needs it to find the secret before it can
// open anything.
base::Result<WAWebProtobufsE2E::EncReactionMessage> MessageSecrets::EncryptReaction(
    const base::Context& ctx, const types::MessageInfo& rootMsgInfo, WAWebProtobufsE2E::ReactionMessage& reaction) {
  // Copied before clear_key, which would otherwise lose the target.
  WACommon::MessageKey key = reaction.key();
  reaction.clear_key();
  auto encoded = proto::Encode(reaction);
  if (!encoded) return base::Fail(Wrapped("failed to marshal reaction protobuf", encoded.error()));
  // The LID is bound into the key as the sender, and the receiver derives with the sender it sees
  // on the message. Without a LID encryptMsgSecret returns ErrNotLoggedIn.
  auto sealed = encryptMsgSecret(ctx, core_.device().GetLID(), rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                 EncSecretReaction, AsBytes(*encoded));
  if (!sealed) return base::Fail(Wrapped("failed to encrypt reaction", sealed.error()));
  WAWebProtobufsE2E::EncReactionMessage out;
  *out.mutable_targetmessagekey() = std::move(key);
  out.set_encpayload(ToStr(sealed->first));
  out.set_enciv(ToStr(sealed->second));
  return out;
}

base::Result<Message> MessageSecrets::EncryptComment(const base::Context& ctx, const types::MessageInfo& rootMsgInfo,
                                                     const Message& comment) {
  auto encoded = proto::Encode(comment);
  if (!encoded) return base::Fail(Wrapped("failed to marshal comment protobuf", encoded.error()));
  auto sealed = encryptMsgSecret(ctx, core_.device().GetLID(), rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                 EncSecretComment, AsBytes(*encoded));
  if (!sealed) return base::Fail(Wrapped("failed to encrypt comment", sealed.error()));
  Message out;
  auto* enc = out.mutable_enccommentmessage();
  // Built by hand rather than with getKeyFromInfo: here the participant is set in direct chats
  // too, and it goes through ToNonAD.
  auto* key = enc->mutable_targetmessagekey();
  key->set_remotejid(rootMsgInfo.Chat.String());
  key->set_participant(rootMsgInfo.Sender.ToNonAD().String());
  key->set_fromme(rootMsgInfo.IsFromMe);
  key->set_id(rootMsgInfo.ID);
  enc->set_encpayload(ToStr(sealed->first));
  enc->set_enciv(ToStr(sealed->second));
  return out;
}

base::Result<WAWebProtobufsE2E::PollUpdateMessage> MessageSecrets::EncryptPollVote(
    const base::Context& ctx, const types::MessageInfo& pollInfo, const WAWebProtobufsE2E::PollVoteMessage& vote) {
  auto encoded = proto::Encode(vote);
  if (!encoded) return base::Fail(Wrapped("failed to marshal poll vote protobuf", encoded.error()));
  // Votes under the kind of address the poll's sender uses: the JID for a poll from
  // DefaultUserServer, otherwise the LID. The choice enters both the key and the additional data,
  // so the vote has to be sent under the same address to be opened.
  types::JID own = pollInfo.Sender.Server == types::DefaultUserServer ? core_.device().GetJID()
                                                                      : core_.device().GetLID();
  auto sealed = encryptMsgSecret(ctx, own, pollInfo.Chat, pollInfo.Sender, pollInfo.ID, EncSecretPollVote,
                                 AsBytes(*encoded));
  if (!sealed) return base::Fail(Wrapped("failed to encrypt poll vote", sealed.error()));
  WAWebProtobufsE2E::PollUpdateMessage out;
  *out.mutable_pollcreationmessagekey() = getKeyFromInfo(pollInfo);
  out.mutable_vote()->set_encpayload(ToStr(sealed->first));
  out.mutable_vote()->set_enciv(ToStr(sealed->second));
  // The time stands outside the sealed vote, in milliseconds.
  out.set_sendertimestampms(base::Millis(base::Time::Now()));
  return out;
}

std::pair<Message, std::optional<base::Error>> MessageSecrets::BuildPollVote(const base::Context& ctx,
                                                                            const types::MessageInfo& pollInfo,
                                                                            const std::vector<std::string>& optionNames) {
  WAWebProtobufsE2E::PollVoteMessage vote;
  // The names are hashed as given and not compared with the poll, so they have to match its
  // options byte for byte. An empty list makes a vote with no option selected.
  for (auto& hash : HashPollOptions(optionNames)) vote.add_selectedoptions(ToStr(hash));
  Message out;
  auto update = EncryptPollVote(ctx, pollInfo, vote);
  // On failure the message is empty but still returned, so the error has to be looked at first.
  if (!update) return {std::move(out), update.error()};
  *out.mutable_pollupdatemessage() = std::move(*update);
  return {std::move(out), std::nullopt};
}

Message MessageSecrets::BuildPollCreation(const std::string& name, const std::vector<std::string>& optionNames,
                                          int selectableOptionCount) {
  // A new secret for this poll, sent in the message's context info. The votes are later sealed
  // under keys derived from it, so it has to be in the secret store before a vote can be made or
  // opened.
  Bytes secret = RandomBytes(32);
  // A count outside 0 to the number of options becomes 0: with three options, 3 stays 3 while 4
  // and -1 give 0. This also keeps a negative number from turning into a huge one in the cast
  // below.
  if (selectableOptionCount < 0 || selectableOptionCount > static_cast<int>(optionNames.size())) {
    selectableOptionCount = 0;
  }
  Message out;
  auto* poll = out.mutable_pollcreationmessage();
  poll->set_name(name);
  for (const auto& option : optionNames) poll->add_options()->set_optionname(option);
  poll->set_selectableoptionscount(static_cast<uint32_t>(selectableOptionCount));
  out.mutable_messagecontextinfo()->set_messagesecret(ToStr(secret));
  return out;
}

// Opens a bot's message with a secret the caller already has, so neither the store nor the sender
// retry of decryptMsgSecret is involved. A wrong messageID or targetSenderJID shows up as a
// decryption failure.
base::Result<Bytes> MessageSecrets::decryptBotMessage(const base::Context&, ByteView messageSecret,
                                                      const messageEncryptedSecret& msMsg,
                                                      const types::MessageInfo& messageInfo,
                                                      const std::string& messageID,
                                                      const types::JID& targetSenderJID) {
  // Bot messages take one derivation more: the message secret is first turned into a bot secret,
  // and that takes the secret's place in generateMsgSecretKey.
  Bytes bot_secret = hkdfutil::SHA256(messageSecret, {}, AsBytes(BotMessageInfo), 32);
  auto k = generateMsgSecretKey(EncSecretBotMsg, messageInfo.Sender, messageID, targetSenderJID, bot_secret);
  auto plaintext = gcmutil::Decrypt(k.key, ToBytes(msMsg.GetEncIV()), ToBytes(msMsg.GetEncPayload()), k.additionalData);
  if (!plaintext) return base::Fail(Wrapped("failed to decrypt secret message", plaintext.error()));
  return *plaintext;
}

// Returns the encoded bytes of a Message that wraps the sealed one. The key comes from a root
// secret shared with this bot, which is found in two steps: its ID in the chat settings, then the
// secret itself under the bot, our own LID and that ID.
base::Result<Bytes> MessageSecrets::encryptWASAMessage(const base::Context& ctx, const std::string& messageID,
                                                       const Message& message, const types::JID& botJID) {
  // A request for the welcome message goes out encoded but not encrypted. It is handled before the
  // stores are asked, so it works without a root secret.
  if (message.has_protocolmessage() &&
      proto::RawEnum(message.protocolmessage(), WAWebProtobufsE2E::ProtocolMessage::kTypeFieldNumber) ==
          WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE) {
    auto plain = proto::Encode(message);
    if (!plain) return base::Fail(plain.error());
    return ToBytes(*plain);
  }
  auto& device = core_.device();
  if (!device.ChatSettings) return base::Fail(base::Error::New("chat settings store is required for WASA messages"));
  auto root_id = device.ChatSettings->GetWASARootSecretID(ctx, botJID);
  if (!root_id) return base::Fail(Wrapped("failed to get WASA root secret ID", root_id.error()));
  // An empty ID without an error means that no root secret is active for this bot.
  if (root_id->empty()) return base::Fail(base::Error::New("no active WASA root secret for " + botJID.String()));
  const types::JID own_lid = device.GetLID().ToNonAD();
  if (own_lid.IsEmpty()) return base::Fail(base::Error::New("own LID not available for WASA message"));
  auto root = device.MsgSecrets->GetMessageSecret(ctx, botJID, own_lid, *root_id);
  if (!root) return base::Fail(Wrapped("failed to get WASA root secret", root.error()));
  // The length check also catches a secret that is not in the store, which comes back empty.
  if (root->Secret.size() != 32) return base::Fail(base::Error::New("invalid WASA root secret for " + botJID.String()));

  // The steps below reshape the message for the bot; they work on a copy so that the caller's
  // stays as it was.
  Message copy = message;
  // A document wrapped with its caption is lifted to the top level. Only the DocumentMessage is
  // carried over; anything else inside the wrapper goes when it is cleared.
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().has_message() &&
      copy.documentwithcaptionmessage().message().has_documentmessage()) {
    WAWebProtobufsE2E::DocumentMessage document = copy.documentwithcaptionmessage().message().documentmessage();
    *copy.mutable_documentmessage() = std::move(document);
    copy.clear_documentwithcaptionmessage();
  }
  // The mutable calls create each level that is missing, so the capability metadata is sent as
  // present but empty, whatever the caller had put there.
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  auto encoded = proto::Encode(copy);
  if (!encoded) return base::Fail(encoded.error());

  const std::string own_text = own_lid.String();
  const std::string bot_text = botJID.String();
  // The first derivation matches decryptBotMessage. The second does not fit generateMsgSecretKey:
  // its info ends after the two JIDs, with no type label, and the bot's JID is used as given,
  // without ToNonAD.
  Bytes k1 = hkdfutil::SHA256(root->Secret, {}, AsBytes(BotMessageInfo), 32);
  Bytes info;
  Append(info, messageID);
  Append(info, own_text);
  Append(info, bot_text);
  Bytes key = hkdfutil::SHA256(k1, {}, info, 32);
  Bytes iv = RandomBytes(gcmutil::kNonceSize);
  // The same shape as in generateMsgSecretKey, with the zero byte between ID and JID, but the JID
  // is our own: the sender's, which stands second in the info above.
  Bytes ad;
  Append(ad, messageID);
  ad.push_back(0);
  Append(ad, own_text);
  auto sealed = gcmutil::Encrypt(key, iv, AsBytes(*encoded), ad);
  if (!sealed) return base::Fail(sealed.error());

  Message out;
  auto* enc = out.mutable_secretencryptedmessage();
  enc->mutable_targetmessagekey()->set_remotejid(bot_text);
  enc->mutable_targetmessagekey()->set_fromme(true);
  // The target is the message that carries the root secret, not the one being sent. messageID is
  // bound into the key and the additional data but is not repeated in this envelope, so the result
  // has to be sent under that same ID.
  enc->mutable_targetmessagekey()->set_id(*root_id);
  enc->set_encpayload(ToStr(*sealed));
  enc->set_enciv(ToStr(iv));
  auto result = proto::Encode(out);
  if (!result) return base::Fail(result.error());
  return ToBytes(*result);
}

}  // namespace msgsecret

// The public operations, forwarded to the feature.
base::Result<WAWebProtobufsE2E::ReactionMessage> Client::DecryptReaction(const base::Context& ctx,
                                                                         const events::Message& reaction) {
  return messageSecrets_->DecryptReaction(ctx, reaction);
}
base::Result<Message> Client::DecryptComment(const base::Context& ctx, const events::Message& comment) {
  return messageSecrets_->DecryptComment(ctx, comment);
}
base::Result<WAWebProtobufsE2E::PollVoteMessage> Client::DecryptPollVote(const base::Context& ctx,
                                                                         const events::Message& vote) {
  return messageSecrets_->DecryptPollVote(ctx, vote);
}
base::Result<Message> Client::DecryptSecretEncryptedMessage(const base::Context& ctx, const events::Message& evt) {
  return messageSecrets_->DecryptSecretEncryptedMessage(ctx, evt);
}
base::Result<WAWebProtobufsE2E::EncReactionMessage> Client::EncryptReaction(
    const base::Context& ctx, const types::MessageInfo& rootMsgInfo, WAWebProtobufsE2E::ReactionMessage& reaction) {
  // The reaction is passed on by reference, so the caller's object comes back without its key.
  return messageSecrets_->EncryptReaction(ctx, rootMsgInfo, reaction);
}
base::Result<Message> Client::EncryptComment(const base::Context& ctx, const types::MessageInfo& rootMsgInfo,
                                             const Message& comment) {
  return messageSecrets_->EncryptComment(ctx, rootMsgInfo, comment);
}
base::Result<WAWebProtobufsE2E::PollUpdateMessage> Client::EncryptPollVote(
    const base::Context& ctx, const types::MessageInfo& pollInfo, const WAWebProtobufsE2E::PollVoteMessage& vote) {
  return messageSecrets_->EncryptPollVote(ctx, pollInfo, vote);
}
std::pair<Message, std::optional<base::Error>> Client::BuildPollVote(const base::Context& ctx,
                                                                    const types::MessageInfo& pollInfo,
                                                                    const std::vector<std::string>& optionNames) {
  return messageSecrets_->BuildPollVote(ctx, pollInfo, optionNames);
}
Message Client::BuildPollCreation(const std::string& name, const std::vector<std::string>& optionNames,
                                  int selectableOptionCount) {
  // Called on the class, not through messageSecrets_: building a poll needs no device state and no
  // stored secret.
  return msgsecret::MessageSecrets::BuildPollCreation(name, optionNames, selectableOptionCount);
}

}  // namespace pellix
