// One "enc" part: a pairwise Signal message ("pkmsg" with a pre-key bundle, "msg" on an existing session) or a group
// message under the sender's key ("skmsg"), with the optional buffer that keeps a redelivered ciphertext from being
// decrypted twice.
#include <openssl/sha.h>
#include <signal/protocol.h>

#include "pellix/errors.h"
#include "pellix/node_handling.h"
#include "pellix/receive/padding.h"
#include "pellix/receive/receiver.h"
#include "pellix/store/signal_store.h"
#include "pellix/util/signal/handles.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using types::JID;

namespace {

// The bytes of an "enc" node, or the error every decryption starts with.
base::Result<ByteView> Ciphertext(const binary::Node& enc) {
  const auto* bytes = std::get_if<Bytes>(&enc.Content);
  if (bytes == nullptr) return Fail(Error::New("message content is not a byte slice"));
  return ByteView(*bytes);
}

// The library's parse alone, so that a malformed message is told apart from one that does not decrypt.
template <class Message, auto Deserialize>
base::Status CheckParse(const signal::Context& ctx, ByteView data) {
  signal::Ref<Message> parsed;
  int rc = Deserialize(parsed.out(), data.data(), data.size(), ctx.get());
  if (rc != 0) return Fail(signal::LibraryError(rc));
  return base::Ok();
}

// SHA-256 over the ciphertext, then each extra part behind a zero byte, then two zero bytes.
Bytes CiphertextHash(ByteView ciphertext, const std::vector<std::string>& extra) {
  Bytes input(ciphertext.begin(), ciphertext.end());
  for (const auto& part : extra) {
    input.push_back(0);
    input.insert(input.end(), part.begin(), part.end());
  }
  input.insert(input.end(), 2, 0);
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), out.data());
  return out;
}

// The hash parts of a copy decrypted under the phone-number address, before its Signal state moved to the LID.
std::vector<std::string> EarlierParts(const JID& pn, std::vector<std::string> parts) {
  if (pn.IsEmpty()) return {};
  parts.push_back(pn.String());
  return parts;
}

int Version(const binary::Node& enc) {
  auto ag = enc.AttrGetter();
  return static_cast<int>(ag.GetInt64("v", true).first);
}

}  // namespace

base::Result<Decrypted> Receiver::bufferedDecrypt(const base::Context& ctx, ByteView ciphertext, base::Time server_ts,
                                                  const DecryptFunc& decrypt,
                                                  const std::vector<std::string>& extra_parts,
                                                  const std::vector<std::string>& earlier_parts) {
  auto& state = core_.signalState();
  if (!settings().EnableDecryptedEventBuffer) {
    Bytes plaintext;
    auto s = state.Run(ctx, [&](SignalState::Locked& locked) -> base::Status {
      auto p = decrypt(locked);
      if (!p) return Fail(p.error());
      plaintext = std::move(*p);
      return base::Ok();
    });
    if (!s) return Fail(s.error());
    return Decrypted{std::move(plaintext), Bytes(32, 0), {}};
  }
  const auto& log = core_.logger();
  auto& buffer = *core_.device().EventBuffer;
  Bytes hash = CiphertextHash(ciphertext, extra_parts);
  // The buffer is read only once no other handling of this ciphertext runs; the claim goes with the plaintext and
  // is held until the part's handling has ended. A copy waits no longer than its own connection lasts (it comes
  // again on the next one), and its connection's later nodes do not wait behind it.
  const NodeHandling* node = NodeHandling::Of(ctx);
  const base::Context& wait_ctx = node != nullptr ? node->Connection() : ctx;
  auto waiting = [&] {
    log->Infof("Waiting for the handling in progress of the same message (ciphertext_hash={})", Hex(hash));
    if (node != nullptr) node->StepAside();
  };
  auto claim = handlingsInProgress_.Take(wait_ctx, hash, waiting);
  if (!claim) return Fail(claim.error());
  auto buffered = buffer.GetBufferedEvent(ctx, hash);
  if (!buffered) return Fail(Error::Wrap("failed to get buffered event", buffered.error()));
  if (!buffered->has_value() && !earlier_parts.empty()) {
    // A copy that came before the sender's LID was known is kept under the phone number; decrypting this one anew
    // would find its message key spent and drop it, unhandled, as a duplicate.
    Bytes earlier = CiphertextHash(ciphertext, earlier_parts);
    auto earlier_claim = handlingsInProgress_.Take(wait_ctx, earlier, waiting);
    if (!earlier_claim) return Fail(earlier_claim.error());
    auto found = buffer.GetBufferedEvent(ctx, earlier);
    if (!found) return Fail(Error::Wrap("failed to get buffered event", found.error()));
    if (found->has_value()) {
      hash = std::move(earlier);
      buffered = std::move(found);
      claim = std::move(earlier_claim);
    }
  }
  if (!buffered->has_value()) {
    Bytes plaintext;
    auto s = state.DecryptionTxn(ctx, [&](SignalState::Locked& locked) -> base::Status {
      auto p = decrypt(locked);
      if (!p) return Fail(p.error());
      plaintext = std::move(*p);
      if (auto put = locked.Device().EventBuffer->PutBufferedEvent(locked.Ctx(), hash, plaintext, server_ts); !put) {
        return Fail(Error::Wrap("failed to save decrypted event to buffer", put.error()));
      }
      return base::Ok();
    });
    if (!s) return Fail(s.error());
    log->Debugf("Successfully decrypted and saved event (ciphertext_hash={})", Hex(hash));
    return Decrypted{std::move(plaintext), std::move(hash), base::Time::Now(), std::move(*claim)};
  }
  const store::BufferedEvent& event = **buffered;
  if (!event.Plaintext.empty()) {
    log->Debugf("Returning previously decrypted plaintext (ciphertext_hash={}, insertion_time={})", Hex(hash),
                event.InsertTime.RFC3339Nano());
    return Decrypted{event.Plaintext, std::move(hash), event.InsertTime, std::move(*claim)};
  }
  log->Debugf("Returning event already processed error (ciphertext_hash={})", Hex(hash));
  const std::string at = " at " + event.InsertTime.RFC3339Nano();
  if (event.Answer == store::BufferedAnswer::kUndecodable) {
    return Fail(Error::WithCause(ErrAnsweredUndecodable.Text() + at, ErrAnsweredUndecodable));
  }
  if (event.Answer == store::BufferedAnswer::kRetry) {
    return Fail(Error::WithCause(ErrAnsweredWithRetry.Text() + at, ErrAnsweredWithRetry));
  }
  return Fail(Error::WithCause(ErrEventAlreadyProcessed.Text() + at, ErrEventAlreadyProcessed));
}

base::Result<Decrypted> Receiver::decryptDM(const base::Context& ctx, const binary::Node& enc, const JID& from,
                                            const JID& pn, bool is_prekey, base::Time server_ts) {
  auto ciphertext = Ciphertext(enc);
  if (!ciphertext) return Fail(ciphertext.error());
  const signal::Address address = store::SignalAddressOf(from);
  const auto& signal_ctx = core_.signalState().Context();
  base::Result<Decrypted> result = Fail(Error::New("not decrypted"));
  if (is_prekey) {
    if (auto s = CheckParse<pre_key_signal_message, pre_key_signal_message_deserialize>(signal_ctx, *ciphertext); !s) {
      return Fail(Error::Wrap("failed to parse prekey message", s.error()));
    }
    auto state_attr = enc.Attrs.find("state");
    const bool stateless = state_attr != enc.Attrs.end() && binary::ValueText(state_attr->second) == "false";
    if (stateless) core_.logger()->Debugf("Not storing session from stateless prekey message from {}", from.String());
    const bool auto_trust = settings().AutoTrustIdentity;
    std::optional<Error> cleared_for;
    auto decrypt = [&, data = *ciphertext](SignalState::Locked& locked) -> base::Result<Bytes> {
      // A stateless message may not leave a session behind: whatever the library stores is put back afterwards.
      Bytes before;
      if (stateless) {
        auto loaded = locked.Device().LoadSession(locked.Ctx(), address);
        if (!loaded) return Fail(loaded.error());
        before = std::move(*loaded);
      }
      auto p = signal::DecryptPreKeyMessage(locked.Engine(), address, data);
      if (!p && auto_trust && signal::IsLibraryError(p.error(), SG_ERR_UNTRUSTED_IDENTITY)) {
        core_.logger()->Warnf(
            "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and retrying",
            p.error().Text(), from.String());
        if (auto s = locked.ClearIdentity(address); !s) {
          return Fail(Error::Wrap("failed to clear untrusted identity", s.error()));
        }
        cleared_for = p.error();
        p = signal::DecryptPreKeyMessage(locked.Engine(), address, data);
      }
      if (stateless) {
        auto restored = before.empty() ? locked.DeleteSession(address)
                                       : locked.Device().StoreSession(locked.Ctx(), address, before);
        if (!restored) return Fail(restored.error());
      }
      return p;
    };
    result = bufferedDecrypt(ctx, *ciphertext, server_ts, decrypt, {"prekey", from.String()},
                             EarlierParts(pn, {"prekey"}));
    if (cleared_for) {
      core_.runTask([from](Core& core) {
        core.dispatchEvent(events::Event::Make(events::IdentityChange{from, base::Time::Now(), true}));
      });
    }
    if (!result) return Fail(Error::Wrap("failed to decrypt prekey message", result.error()));
  } else {
    if (auto s = CheckParse<signal_message, signal_message_deserialize>(signal_ctx, *ciphertext); !s) {
      return Fail(Error::Wrap("failed to parse normal message", s.error()));
    }
    auto decrypt = [&, data = *ciphertext](SignalState::Locked& locked) {
      return signal::DecryptMessage(locked.Engine(), address, data);
    };
    result = bufferedDecrypt(ctx, *ciphertext, server_ts, decrypt, {"normal", from.String()},
                             EarlierParts(pn, {"normal"}));
    if (!result) return Fail(Error::Wrap("failed to decrypt normal message", result.error()));
  }
  auto unpadded = unpadMessage(result->plaintext, Version(enc));
  if (!unpadded) {
    forgetBufferedPlaintext(ctx, result->ciphertextHash);
    return Fail(Error::Wrap("failed to unpad message", unpadded.error()));
  }
  result->plaintext = std::move(*unpadded);
  return result;
}

base::Result<Decrypted> Receiver::decryptGroupMsg(const base::Context& ctx, const binary::Node& enc, const JID& from,
                                                  const JID& pn, const JID& chat, base::Time server_ts) {
  auto ciphertext = Ciphertext(enc);
  if (!ciphertext) return Fail(ciphertext.error());
  const signal::Address sender = store::SignalAddressOf(from);
  const std::string group = chat.String();
  if (auto s = CheckParse<sender_key_message, sender_key_message_deserialize>(core_.signalState().Context(),
                                                                              *ciphertext);
      !s) {
    return Fail(Error::Wrap("failed to parse group message", s.error()));
  }
  auto decrypt = [&, data = *ciphertext](SignalState::Locked& locked) {
    return signal::GroupDecrypt(locked.Engine(), group, sender, data);
  };
  auto result = bufferedDecrypt(ctx, *ciphertext, server_ts, decrypt, {"senderkey", group, from.String()},
                                EarlierParts(pn, {"senderkey", group}));
  if (!result) return Fail(Error::Wrap("failed to decrypt group message", result.error()));
  auto unpadded = unpadMessage(result->plaintext, Version(enc));
  if (!unpadded) {
    forgetBufferedPlaintext(ctx, result->ciphertextHash);
    return Fail(unpadded.error());
  }
  result->plaintext = std::move(*unpadded);
  return result;
}

void Receiver::forgetBufferedPlaintext(const base::Context& ctx, const Bytes& hash) {
  // A plaintext without valid padding fails the same way on every copy; the node is answered with a retry receipt,
  // which asks for a new ciphertext. The row remembers that answer, which a copy of this ciphertext gets too.
  if (!settings().EnableDecryptedEventBuffer || hash.empty()) return;
  if (auto s = core_.device().EventBuffer->ClearBufferedEventPlaintext(ctx, hash, store::BufferedAnswer::kRetry); !s) {
    core_.logger()->Errorf("Failed to clear buffered event plaintext (ciphertext_hash={}): {}", Hex(hash),
                           s.error().Text());
  }
}

void Receiver::migrateSessionStore(const base::Context& ctx, const JID& pn, const JID& lid) {
  if (auto s = core_.signalState().MigratePNToLID(ctx, pn, lid); !s) {
    core_.logger()->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(),
                           s.error().Text());
  }
}

}  // namespace pellix::receive
