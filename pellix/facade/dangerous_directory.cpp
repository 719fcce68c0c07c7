// The facade over the directory: calls, groups and the group cache, MEX and newsletters, presence, business
// profiles, push names, device lists and the blocklist.
#include "pellix/call/calls.h"
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix::facade {

void DangerousInternalClient::HandleCallEvent(const base::Context& ctx, const binary::Node& node) {
  // Arguments are evaluated before the call, so handleCallEvent has returned before answerNode
  // starts, and its result decides what answerNode is given. Both must get the same node.
  c->answerNode(ctx, node, c->calls_->handleCallEvent(ctx, node));
}

base::Result<binary::Node> DangerousInternalClient::SendGroupIQ(const base::Context& ctx, std::string_view iqType,
                                                                const types::JID& jid, binary::Node content) {
  // The content was taken by value, so it can be moved on without a second copy of the node tree;
  // it must not be read after this line.
  return c->groups_->sendGroupIQ(ctx, iqType, jid, std::move(content));
}

// The LID mappings and redacted phone entries go back to the caller. Nothing is done with them
// here, so a caller that drops the pair loses them.
std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>
DangerousInternalClient::CacheGroupInfo(const types::GroupInfo& groupInfo, bool lock) {
  return c->groups_->cacheGroupInfo(groupInfo, lock);
}

base::Result<types::GroupInfo> DangerousInternalClient::GetGroupInfo(const base::Context& ctx, const types::JID& jid,
                                                                     bool lockParticipantCache) {
  return c->groups_->getGroupInfo(ctx, jid, lockParticipantCache);
}

// A failed lookup arrives as the Result's error, so check it before reading the data. The entry is
// returned by value, not as a reference into the groups' cache.
base::Result<groups::groupMetaCache> DangerousInternalClient::GetCachedGroupData(const base::Context& ctx,
                                                                                 const types::JID& jid) {
  return c->groups_->getCachedGroupData(ctx, jid);
}

groups::Partial<types::GroupInfo> DangerousInternalClient::ParseGroupNode(const binary::Node& groupNode) const {
  return c->groups_->parseGroupNode(groupNode);
}

// Both parameters are nodes, so swapping them still compiles: the parent goes first. The tuple
// carries the same two lists that CacheGroupInfo returns, next to the event.
base::Result<std::tuple<events::JoinedGroup, std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>
DangerousInternalClient::ParseGroupCreate(const binary::Node& parentNode, const binary::Node& node) {
  return c->groups_->parseGroupCreate(parentNode, node);
}

// Unlike ParseGroupCreate, this yields no redacted phone entries, only the event and its LID
// mappings.
base::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> DangerousInternalClient::ParseGroupChange(
    const binary::Node& node) const {
  return c->groups_->parseGroupChange(node);
}

// Takes the event type that ParseGroupChange returns as the first half of its pair. The return
// type is void, so the caller gets no sign of whether the cache changed.
void DangerousInternalClient::UpdateGroupParticipantCache(const events::GroupInfo& evt) {
  c->groups_->updateGroupParticipantCache(evt);
}

base::Result<groups::GroupNotification> DangerousInternalClient::ParseGroupNotification(const binary::Node& node) {
  return c->groups_->parseGroupNotification(node);
}

base::Result<base::json::RawJson> DangerousInternalClient::SendMexIQ(const base::Context& ctx,
                                                                     std::string_view queryID,
                                                                     const base::json::RawJson& variables) {
  // MEX queries are reached through the newsletters object, which holds the sender. The answer
  // stays raw JSON, so decoding it is left to the caller.
  return c->newsletters_->mex().sendMexIQ(ctx, queryID, variables);
}

// There are three outcomes to tell apart: an error, success with an empty optional, and success
// with metadata. Test the Result first, then the optional.
base::Result<std::optional<types::NewsletterMetadata>> DangerousInternalClient::GetNewsletterInfo(
    const base::Context& ctx, const std::map<std::string, std::string>& input, bool fetchViewerMeta) {
  return c->newsletters_->getNewsletterInfo(ctx, input, fetchViewerMeta);
}

void DangerousInternalClient::HandleChatState(const base::Context& ctx, const binary::Node& node) {
  // No answerNode call follows here, unlike in HandleCallEvent.
  c->users_->handleChatState(ctx, node);
}

void DangerousInternalClient::HandlePresence(const base::Context& ctx, const binary::Node& node) {
  c->users_->handlePresence(ctx, node);
}

base::Result<types::BusinessProfile> DangerousInternalClient::ParseBusinessProfile(const binary::Node& node) const {
  // A free function that gets only the node, so the result doesn't depend on this client's state.
  return usync::parseBusinessProfile(node);
}

void DangerousInternalClient::HandleHistoricalPushNames(const base::Context& ctx,
                                                        const std::vector<WAWebProtobufsHistorySync::Pushname>& names) {
  c->users_->handleHistoricalPushNames(ctx, names);
}

// Has the same parameter list as UpdateBusinessName, and user and userAlt share a type, so neither
// a mixed-up call nor swapped JIDs would be caught by the compiler.
void DangerousInternalClient::UpdatePushName(const base::Context& ctx, const types::JID& user,
                                             const types::JID& userAlt,
                                             const std::shared_ptr<types::MessageInfo>& messageInfo,
                                             const std::string& name) {
  c->users_->updatePushName(ctx, user, userAlt, messageInfo, name);
}

void DangerousInternalClient::UpdateBusinessName(const base::Context& ctx, const types::JID& user,
                                                 const types::JID& userAlt,
                                                 const std::shared_ptr<types::MessageInfo>& messageInfo,
                                                 const std::string& name) {
  c->users_->updateBusinessName(ctx, user, userAlt, messageInfo, name);
}

// Returns a node where GetFBIDDevices, given the same input, returns a list of JIDs; use this one
// to look at the node itself.
base::Result<binary::Node> DangerousInternalClient::GetFBIDDevicesInternal(const base::Context& ctx,
                                                                           const std::vector<types::JID>& jids) {
  return c->users_->getFBIDDevicesInternal(ctx, jids);
}

base::Result<std::vector<types::JID>> DangerousInternalClient::GetFBIDDevices(const base::Context& ctx,
                                                                             const std::vector<types::JID>& jids) {
  return c->users_->getFBIDDevices(ctx, jids);
}

base::Result<binary::Node> DangerousInternalClient::Usync(const base::Context& ctx,
                                                          const std::vector<types::JID>& jids, std::string_view mode,
                                                          std::string_view context, binary::NodeList query,
                                                          const std::vector<UsyncQueryExtras>& extra) {
  // The query list is moved and is spent afterwards, while jids and extra are only borrowed. As
  // mode and context are both string views, their order has to be kept by hand.
  return c->users_->usync(ctx, jids, mode, context, std::move(query), extra);
}

// The return type is a plain Blocklist, not a Result as in ParseBusinessProfile, so there is no
// error for the caller to check; the parser is handed the client's log.
types::Blocklist DangerousInternalClient::ParseBlocklist(const binary::Node& node) const {
  return usync::parseBlocklist(node, c->Log);
}

}  // namespace pellix::facade
