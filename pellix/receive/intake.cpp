// Message nodes as they arrive: their information is parsed, address pairs and names are recorded, and the node goes
// on to decryption (or, from a newsletter, to the plaintext handler).
#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/receive/receiver.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using types::JID;

namespace {

// Picks the edit types for which parseMsgBotInfo also reads the target ID and sender timestamp;
// with any other value, a missing edit attribute included, those two fields keep their defaults.
bool FullEdit(const types::BotEditType& t) {
  return t == types::EditTypeInner || t == types::EditTypeLast || t == types::EditTypeFull;
}

}  // namespace

// The information comes back even when an attribute was bad, paired with the error, so that
// parseMessageInfo can keep what was read and just log the rest.
std::pair<types::MsgBotInfo, std::optional<Error>> parseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo info;
  auto ag = node.AttrGetter();
  info.EditType = types::BotEditType(ag.OptionalString("edit"));
  if (FullEdit(info.EditType)) {
    info.EditTargetID = ag.OptionalString("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  info.ClientThreadID = ag.OptionalString("client_thread_id");
  return {info, ag.Error()};
}

std::pair<types::MsgMetaInfo, std::optional<Error>> parseMsgMetaInfo(const binary::Node& node) {
  types::MsgMetaInfo info;
  auto ag = node.AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  info.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // The getter collects errors across calls, so the count taken here tells a bad
  // deprecated_lid_session from an earlier failure. If target_sender_jid already left one error, a
  // good flag keeps the count at 1 and is stored; a malformed one raises it to 2 and the field
  // stays unset. Testing ag.Error() instead would drop the good flag too.
  const size_t errors = ag.Errors.size();
  auto [value, found] = ag.GetBool("deprecated_lid_session", false);
  if (found && ag.Errors.size() == errors) info.DeprecatedLIDSession = value;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {info, ag.Error()};
}

Receiver::Receiver(Core& core, appstate::AppStateSync& app_state, Hooks hooks, HistoryHooks history_hooks)
    : core_(core),
      appState_(app_state),
      hooks_(std::move(hooks)),
      history_(std::make_unique<HistorySyncQueue>(core, std::move(history_hooks))) {}

Receiver::~Receiver() = default;

// A bad source or a bad attribute on the node itself fails the whole message. Trouble in a bot,
// meta or verified_name child is only logged, and the message goes on without that detail or with
// part of it.
base::Result<std::shared_ptr<types::MessageInfo>> Receiver::parseMessageInfo(const binary::Node& node) {
  auto source = core_.parseMessageSource(node, true);
  if (!source) return Fail(source.error());
  auto info = std::make_shared<types::MessageInfo>();
  // Assigns only the MessageSource base of the new object; the message's own fields are filled in
  // below.
  static_cast<types::MessageSource&>(*info) = std::move(*source);
  auto ag = node.AttrGetter();
  info->ID = ag.String("id");
  info->ServerID = ag.OptionalInt("server_id");
  info->Timestamp = ag.UnixTime("t");
  info->PushName = ag.OptionalString("notify");
  info->Category = ag.OptionalString("category");
  info->Type = ag.OptionalString("type");
  info->Edit = types::EditAttribute(ag.OptionalString("edit"));
  // One check covers all the reads above, because the getter holds on to errors instead of
  // stopping at the first.
  if (auto err = ag.Error()) return Fail(*err);
  const auto& log = core_.logger();
  // Tags are tested before the mediatype attribute, so that attribute counts only on children with
  // none of the named tags; trace and franking are matched just to be passed over. If several
  // children carry a mediatype, the last one wins.
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto [bot, err] = parseMsgBotInfo(child);
      info->MsgBotInfo = std::move(bot);
      if (err) log->Warnf("Failed to parse <bot> node in {}: {}", info->ID, err->Text());
    } else if (child.Tag == "meta") {
      auto [meta, err] = parseMsgMetaInfo(child);
      info->MsgMetaInfo = std::move(meta);
      if (err) log->Warnf("Failed to parse <meta> node in {}: {}", info->ID, err->Text());
    } else if (child.Tag == "trace" || child.Tag == "franking") {
    } else if (child.Tag == "multicast") {
      info->Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto vn = hooks_.parseVerifiedName(child);
      if (vn) {
        info->VerifiedName = *vn;
      } else {
        // handleEncryptedMessage tests this pointer before it reads the business name, so a failed
        // parse must leave it null.
        info->VerifiedName = nullptr;
        log->Warnf("Failed to parse verified_name node in {}: {}", info->ID, vn.error().Text());
      }
    } else if (auto it = child.Attrs.find("mediatype"); it != child.Attrs.end()) {
      info->MediaType = binary::ValueText(it->second);
    }
  }
  return info;
}

delivery::Answer Receiver::handleEncryptedMessage(const base::Context& ctx, const binary::Node& node) {
  using delivery::Answer;
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    core_.logger()->Warnf("Failed to parse message: {}", parsed.error().Text());
    return Answer::Ack(487).SentFrom(Answer::When::kInPlace);
  }
  auto info = *parsed;
  // At most one address pair is recorded per message: the recipient's is considered only when the
  // sender has no alternate address.
  if (!info->SenderAlt.IsEmpty()) {
    hooks_.storeLIDPNMapping(ctx, info->SenderAlt, info->Sender);
  } else if (!info->RecipientAlt.IsEmpty()) {
    hooks_.storeLIDPNMapping(ctx, info->RecipientAlt, info->Chat);
  }
  // The name tasks get their own copy of the information: decryption may still change its SenderAlt.
  if (info->VerifiedName && info->VerifiedName->Details && !info->VerifiedName->Details->verifiedname().empty()) {
    auto copy = std::make_shared<types::MessageInfo>(*info);
    // Hook, context and copy are captured by value, so the task can outlive this call.
    core_.runTask([update = hooks_.updateBusinessName, ctx, copy](Core&) {
      update(ctx, copy->Sender, copy->SenderAlt, copy, copy->VerifiedName->Details->verifiedname());
    });
  }
  // An empty name or "-" is not recorded. The literal "username" is dropped only in MessengerMode;
  // elsewhere it counts as a real name.
  if (!info->PushName.empty() && info->PushName != "-" && !(settings().MessengerMode && info->PushName == "username")) {
    auto copy = std::make_shared<types::MessageInfo>(*info);
    core_.runTask([update = hooks_.updatePushName, ctx, copy](Core&) {
      update(ctx, copy->Sender, copy->SenderAlt, copy, copy->PushName);
    });
  }
  // A newsletter message is acked once its handlers have stored it, and not at all when one failed.
  if (info->Sender.Server == types::NewsletterServer) return Answer::Ack().Unless(handlePlaintextMessage(ctx, *info, node));
  return decryptMessages(ctx, *info, node);
}

// Only newsletter messages have their content handled here; the rest are acknowledged without
// being read further.
delivery::Answer Receiver::handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node) {
  using delivery::Answer;
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    core_.logger()->Warnf("Failed to parse message: {}", parsed.error().Text());
    return Answer::Ack(487).SentFrom(Answer::When::kInPlace);
  }
  auto info = *parsed;
  if (info->Sender.Server == types::NewsletterServer) {
    // Must be set before the handler runs, since the event takes its own copy of the information.
    info->IsNewsletterStatus = true;
    return Answer::Ack().Unless(handlePlaintextMessage(ctx, *info, node));
  }
  return Answer::Ack().SentFrom(Answer::When::kInPlace);
}

// True means that an event handler failed and the ack is to be withheld. Missing, non-byte or
// undecodable plaintext gives false, so such a message is still acked even though no event is
// dispatched.
bool Receiver::handlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info,
                                      const binary::Node& node) {
  auto [plaintext, found] = node.GetOptionalChildByTag({"plaintext"});
  if (!found) return false;
  const auto& log = core_.logger();
  const auto* bytes = std::get_if<Bytes>(&plaintext.Content);
  if (bytes == nullptr) {
    log->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (auto s = proto::Decode(AsText(*bytes), *msg); !s) {
    log->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(), s.error().Text());
    return false;
  }
  storeMessageSecret(ctx, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  // NewsletterMeta stays null without a meta child, so readers of the event must check it. Errors
  // from its two timestamps are not looked at and do not hold the message back.
  if (auto [meta, has_meta] = node.GetOptionalChildByTag({"meta"}); has_meta) {
    auto ag = meta.AttrGetter();
    evt.NewsletterMeta = std::make_shared<events::NewsletterMessageMeta>();
    evt.NewsletterMeta->EditTS = ag.OptionalUnixMilli("msg_edit_t");
    evt.NewsletterMeta->OriginalTS = ag.OptionalUnixTime("original_msg_t");
  }
  // Comes after RawMessage is set and before the event is moved into the dispatch.
  evt.UnwrapRaw();
  return core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

}  // namespace pellix::receive
