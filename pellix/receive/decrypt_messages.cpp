// The "enc" parts of one message node in order, and the one answer the node gets: the delivery receipt when
// everything was handled, an ack with an error code when it held nothing usable, or a retry receipt and an ack with
// an UndecryptableMessage event when decryption failed.
#include <signal/signal_protocol.h>

#include <exception>

#include "base/throw_trace.h"
#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/receive/receiver.h"
#include "pellix/util/signal/context.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using types::JID;

namespace {

// Unrecoverable faults inside the handling of one node, caught by the guard around it.
struct HandlingFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

void Receiver::maybePruneBuffer() {
  const base::Time now = base::Time::Now();
  std::lock_guard g(pruneMu_);
  if (!lastDecryptedBufferClear.IsZero() && now.Sub(lastDecryptedBufferClear) <= base::Duration(std::chrono::hours(12))) {
    return;
  }
  lastDecryptedBufferClear = now;
  core_.runTask([](Core& core) {
    if (auto s = core.device().EventBuffer->DeleteOldBufferedHashes(base::Context::Background()); !s) {
      core.logger()->Errorf("Failed to delete old buffered hashes: {}", s.error().Text());
    }
  });
}

void Receiver::logFailedHandling(const types::MessageInfo& info, const Decrypted& part) {
  const int64_t tries = failedHandlings_.Add(info);
  if (part.bufferedAt.IsZero()) {
    core_.logger()->Warnf("Handler for {} failed (tries={})", info.ID, tries);
  } else {
    core_.logger()->Warnf("Handler for {} failed (tries={}, buffered_since={})", info.ID, tries,
                          part.bufferedAt.UTC().RFC3339Nano());
  }
}

base::Result<Bytes> Receiver::decryptBotPart(const base::Context& ctx, const types::MessageInfo& info,
                                             const binary::Node& enc) {
  JID target_sender = info.MsgMetaInfo.TargetSender;
  if (target_sender.User.empty()) {
    target_sender = info.Sender.Server == types::BotServer ? core_.device().GetLID() : core_.device().GetJID();
  }
  std::string message_id = info.ID;
  if ((info.MsgBotInfo.EditType == types::EditTypeInner || info.MsgBotInfo.EditType == types::EditTypeLast) &&
      !info.MsgBotInfo.EditTargetID.empty()) {
    message_id = info.MsgBotInfo.EditTargetID;
  }
  auto secret = core_.device().MsgSecrets->GetMessageSecret(ctx, info.Chat, target_sender, info.MsgMetaInfo.TargetID);
  if (!secret) {
    return Fail(Error::New("failed to get message secret for " + info.MsgMetaInfo.TargetID + ": " +
                           secret.error().Text()));
  }
  if (secret->Secret.empty()) return Fail(Error::New("message secret for " + info.MsgMetaInfo.TargetID + " not found"));
  const auto* bytes = std::get_if<Bytes>(&enc.Content);
  if (bytes == nullptr) throw HandlingFault("bot message part content is not a byte slice");
  WAWebProtobufsE2E::MessageSecretMessage msm;
  if (auto s = proto::Decode(AsText(*bytes), msm); !s) {
    return Fail(Error::New("failed to unmarshal MessageSecretMessage protobuf: " + s.error().Text()));
  }
  auto plaintext = hooks_.decryptBotMessage(ctx, secret->Secret, msm, info, message_id, target_sender);
  if (!plaintext && message_id != info.ID) {
    plaintext = hooks_.decryptBotMessage(ctx, secret->Secret, msm, info, info.ID, target_sender);
    if (plaintext) {
      core_.logger()->Debugf("Decrypted bot message {} using own ID instead of edit target ID {}", info.ID, message_id);
    }
  }
  return plaintext;
}

bool Receiver::decryptionDurable(const base::Context& ctx, const types::MessageInfo& info, bool buffered) {
  if (!buffered) return true;
  if (auto s = core_.device().EventBuffer->SyncDecryptionTxns(ctx); !s) {
    core_.logger()->Errorf("Not answering message {} from {}: its decryption did not reach the disk: {}", info.ID,
                           info.SourceString(), s.error().Text());
    return false;
  }
  return true;
}

delivery::Answer Receiver::decryptMessages(const base::Context& ctx, types::MessageInfo& info,
                                           const binary::Node& node) {
  using delivery::Answer;
  const auto& log = core_.logger();
  // Kept while the message is handled, so that a panic is logged with the stack it was thrown from.
  const base::ThrowTraces throws;
  try {
    auto [unavailable, has_unavailable] = node.GetOptionalChildByTag({"unavailable"});
    auto [first_enc, has_enc] = node.GetOptionalChildByTag({"enc"});
    if (has_unavailable && !has_enc) {
      const std::string type = unavailable.AttrGetter().OptionalString("type");
      log->Warnf("Unavailable message {} from {} (type: {})", info.ID, info.SourceString(), base::Quote(type));
      // The phone is asked for the message on the answering task, just before the ack; the event follows them, and
      // its handler's verdict changes neither: nothing of the node is stored that a redelivery would bring back.
      return Answer::Ack()
          .First([request = hooks_.immediateRequestMessageFromPhone, ctx, info] {
            request(ctx, info);
            return true;
          })
          .Then([this, info, type] {
            (void)core_.dispatchEvent(events::Event::Make(
                events::UndecryptableMessage{info, true, events::UnavailableType(type), events::DecryptFailShow}));
          });
    }
    log->Debugf("Decrypting message from {}", info.SourceString());

    JID decrypt_from = info.Sender;
    if (info.Sender.Server == types::DefaultUserServer && !info.Sender.IsBot()) {
      if (info.SenderAlt.Server == types::HiddenUserServer) {
        migrateSessionStore(ctx, info.Sender, info.SenderAlt);
        decrypt_from = info.SenderAlt;
      } else {
        auto lid = core_.device().LIDs->GetLIDForPN(ctx, info.Sender);
        if (!lid) {
          log->Errorf("Failed to get LID for {}: {}", info.Sender.String(), lid.error().Text());
        } else if (!lid->IsEmpty()) {
          migrateSessionStore(ctx, info.Sender, *lid);
          decrypt_from = *lid;
          info.SenderAlt = *lid;
          info.SenderAltFromMap = true;
        } else {
          log->Warnf("No LID found for {}", info.Sender.String());
        }
      }
    }

    const JID moved_from = decrypt_from == info.Sender ? JID{} : info.Sender;
    bool handled = false;
    bool content_failed = false;
    bool dm_seen = false;
    bool buffered = false;  // a part went through the decryption transaction, whose commit waits for no disk
    const Settings opts = settings();
    Handling handling;
    // Parts whose answer waits for later work (a history chunk): their plaintexts stay until that work is done,
    // and their claims until the answer is settled, so that a copy delivered meanwhile takes the outcome.
    std::vector<Bytes> kept_plaintexts;
    std::vector<HandlingsInProgress::Claim> kept_claims;
    for (const auto& child : node.GetChildren()) {
      if (child.Tag != "enc") continue;
      handled = true;
      auto ag = child.AttrGetter();
      auto [enc_type, has_type] = ag.GetString("type", false);
      if (!has_type) continue;
      base::Result<Decrypted> result = Fail(Error::New("not decrypted"));
      if (enc_type == "pkmsg" || enc_type == "msg") {
        result = decryptDM(ctx, child, decrypt_from, moved_from, enc_type == "pkmsg", info.Timestamp);
        dm_seen = true;
      } else if (enc_type == "skmsg" && info.IsGroup) {
        result = decryptGroupMsg(ctx, child, decrypt_from, moved_from, info.Chat, info.Timestamp);
      } else if (enc_type == "msmsg" && info.Sender.IsBot()) {
        auto plaintext = decryptBotPart(ctx, info, child);
        if (plaintext) {
          result = Decrypted{std::move(*plaintext), {}};
        } else {
          result = Fail(plaintext.error());
        }
      } else {
        log->Warnf("Unhandled encrypted message (type {}) from {}", enc_type, info.SourceString());
        continue;
      }
      if (!result) {
        const Error& err = result.error();
        if (err.Is(ErrEventAlreadyProcessed)) {
          log->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err.Text());
          continue;
        }
        // A copy of a part answered for good gets that answer again, should the first one have been lost; its
        // event went with the first answer.
        if (err.Is(ErrAnsweredUndecodable)) {
          log->Debugf("Answering message {} from {} as before: {}", info.ID, info.SourceString(), err.Text());
          content_failed = true;
          continue;
        }
        if (err.Is(ErrAnsweredWithRetry)) {
          log->Debugf("Answering message {} from {} as before: {}", info.ID, info.SourceString(), err.Text());
          return Answer::Retry(info, false);
        }
        if (signal::IsLibraryError(err, SG_ERR_DUPLICATE_MESSAGE)) {
          log->Warnf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err.Text());
          continue;
        }
        log->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), err.Text());
        if (ctx.Done() || err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded)) return Answer::Withheld();
        const bool is_unavailable =
            enc_type == "skmsg" && !dm_seen && signal::IsLibraryError(err, SG_ERR_NO_SESSION);
        const std::string fail_mode = ag.OptionalString("decrypt-fail");
        // The retry receipt (then a plain ack) asks the sender for the message again. The event follows the answer
        // whatever its handler says: nothing was stored here, so withholding would only bring the same failure back.
        Answer answer = enc_type == "msmsg" ? Answer::Ack(495) : Answer::Retry(info, is_unavailable);
        return std::move(answer).Then([this, info, is_unavailable, fail_mode] {
          (void)core_.dispatchEvent(events::Event::Make(events::UndecryptableMessage{
              info, is_unavailable, events::UnavailableTypeUnknown, events::DecryptFailMode(fail_mode)}));
        });
      }
      if (opts.EnableDecryptedEventBuffer) buffered = true;
      const int64_t retry_count = ag.OptionalInt("count");
      hooks_.cancelDelayedRequestFromPhone(info.ID);
      const int64_t version = ag.GetInt64("v", true).first;
      bool handler_failed = false;
      if (version == 2) {
        auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
        if (auto s = proto::Decode(AsText(result->plaintext), *msg); !s) {
          log->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(), s.error().Text());
          content_failed = true;
          // Content that never decodes is answered (491), not kept for a redelivery that would fail the same way.
          if (!result->ciphertextHash.empty() && opts.EnableDecryptedEventBuffer) {
            clearBufferedPlaintext(ctx, info.ID, result->ciphertextHash, store::BufferedAnswer::kUndecodable);
          }
          continue;
        }
        handler_failed = handleDecryptedMessage(ctx, info, msg, retry_count, handling);
        content_failed = false;
      } else if (version == 3) {
        std::tie(handler_failed, content_failed) = handleDecryptedArmadillo(ctx, info, result->plaintext, retry_count);
      } else {
        log->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
      }
      if (handler_failed) {
        logFailedHandling(info, *result);
        return Answer::Withheld();
      }
      failedHandlings_.Forget(info);
      if (!result->ciphertextHash.empty() && opts.EnableDecryptedEventBuffer) {
        if (handling.gate) {
          // Its answer waits for work that may yet fail: the plaintext stays for a redelivery until that work is done.
          kept_plaintexts.push_back(result->ciphertextHash);
          kept_claims.push_back(std::move(result->claim));
        } else {
          clearBufferedPlaintext(ctx, info.ID, result->ciphertextHash,
                                 content_failed ? store::BufferedAnswer::kUndecodable : store::BufferedAnswer::kReceipt);
        }
        if (!ctx.Done()) maybePruneBuffer();
      }
    }
    if (!handled) return Answer::Ack(488);
    auto durable = [this, ctx, info, buffered] { return decryptionDurable(ctx, info, buffered); };
    Answer answer = content_failed ? Answer::Ack(491) : Answer::Receipt(info);
    answer = std::move(answer).First(durable).WithProtocolReceipts(std::move(handling.protocolReceipts));
    if (!kept_plaintexts.empty()) {
      // Runs only once the work after the handler has stored what it brought (a failure withholds the answer and
      // drops this step): a copy is then a duplicate, also when this answer dies with its connection. The claims go
      // with the answer, whether it leaves, is withheld or dies, and only then may a waiting copy read the buffer.
      answer = std::move(answer).First([this, ctx = ctx.WithoutCancel(), id = info.ID,
                                        hashes = std::move(kept_plaintexts), claims = std::move(kept_claims)] {
        for (const auto& hash : hashes) clearBufferedPlaintext(ctx, id, hash);
        return true;
      });
    }
    if (handling.gate) answer = std::move(answer).Until(std::move(handling.gate));
    return answer;
  } catch (const std::exception& e) {
    log->Errorf("Message decryption for {} panicked: {}\n{}", info.ID, e.what(), throws.PanicStack());
    return Answer::Ack().SentFrom(Answer::When::kInPlace);
  }
}

void Receiver::clearBufferedPlaintext(const base::Context& ctx, const std::string& id, const Bytes& hash,
                                      store::BufferedAnswer answer) {
  const auto& log = core_.logger();
  if (auto s = core_.device().EventBuffer->ClearBufferedEventPlaintext(ctx, hash, answer); !s) {
    log->Errorf("Failed to clear buffered event plaintext (ciphertext_hash={}, message_id={}): {}", Hex(hash), id,
                s.error().Text());
  } else {
    log->Debugf("Deleted event plaintext from buffer (ciphertext_hash={}, message_id={})", Hex(hash), id);
  }
}

}  // namespace pellix::receive
