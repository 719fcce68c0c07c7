// Sending's neighbours as the client's own features: device lists and user info (usync), group data (groups),
// privacy and contact-secret tokens (tctoken), the assistant bot's encryption (msgsecret).
#pragma once

#include "pellix/core.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/groups/groups.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/send/neighbours.h"
#include "pellix/tctoken/privacy_tokens.h"
#include "pellix/usync/users.h"

namespace pellix::send {

// Holds references only and owns none of the features, so each of them, and the core, must outlive
// this object. Sending can depend on the Neighbours interface alone and needs no knowledge of
// these concrete types.
class FeatureNeighbours final : public Neighbours {
 public:
  // Just binds the references; no feature is called during construction.
  FeatureNeighbours(Core& core, usync::Users& users, groups::Groups& groups, tctoken::PrivacyTokens& tokens,
                    tctoken::CSTokens& csTokens, msgsecret::MessageSecrets& secrets,
                    delivery::RecentMessages& recent)
      : core_(core),
        users_(users),
        groups_(groups),
        tokens_(tokens),
        csTokens_(csTokens),
        secrets_(secrets),
        recent_(recent) {}

  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx,
                                                       const std::vector<types::JID>& users) override;
  // Success with an empty JID means that the lookup worked but had no entry for the user, so
  // callers must test the value as well as the error.
  base::Result<types::JID> GetUserInfoLID(const base::Context& ctx, const types::JID& user) override;
  // Reduces the group data to the three things sending needs: addressing mode, whether it is a
  // community announcement group, and the members.
  base::Result<GroupInfo> getCachedGroupData(const base::Context& ctx, const types::JID& group) override;
  // Drops the cached devices of this one user; other users' entries stay.
  void ForgetUserDevices(const types::JID& user) override;
  void ForgetGroup(const types::JID& group) override;
  // Into the ring of recent messages that retry receipts are answered from.
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                const WAWebProtobufsE2E::Message& message,
                                const std::vector<types::JID>& recipients) override;
  // Empty bytes on success mean that there is no token to attach, which is different from an
  // error.
  base::Result<Bytes> ensureTCToken(const base::Context& ctx, const types::JID& to) override;
  // Has no way to report an error: without a token the result is simply empty.
  Bytes generateCsToken(const base::Context& ctx, const types::JID& to) override;
  // Returns nothing, so the outcome of the token issuing is not visible to the sender.
  void AfterDirectSend(const base::Context& ctx, const types::JID& to) override;
  base::Result<Bytes> encryptWASAMessage(const std::string& id, const WAWebProtobufsE2E::Message& message,
                                         const types::JID& bot) override;

 private:
  // Used to run the token issuing of AfterDirectSend as a task.
  Core& core_;
  usync::Users& users_;
  groups::Groups& groups_;
  tctoken::PrivacyTokens& tokens_;
  tctoken::CSTokens& csTokens_;
  msgsecret::MessageSecrets& secrets_;
  delivery::RecentMessages& recent_;
};

}  // namespace pellix::send
