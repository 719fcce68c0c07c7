// Newsletters: metadata and subscriptions through the query endpoint, messages, live updates, viewed receipts and
// reactions through plain requests and nodes, and the acceptance of terms-of-service notices.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/newsletter/mex.h"
#include "pellix/newsletter/newsletter_params.h"
#include "pellix/types/json_forms.h"
#include "pellix/types/newsletter.h"
#include "pellix/util/required.h"

namespace pellix::newsletter {

// The service's web address for newsletter invitations.
inline constexpr std::string_view NewsletterLinkPrefix = "https://whatsapp.com/channel/";

// The messages of a "messages" element: server id, id, type and time, the decoded plaintext, reactions and views.
std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node, const log::LoggerPtr& log);

class Newsletters {
 public:
  // generateMessageID names reactions sent without an id; the sending feature provides it.
  Newsletters(Core& core, Required<std::string()> generateMessageID);

  // A GraphQL error that came with data carries the decoded newsletter as its payload (types::NewsletterMetadata).
  base::Result<std::optional<types::NewsletterMetadata>> getNewsletterInfo(
      const base::Context& ctx, const std::map<std::string, std::string>& input, bool fetchViewerMeta);
  base::Result<std::optional<types::NewsletterMetadata>> GetNewsletterInfo(const base::Context& ctx,
                                                                           const types::JID& jid);
  base::Result<std::optional<types::NewsletterMetadata>> GetNewsletterInfoWithInvite(const base::Context& ctx,
                                                                                     std::string_view key);
  // A GraphQL error that came with data carries the decoded list as its payload.
  base::Result<std::vector<types::NewsletterMetadata>> GetSubscribedNewsletters(const base::Context& ctx);
  base::Result<types::NewsletterMetadata> CreateNewsletter(const base::Context& ctx,
                                                           const CreateNewsletterParams& params);
  base::Status FollowNewsletter(const base::Context& ctx, const types::JID& jid);
  base::Status UnfollowNewsletter(const base::Context& ctx, const types::JID& jid);
  base::Status NewsletterToggleMute(const base::Context& ctx, const types::JID& jid, bool mute);
  base::Result<std::chrono::seconds> NewsletterSubscribeLiveUpdates(const base::Context& ctx, const types::JID& jid);
  // Waits for the service's answer at most the request time-out, and no longer than the context.
  base::Status NewsletterMarkViewed(const base::Context& ctx, const types::JID& jid,
                                    const std::vector<int64_t>& serverIDs);
  base::Status NewsletterSendReaction(const base::Context& ctx, const types::JID& jid, int64_t serverID,
                                      std::string_view reaction, std::string messageID);
  base::Result<std::vector<types::NewsletterMessage>> GetNewsletterMessages(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params);
  base::Result<std::vector<types::NewsletterMessage>> GetNewsletterMessageUpdates(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params);
  base::Status AcceptTOSNotice(const base::Context& ctx, std::string_view noticeID, std::string_view stage);

  Mex& mex() { return mex_; }

 private:
  base::Status sendNewsletterIDQuery(const base::Context& ctx, std::string_view queryID, const types::JID& jid);

  Core& core_;
  Required<std::string()> generateMessageID_;
  Mex mex_;
};

}  // namespace pellix::newsletter
