// Questions about users and groups, and the account's presence: thin translations between the port's records and the
// client's queries or the device store.
#include <fmt/format.h>

#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "pellix/types/presence.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp {

namespace types = pellix::types;

// Entries keep the order of the client's answer, which can differ from the order asked, so a
// caller must match them by Identifier and not by position.
base::Result<std::vector<gateway::ContactValidation>> PellixChannel::CheckIsOnPlatform(
    const base::Context& ctx, const std::vector<std::string>& identifiers) {
  auto [found, err] = client_->IsOnWhatsApp(ctx, identifiers);
  // err is a status: false means that the query failed.
  if (!err) return base::Fail(err.error());
  std::vector<gateway::ContactValidation> out;
  out.reserve(found.size());
  for (const auto& entry : found) {
    out.push_back({.Identifier = entry.Query, .IsOnPlatform = entry.IsIn, .PlatformID = entry.JID.String()});
  }
  return out;
}

// An ID that cannot be parsed is the one case reported as an error; an empty string is an ordinary
// answer.
base::Result<std::string> PellixChannel::GetProfilePicture(const base::Context& ctx, const std::string& contactID) {
  auto jid = parseOrBuildJID(contactID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid JID", jid.error()));
  // A hidden picture, a missing one and a failed lookup all read as no picture.
  auto info = client_->GetProfilePictureInfo(ctx, *jid, pellix::GetProfilePictureParams{});
  // Two layers are checked before the URL is read: the result itself, then the value inside it,
  // which can be empty even when the call succeeded.
  if (!info || !*info) return std::string();
  return (*info)->URL;
}

// Returns at once with a queue that a task fills, one update per ID in the order given. The end of
// the work is signalled by closing the queue, which can come before all IDs are served if a
// context ends.
base::Chan<gateway::AvatarUpdate> PellixChannel::HydrateAvatars(const base::Context& ctx,
                                                                const std::vector<std::string>& remoteIDs) {
  base::Chan<gateway::AvatarUpdate> out;
  // The sender ends with the caller's context, or with the channel's tasks when the channel goes away first.
  auto [senderCtx, cancel] = ctx.WithCancel();
  // The task captures its own copies of the queue, the context and the IDs, because it goes on
  // after this call has returned.
  const bool started =
      tasks_.Go("hydrate avatars", [this, out, senderCtx, cancel, remoteIDs](const base::Context& group) {
        // The end of the task group cancels senderCtx too, so the wait, the lookup and the send
        // below need to watch only that one context.
        auto stopWithGroup = group.OnDone(cancel);
        for (const auto& id : remoteIDs) {
          // The limiter belongs to the channel, so hydrations running side by side share one pace.
          // A failed wait means the context ended, and the rest of the IDs are given up.
          if (!avatarLimiter_.Wait(senderCtx)) break;
          auto url = GetProfilePicture(senderCtx, id);
          // An ID that does not parse gets an empty URL here, so one bad entry neither stops the
          // loop nor goes missing from the updates.
          if (!out.Send(senderCtx, {.RemoteID = id, .AvatarURL = url.value_or(std::string())})) break;
        }
        // Reached after a full run and after either break; without it a reader draining the queue
        // would wait forever.
        out.Close();
        cancel();
      });
  // A task that was refused never runs its own ending, so the queue is closed and the context
  // released here.
  if (!started) {
    out.Close();
    cancel();
  }
  return out;
}

// A failed lookup and an unknown contact both give an empty name, which GetGroupInfo takes as the
// cue to try another address.
std::string PellixChannel::contactDisplayName(const base::Context& ctx, const types::JID& jid) {
  auto contact = device_->Contacts->GetContact(ctx, jid);
  if (!contact || !contact->Found) return std::string();
  return bestContactName(*contact);
}

base::Result<std::optional<gateway::GroupInfo>> PellixChannel::GetGroupInfo(const base::Context& ctx,
                                                                            const std::string& groupJID) {
  auto jid = parseOrBuildJID(groupJID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid group JID", jid.error()));
  auto info = client_->GetGroupInfo(ctx, *jid);
  if (!info) return base::Fail(base::Error::Wrap("fetching group info", info.error()));
  gateway::GroupInfo out{
      .ID = info->JID.String(),
      .OwnerJID = info->OwnerJID.IsEmpty() ? std::string() : info->OwnerJID.String(),
      .Name = info->Name,
      .Description = info->Topic,
  };
  out.Participants.reserve(info->Participants.size());
  for (const auto& p : info->Participants) {
    const types::JID canonical = resolvePN(device_.get(), p.JID);
    std::string name = contactDisplayName(ctx, canonical);
    // The name may be stored under the address the group uses. When both addresses are equal, a
    // second lookup would only repeat the first.
    if (name.empty() && canonical != p.JID) name = contactDisplayName(ctx, p.JID);
    out.Participants.push_back(
        {.ID = canonical.String(), .Name = std::move(name), .IsAdmin = p.IsAdmin, .IsSuperAdmin = p.IsSuperAdmin});
  }
  return out;
}

// A failed store read is an error, but a contact that is not stored is a success holding an empty
// optional. The JID field repeats the caller's text, not the parsed form.
base::Result<std::optional<gateway::IndividualContactInfo>> PellixChannel::GetIndividualContactInfo(
    const base::Context& ctx, const std::string& jid) {
  auto parsed = parseOrBuildJID(jid);
  if (!parsed) return base::Fail(base::Error::Wrap("invalid JID", parsed.error()));
  auto contact = device_->Contacts->GetContact(ctx, *parsed);
  if (!contact) return base::Fail(base::Error::Wrap("fetching contact info", contact.error()));
  if (!contact->Found) return std::optional<gateway::IndividualContactInfo>();
  return gateway::IndividualContactInfo{.JID = jid,
                                        .FirstName = contact->FirstName,
                                        .FullName = contact->FullName,
                                        .PushName = contact->PushName,
                                        .BusinessName = contact->BusinessName};
}

// Never fails: whatever cannot be resolved is returned exactly as given, so a bare 15550009 does
// not even gain a server.
std::string PellixChannel::ResolvePhoneJID(const base::Context& ctx, const std::string& jid) {
  auto parsed = parseOrBuildJID(jid);
  if (!parsed || parsed->Server != types::HiddenUserServer) return jid;
  auto alt = device_->GetAltJID(ctx, *parsed);
  if (!alt || alt->Server.empty()) return jid;
  return alt->String();
}

base::Status PellixChannel::SetPresence(const base::Context& ctx, const contracts::PresenceType& presence) {
  if (presence == contracts::PresenceTypeAvailable) return client_->SendPresence(ctx, types::PresenceAvailable);
  if (presence == contracts::PresenceTypeUnavailable) return client_->SendPresence(ctx, types::PresenceUnavailable);
  return base::Fail(base::Error::New(fmt::format("unknown presence: {}", presence)));
}

// The chat is parsed before the state is looked at, so when both are wrong the caller hears about
// the chat.
base::Status PellixChannel::SendChatPresence(const base::Context& ctx, const std::string& chatID,
                                             const contracts::ChatPresenceType& presence) {
  auto chat = parseOrBuildJID(chatID);
  if (!chat) return base::Fail(base::Error::Wrap("invalid JID", chat.error()));
  if (presence == contracts::ChatPresenceTypeComposing) {
    return client_->SendChatPresence(ctx, *chat, types::ChatPresenceComposing, types::ChatPresenceMediaText);
  }
  // Recording is sent as the composing state with audio as its media kind; the media argument
  // alone sets it apart from typing.
  if (presence == contracts::ChatPresenceTypeRecording) {
    return client_->SendChatPresence(ctx, *chat, types::ChatPresenceComposing, types::ChatPresenceMediaAudio);
  }
  if (presence == contracts::ChatPresenceTypePaused) {
    return client_->SendChatPresence(ctx, *chat, types::ChatPresencePaused, types::ChatPresenceMediaText);
  }
  return base::Fail(base::Error::New(fmt::format("unknown chat presence: {}", presence)));
}

}  // namespace tolm::gateway::channel::whatsapp
