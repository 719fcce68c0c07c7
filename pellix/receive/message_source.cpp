// Who sent a received stanza and in which chat, read from its addressing attributes.
#include "pellix/client.h"

namespace pellix {

namespace {

using types::JID;

// Compares the User part alone, so every device of the account counts as own. An empty LID is left
// out, since its blank User would match an address whose User is blank too.
bool SameUser(const JID& a, const std::optional<JID>& own, const std::optional<JID>& own_lid) {
  return (own && a.User == own->User) || (own_lid && !own_lid->IsEmpty() && a.User == own_lid->User);
}

// Hosted addresses are read as the ordinary user and LID servers.
JID Unhosted(JID jid) {
  // The device number survives this step; the direct-message branch relies on that when SenderAlt
  // later takes over the sender's device.
  if (jid.Server == types::HostedServer) jid.Server = std::string(types::DefaultUserServer);
  if (jid.Server == types::HostedLIDServer) jid.Server = std::string(types::HiddenUserServer);
  return jid;
}

// Chats are kept per user, so messages from devices 1 and 3 of one user land in the same Chat.
JID WithoutDevice(const JID& jid) { return JID{jid.User, 0, 0, jid.Integrator, jid.Server}; }

}  // namespace

base::Result<types::MessageSource> Client::parseMessageSource(const binary::Node& node, bool require_participant) {
  auto identity = Store->Identity();
  // This is a reference into what identity holds, so identity has to stay in scope as long as own
  // is used.
  const std::optional<JID>& own = identity->ID;
  if (!own || own->IsEmpty()) return base::Fail(ErrNotLoggedIn);
  const std::optional<JID> own_lid = identity->LID;

  types::MessageSource source;
  // Errors gather in the getter and are looked at once, after the branches; until then the code
  // runs on with whatever values it was given.
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  source.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));
  // A bot's "meta" child, when read, stands in for the node's own attributes in the error report.
  std::optional<std::optional<base::Error>> meta_error;
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    // When the caller requires a participant, a missing one becomes an error; otherwise Sender
    // stays empty and the parse can still succeed.
    source.Sender = require_participant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    // participant_pn wins. The LID is tried as the alternative just when no number was given and
    // the stanza isn't LID-addressed.
    if (source.SenderAlt.IsEmpty() && source.AddressingMode != types::AddressingModeLID) {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    source.IsFromMe = SameUser(source.Sender, own, own_lid);
    if (from.Server == types::BroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, has_participants] = node.GetOptionalChildByTag({"participants"});
      if (has_participants && source.IsFromMe) {
        const auto& children = participants.GetChildren();
        source.BroadcastRecipients.reserve(children.size());
        for (const auto& child : children) {
          if (child.Tag != "to") continue;
          auto cag = child.AttrGetter();
          JID jid = cag.OptionalJIDOrEmpty("jid");
          // Pairs are stored LID first, whichever form the attribute has: a jid on the LID server
          // fills the first place, and a phone-number jid moves to the second.
          if (jid.Server == types::HiddenUserServer) {
            source.BroadcastRecipients.push_back({jid, cag.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            source.BroadcastRecipients.push_back({cag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
          }
        }
      }
    }
  } else if (from.Server == types::NewsletterServer) {
    // A channel is both chat and sender, and SenderAlt stays empty.
    source.Chat = from;
    source.Sender = from;
  } else if (SameUser(from, own, own_lid)) {
    source.IsFromMe = true;
    source.Sender = Unhosted(from);
    auto recipient = ag.OptionalJID("recipient");
    // Without a recipient the chat is the own account itself.
    source.Chat = recipient ? WithoutDevice(*recipient) : WithoutDevice(source.Sender);
    // The recipient did not pass through Unhosted, so the hosted LID server has to be tested here
    // as well.
    source.RecipientAlt = (source.Chat.Server == types::HiddenUserServer || source.Chat.Server == types::HostedLIDServer)
                              ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                              : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    // A bot's message names its chat in the "meta" child.
    auto [meta, has_meta] = node.GetOptionalChildByTag({"meta"});
    auto mag = (has_meta ? meta : node).AttrGetter();
    auto target = mag.OptionalJID("target_chat_jid");
    source.Chat = target ? WithoutDevice(*target) : from;
    if (has_meta) meta_error = mag.Error();
  } else {
    source.Sender = Unhosted(from);
    source.Chat = WithoutDevice(source.Sender);
    source.SenderAlt = source.Sender.Server == types::HiddenUserServer ? ag.OptionalJIDOrEmpty("sender_pn")
                                                                       : ag.OptionalJIDOrEmpty("sender_lid");
  }
  // Alternative addresses may come without a device. From 15550002:1 with sender_lid 800002,
  // SenderAlt becomes 800002:1; a device already present is kept.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  auto err = meta_error ? *meta_error : ag.Error();
  if (err) return base::Fail(*err);
  return source;
}

}  // namespace pellix
