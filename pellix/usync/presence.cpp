// Own presence, presence subscriptions and typing state, and the handlers of the presence and chat-state nodes.
#include "pellix/errors.h"
#include "pellix/store/device.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

// The name check comes first, so a refused call changes neither the receipt mode nor sends
// anything. With a Messenger configuration the name is neither required nor sent.
base::Status Users::SendPresence(const base::Context& ctx, const types::Presence& state, bool hasMessengerConfig) {
  std::string pushName = core_.device().Identity()->PushName;
  if (pushName.empty() && !hasMessengerConfig) return base::Fail(ErrNoPushName);
  // The mode is a shared atomic that this method moves between 0 and 1 only. Any other value, such
  // as 2, fails both exchanges below and is left as it is.
  auto& active = core_.sendActiveReceipts();
  if (state == types::PresenceAvailable) {
    core_.runTask([](Core& core) { core.sendUnifiedSession(); });
    uint32_t inactive = 0;
    // On a mismatch the exchange writes the current mode into the local variable and changes
    // nothing else. The result is ignored because a mode that is already 1, or is some other
    // value, needs no change.
    active.compare_exchange_strong(inactive, 1);
  } else {
    uint32_t announced = 1;
    active.compare_exchange_strong(announced, 0);
  }
  binary::AttrMap attrs{{"type", state.str()}};
  if (!hasMessengerConfig) attrs.emplace("name", pushName);
  auto sent = core_.sendNodeAndGetData(ctx, Node{"presence", std::move(attrs), {}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// A token lookup that fails ends the call whatever errorWithoutToken says; that flag decides just
// what happens when the lookup succeeds with an empty token or no lookup function was given.
base::Status Users::SubscribePresence(const base::Context& ctx, const types::JID& jid, bool errorWithoutToken) {
  Bytes token;
  if (ensureTCToken_) {
    auto got = ensureTCToken_(ctx, jid);
    if (!got) return base::Fail(base::Error::Wrap("failed to get privacy token", got.error()));
    token = std::move(*got);
  }
  Node presence{"presence", {{"type", std::string("subscribe")}, {"to", jid}}, {}};
  if (token.empty()) {
    // The error text names the address without its device, so 8:2 is reported as 8, and keeps
    // ErrNoPrivacyToken as its cause so that callers can test for it.
    if (errorWithoutToken)
      return base::Fail(base::Error::WithCause(ErrNoPrivacyToken.Text() + " for " + jid.ToNonAD().String(),
                                               ErrNoPrivacyToken));
    core_.logger()->Debugf("Trying to subscribe to presence of {} without privacy token", jid.String());
  } else {
    presence.Content = NodeList{Node{"tctoken", {}, std::move(token)}};
  }
  auto sent = core_.sendNodeAndGetData(ctx, presence);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Status Users::SendChatPresence(const base::Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                     const types::ChatPresenceMedia& media) {
  Node child{state.str(), {}, {}};
  // Media is attached to the composing state alone. A paused state drops the media passed with it,
  // and an empty media value adds no attribute.
  if (state == types::ChatPresenceComposing && !media.empty())
    child.Attrs.emplace("media", media.str());
  auto sent = core_.sendNodeAndGetData(ctx, Node{"chatstate", {{"to", jid}}, NodeList{std::move(child)}});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

void Users::handlePresence(const base::Context&, const Node& node) {
  events::Presence evt;
  auto ag = node.AttrGetter();
  evt.From = ag.JID("from");
  auto type = ag.OptionalString("type");
  if (type == "unavailable") {
    // The event has just this flag for the type. An unknown type is logged and the event still
    // goes out with the flag false.
    evt.Unavailable = true;
  } else if (!type.empty()) {
    core_.logger()->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From.String());
  }
  auto last = ag.OptionalString("last");
  // For "deny" or a missing value LastSeen stays zero. Any other text must be a timestamp:
  // "1700000000" is taken over, while "soon" leaves an error in the reader and the event is
  // dropped below.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (auto err = ag.Error()) {
    core_.logger()->Warnf("Error parsing presence event: {}", err->Text());
    return;
  }
  core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

void Users::handleChatState(const base::Context&, const Node& node) {
  auto source = core_.parseMessageSource(node, true);
  if (!source) {
    core_.logger()->Warnf("Failed to parse chat state update: {}", source.error().Text());
    return;
  }
  const auto& children = node.GetChildren();
  // The single child carries the state in its tag, so with none or several there is no one state
  // to report.
  if (children.size() != 1) {
    core_.logger()->Warnf("Failed to parse chat state update: unexpected number of children in element ({})",
                          children.size());
    return;
  }
  const Node& child = children.front();
  // An unknown state is only warned about. The event is still dispatched with the tag as received,
  // so handlers must expect states other than composing and paused.
  if (child.Tag != types::ChatPresenceComposing && child.Tag != types::ChatPresencePaused)
    core_.logger()->Warnf("Unrecognized chat presence state {}", child.Tag);
  events::ChatPresence evt;
  // Assigns just the source part of the event, its base class; the state and media are filled in
  // separately.
  static_cast<types::MessageSource&>(evt) = std::move(*source);
  evt.State = types::ChatPresence(child.Tag);
  evt.Media = types::ChatPresenceMedia(child.AttrGetter().OptionalString("media"));
  core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

}  // namespace pellix::usync
