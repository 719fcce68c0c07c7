// Operations of the channel that this build does not offer yet: each fails with "not available in this build".
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"

namespace tolm::gateway::channel::whatsapp {

namespace {

// Builds the one error that nearly all the operations below return, so a caller sees the same text
// whichever it tried. The operations leave their parameters unnamed and unread, so an ended
// context, an empty identifier or an empty list changes nothing, and no channel state is touched.
// Three members cannot or do not fail this way: emitMessageSent does nothing, HydrateAvatars gives
// a closed queue and ResolvePhoneJID echoes its input.
base::Error notAvailable() { return base::Error::New("not available in this build"); }

}  // namespace

// Fails before any message is built, so neither buildMessage nor emitMessageSent is reached from
// here.
base::Result<gateway::SendMessageResult> PellixChannel::SendMessage(const base::Context&,
                                                                    const gateway::SendMessageParams&) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::EditMessage(const base::Context&, const std::string&, const std::string&,
                                        const std::string&) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::DeleteMessage(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(notAvailable());
}
// Returns void, so a caller gets no sign that no event was emitted.
void PellixChannel::emitMessageSent(const base::Context&, const std::string&, const contracts::MessageType&,
                                    const gateway::SendMessageResult&) {}

base::Status PellixChannel::PinChat(const base::Context&, const std::string&, bool) {
  return base::Fail(notAvailable());
}
// The flag and the number are both ignored: either value of the flag gives the same failure.
base::Status PellixChannel::MuteChat(const base::Context&, const std::string&, bool, int64_t) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::ArchiveChat(const base::Context&, const std::string&, bool) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::MarkChatRead(const base::Context&, const std::string&, bool) {
  return base::Fail(notAvailable());
}
// The patch is dropped unread. PinChat, MuteChat, ArchiveChat and MarkChatRead fail by themselves
// without calling this, so giving it a body would enable none of them.
base::Status PellixChannel::sendAppStatePatch(const base::Context&, const std::string&, const std::string&,
                                              const pellix::appstate::PatchInfo&) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::fetchAppStateSkipValidation(const base::Context&, const std::string&) {
  return base::Fail(notAvailable());
}

// The whole batch fails, even an empty one. An empty vector would be a success and could be read
// as an answer about the numbers.
base::Result<std::vector<gateway::ContactValidation>> PellixChannel::CheckIsOnPlatform(
    const base::Context&, const std::vector<std::string>&) {
  return base::Fail(notAvailable());
}
base::Result<std::string> PellixChannel::GetProfilePicture(const base::Context&, const std::string&) {
  return base::Fail(notAvailable());
}
// The return type has no place for an error, so the outcome is a stream that ends without one
// update.
base::Chan<gateway::AvatarUpdate> PellixChannel::HydrateAvatars(const base::Context&,
                                                                const std::vector<std::string>&) {
  base::Chan<gateway::AvatarUpdate> out;
  // Without the close, a reader would wait for an update that never comes, until its own context
  // ended.
  out.Close();
  return out;
}
// The outer error is not the same as a success holding nullopt, which would say that the lookup
// ran and had no group to give.
base::Result<std::optional<gateway::GroupInfo>> PellixChannel::GetGroupInfo(const base::Context&,
                                                                            const std::string&) {
  return base::Fail(notAvailable());
}
base::Result<std::optional<gateway::IndividualContactInfo>> PellixChannel::GetIndividualContactInfo(
    const base::Context&, const std::string&) {
  return base::Fail(notAvailable());
}
// No lookup is made: "123@lid" comes back as "123@lid" and an empty string stays empty. A caller
// must not take the result as proof that it is a phone address.
std::string PellixChannel::ResolvePhoneJID(const base::Context&, const std::string& jid) { return jid; }
base::Status PellixChannel::SetPresence(const base::Context&, const contracts::PresenceType&) {
  return base::Fail(notAvailable());
}
base::Status PellixChannel::SendChatPresence(const base::Context&, const std::string&,
                                             const contracts::ChatPresenceType&) {
  return base::Fail(notAvailable());
}

// Does not choose among the builders below; each of them fails separately, so they have to be
// filled in along with it.
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildMessage(const base::Context&,
                                                                     const gateway::SendMessageParams&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildImageMessage(const base::Context&, const std::string&,
                                                                          const std::string&, const std::string&,
                                                                          const std::vector<std::string>&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildVideoMessage(const base::Context&, const std::string&,
                                                                          const std::string&, const std::string&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildAudioMessage(const base::Context&, const std::string&,
                                                                          const std::string&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildDocumentMessage(const base::Context&,
                                                                             const std::string&, const std::string&,
                                                                             const std::string&, const std::string&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildStickerMessage(const base::Context&,
                                                                            const std::string&) {
  return base::Fail(notAvailable());
}
// Fails for every message type alike, without passing on to the image, video, audio or document
// builder.
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildMediaMessage(const base::Context&,
                                                                          const contracts::MessageType&,
                                                                          const std::string&, const std::string&,
                                                                          const std::string&, const std::string&) {
  return base::Fail(notAvailable());
}
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildStatusMessage(const base::Context&, const std::string&,
                                                                           const std::string&, const std::string&,
                                                                           const std::string&, const std::string&) {
  return base::Fail(notAvailable());
}
// The one builder here without a context, so a body for it could not be cancelled through its
// arguments.
base::Result<WAWebProtobufsE2E::Message> PellixChannel::buildReactionMessage(const std::string&, bool,
                                                                             const std::string&, const std::string&,
                                                                             const std::string&) {
  return base::Fail(notAvailable());
}
// An error and not an empty string, which a caller could take for a file of zero bytes.
base::Result<std::string> PellixChannel::resolveMediaBytes(const base::Context&, const std::string&,
                                                           const std::string&) {
  return base::Fail(notAvailable());
}

}  // namespace tolm::gateway::channel::whatsapp
