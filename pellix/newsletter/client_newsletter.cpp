// The client's newsletter operations, answered by its newsletter feature.
#include "pellix/client.h"
#include "pellix/newsletter/newsletters.h"

namespace pellix {

// Forwards the client's newsletter calls to newsletters_, which builds the requests, sends them
// and reads the answers. The methods keep no state, check no argument and pass results and errors
// back unchanged, so the rules for empty or zero arguments are those of the feature. newsletters_
// has to be set before the first call, since it is used directly.
base::Result<std::optional<types::NewsletterMetadata>> Client::GetNewsletterInfo(const base::Context& ctx,
                                                                                 const types::JID& jid) {
  return newsletters_->GetNewsletterInfo(ctx, jid);
}

// The key goes through the feature's link-prefix stripping before it is looked up, and this lookup
// does not ask for viewer metadata, while the one by JID does.
base::Result<std::optional<types::NewsletterMetadata>> Client::GetNewsletterInfoWithInvite(const base::Context& ctx,
                                                                                           std::string_view key) {
  return newsletters_->GetNewsletterInfoWithInvite(ctx, key);
}

base::Result<std::vector<types::NewsletterMetadata>> Client::GetSubscribedNewsletters(const base::Context& ctx) {
  return newsletters_->GetSubscribedNewsletters(ctx);
}

base::Result<types::NewsletterMetadata> Client::CreateNewsletter(const base::Context& ctx,
                                                                 const CreateNewsletterParams& params) {
  return newsletters_->CreateNewsletter(ctx, params);
}

base::Status Client::FollowNewsletter(const base::Context& ctx, const types::JID& jid) {
  return newsletters_->FollowNewsletter(ctx, jid);
}

base::Status Client::UnfollowNewsletter(const base::Context& ctx, const types::JID& jid) {
  return newsletters_->UnfollowNewsletter(ctx, jid);
}

// Both values of mute cause a request: the feature picks one of two query ids by it.
base::Status Client::NewsletterToggleMute(const base::Context& ctx, const types::JID& jid, bool mute) {
  return newsletters_->NewsletterToggleMute(ctx, jid, mute);
}

// A result of zero seconds can also mean that the answer held no live_updates element, so zero is
// not an error here.
base::Result<std::chrono::seconds> Client::NewsletterSubscribeLiveUpdates(const base::Context& ctx,
                                                                          const types::JID& jid) {
  return newsletters_->NewsletterSubscribeLiveUpdates(ctx, jid);
}

base::Status Client::NewsletterMarkViewed(const base::Context& ctx, const types::JID& jid,
                                          const std::vector<int64_t>& serverIDs) {
  return newsletters_->NewsletterMarkViewed(ctx, jid, serverIDs);
}

// An empty messageID makes the feature generate one. It is taken by value because the feature may
// fill it in and then moves it into the outgoing node.
base::Status Client::NewsletterSendReaction(const base::Context& ctx, const types::JID& jid, int64_t serverID,
                                            std::string_view reaction, std::string messageID) {
  return newsletters_->NewsletterSendReaction(ctx, jid, serverID, reaction, std::move(messageID));
}

// Leaving params out has the same effect as passing them with zero fields: neither count nor
// before is sent.
base::Result<std::vector<types::NewsletterMessage>> Client::GetNewsletterMessages(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params) {
  return newsletters_->GetNewsletterMessages(ctx, jid, params);
}

base::Result<std::vector<types::NewsletterMessage>> Client::GetNewsletterMessageUpdates(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params) {
  return newsletters_->GetNewsletterMessageUpdates(ctx, jid, params);
}

base::Status Client::AcceptTOSNotice(const base::Context& ctx, std::string_view noticeID, std::string_view stage) {
  return newsletters_->AcceptTOSNotice(ctx, noticeID, stage);
}

}  // namespace pellix
