/*
 * Adapts the client's feature objects to the Neighbours interface that sending works against.
 * Requests are forwarded to the referenced object that holds the data, and the answer is reshaped:
 * a missing entry or token becomes an empty JID or empty byte string, while an error is passed on
 * where the return type can carry one. No state is kept here beyond the references.
 * AfterDirectSend goes further than forwarding, since it decides whether a new privacy token is
 * due and hands the issuing to the core as a task.
 */
#include "pellix/send/feature_neighbours.h"

#include "pellix/tctoken/buckets.h"

namespace pellix::send {

base::Result<std::vector<types::JID>> FeatureNeighbours::GetUserDevices(const base::Context& ctx,
                                                                       const std::vector<types::JID>& users) {
  return users_.GetUserDevices(ctx, users);
}

base::Result<types::JID> FeatureNeighbours::GetUserInfoLID(const base::Context& ctx, const types::JID& user) {
  // Asks for a list of one user, then looks that same JID up in the returned map.
  auto info = users_.GetUserInfo(ctx, {user});
  if (!info) return base::Fail(info.error());
  auto it = info->find(user);
  // A user missing from the answer is not an error: the caller gets a successful result holding an
  // empty JID.
  return it == info->end() ? types::JID{} : it->second.LID;
}

base::Result<GroupInfo> FeatureNeighbours::getCachedGroupData(const base::Context& ctx, const types::JID& group) {
  auto data = groups_.getCachedGroupData(ctx, group);
  if (!data) return base::Fail(data.error());
  // The member list is moved into the new record, so data must not be read for its members
  // afterwards.
  return GroupInfo{data->AddressingMode, data->CommunityAnnouncementGroup, std::move(data->Members)};
}

void FeatureNeighbours::ForgetUserDevices(const types::JID& user) { users_.devices().Delete(user); }

void FeatureNeighbours::ForgetGroup(const types::JID& group) { groups_.deleteCachedGroupData(group); }

base::Status FeatureNeighbours::addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                                 const WAWebProtobufsE2E::Message& message,
                                                 const std::vector<types::JID>& recipients) {
  // Copies the message into a shared const object, so the entry does not depend on the caller's
  // message staying alive or unchanged.
  return recent_.addRecentMessage(ctx, to, id, std::make_shared<const WAWebProtobufsE2E::Message>(message), nullptr,
                                  recipients);
}

base::Result<Bytes> FeatureNeighbours::ensureTCToken(const base::Context& ctx, const types::JID& to) {
  auto token = tokens_.ensureTCToken(ctx, to);
  if (!token) return base::Fail(token.error());
  // Two layers are unpacked here: the outer error was returned above, and an absent inner token
  // turns into empty bytes.
  return token->value_or(Bytes{});
}

Bytes FeatureNeighbours::generateCsToken(const base::Context& ctx, const types::JID& to) {
  return csTokens_.generateCsToken(ctx, to).value_or(Bytes{});
}

void FeatureNeighbours::AfterDirectSend(const base::Context& ctx, const types::JID& to) {
  const auto storage = tokens_.resolveTCTokenStorageLID(ctx, to);
  const auto now = base::Time::Now();
  // The chat check comes first and short-circuits, so the sender timestamp is looked up only for
  // chats that qualify for a token.
  if (!tctoken::shouldSendTCTokenInChatAction(to) ||
      !tctoken::shouldSendNewTCToken(tokens_.getTCTokenSenderTS(storage), now)) {
    return;
  }
  // The storage JID and the time are captured by value, so the token is issued with the same
  // moment the check used. The token object is captured by reference and has to outlive the task.
  core_.runTask([&tokens = tokens_, storage, now](Core&) { tokens.issuePrivacyTokenAndSave(storage, now); });
}

base::Result<Bytes> FeatureNeighbours::encryptWASAMessage(const std::string& id,
                                                          const WAWebProtobufsE2E::Message& message,
                                                          const types::JID& bot) {
  // The interface passes no context for this call, so it runs on the background one and is not
  // tied to a caller's cancellation.
  return secrets_.encryptWASAMessage(base::Context::Background(), id, message, bot);
}

}  // namespace pellix::send
