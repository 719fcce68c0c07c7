// Media retry: the receipt that asks the sender's phone to upload a media again, and the notification that answers
// it (an error code, or an encrypted answer handed on as it is).
#include <fmt/format.h>

#include "pellix/errors.h"
#include "pellix/media/media.h"
#include "pellix/store/device.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace pellix::media {

namespace {
// Builds both halves of a media retry exchange. On the way out, a key derived from the media key
// seals the message ID, and the ciphertext and its IV travel in a receipt node addressed to the
// own account. On the way in, a node is parsed into an event and dispatched without being
// decrypted. No state is kept between the two here, so the event's message ID and chat are what
// tie an answer to its request.
constexpr std::string_view kRetryInfo = "WhatsApp Media Retry Notification";
}

// The IV is the caller's, so the output is fixed by the arguments. The message ID goes in twice,
// as the payload and as data bound to the ciphertext, so a receipt cannot be opened under another
// ID.
base::Result<Bytes> encryptMediaRetryReceiptWithIV(const std::string& message_id, ByteView media_key, ByteView iv) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid(message_id);
  std::string payload;
  if (!receipt.SerializeToString(&payload)) {
    return base::Fail(base::Error::Wrap("failed to marshal payload", base::Error::New("serialisation failed")));
  }
  // This key depends on the media key alone, so every receipt for the same media is sealed under
  // the same one.
  Bytes key = hkdfutil::SHA256(media_key, {}, AsBytes(kRetryInfo), 32);
  return gcmutil::Encrypt(key, iv, AsBytes(payload), AsBytes(message_id));
}

// Draws a new nonce per call, since GCM must not repeat one under the same key. The pair is the
// ciphertext, then the IV.
base::Result<std::pair<Bytes, Bytes>> encryptMediaRetryReceipt(const std::string& message_id, ByteView media_key) {
  Bytes iv = RandomBytes(gcmutil::kNonceSize);
  auto sealed = encryptMediaRetryReceiptWithIV(message_id, media_key, iv);
  if (!sealed) return base::Fail(sealed.error());
  return std::pair{std::move(*sealed), std::move(iv)};
}

base::Status Media::SendMediaRetryReceipt(const base::Context& ctx, const types::MessageInfo& message,
                                          ByteView media_key) {
  auto sealed = encryptMediaRetryReceipt(message.ID, media_key);
  if (!sealed) return base::Fail(base::Error::Wrap("failed to prepare encrypted retry receipt", sealed.error()));
  auto own = core_.device().GetID();
  if (!own) return base::Fail(ErrNotLoggedIn);
  binary::AttrMap rmr{{"jid", message.Chat}, {"from_me", message.IsFromMe}};
  // In a group the chat JID does not say who sent the message, so the sender is named too.
  if (message.IsGroup) rmr["participant"] = message.Sender;
  binary::Node receipt{
      "receipt",
      {{"id", message.ID}, {"to", own->ToNonAD()}, {"type", std::string("server-error")}},
      binary::NodeList{
          binary::Node{"encrypt",
                       {},
                       binary::NodeList{binary::Node{"enc_p", {}, std::move(sealed->first)},
                                        binary::Node{"enc_iv", {}, std::move(sealed->second)}}},
          binary::Node{"rmr", std::move(rmr), {}},
      }};
  return core_.sendNode(ctx, receipt);
}

base::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node) {
  events::MediaRetry evt;
  auto ag = node.AttrGetter();
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  // The getter holds on to a failed read, so one check after the reads covers them both.
  if (auto err = ag.Error()) return base::Fail(*err);
  auto [rmr, ok] = node.GetOptionalChildByTag({"rmr"});
  if (!ok) return base::Fail(MakeElementMissingError("rmr", "retry notification"));
  auto rg = rmr.AttrGetter();
  evt.ChatID = rg.JID("jid");
  evt.FromMe = rg.Bool("from_me");
  evt.SenderID = rg.OptionalJIDOrEmpty("participant");
  if (auto err = rg.Error()) return base::Fail(base::Error::WithCause("missing attributes in <rmr> tag: " + err->Text(), *err));
  // An error child settles the outcome: the encrypted part is not looked at, and Ciphertext and IV
  // stay unset.
  if (auto [error_node, has_error] = node.GetOptionalChildByTag({"error"}); has_error) {
    auto eg = error_node.AttrGetter();
    evt.Error = std::make_shared<events::MediaRetryError>(events::MediaRetryError{eg.OptionalInt("code")});
    return evt;
  }
  auto [enc_p, has_p] = node.GetOptionalChildByTag({"encrypt", "enc_p"});
  // A child whose content is not bytes, such as nested nodes, counts as missing.
  const auto* ciphertext = has_p ? std::get_if<Bytes>(&enc_p.Content) : nullptr;
  if (ciphertext == nullptr) return base::Fail(MakeElementMissingError("enc_p", "retry notification " + evt.MessageID));
  auto [enc_iv, has_iv] = node.GetOptionalChildByTag({"encrypt", "enc_iv"});
  const auto* iv = has_iv ? std::get_if<Bytes>(&enc_iv.Content) : nullptr;
  if (iv == nullptr) return base::Fail(MakeElementMissingError("enc_iv", "retry notification " + evt.MessageID));
  evt.Ciphertext = ToString(*ciphertext);
  evt.IV = ToString(*iv);
  return evt;
}

// A node that fails to parse is logged and gives false; otherwise the result is that of the
// dispatch.
bool Media::handleMediaRetryNotification(const base::Context&, const binary::Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt) {
    core_.logger()->Warnf("Failed to parse media retry notification: {}", evt.error().Text());
    return false;
  }
  return core_.dispatchEvent(events::Event::Make(std::move(*evt)));
}

}  // namespace pellix::media
