// The blocklist: reading it and blocking or unblocking one contact.
#include "pellix/errors.h"
#include "pellix/store/device.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

// Shared by the read and the update, since both replies carry the same list element. An entry that
// cannot be read is logged and skipped, so one bad entry does not cost the caller the rest.
types::Blocklist parseBlocklist(const Node& node, const log::LoggerPtr& log) {
  types::Blocklist out;
  out.DHash = node.AttrGetter().OptionalString("dhash");
  for (const auto& child : node.GetChildren()) {
    // The getter collects errors instead of failing at once, so Error() must be asked before the
    // address is used. Each child has its own getter, which keeps a bad entry from spoiling the
    // next one.
    auto ag = child.AttrGetter();
    types::JID jid = ag.JID("jid");
    if (auto err = ag.Error()) {
      log->Debugf("Ignoring contact blocked data with unexpected attributes: {}", err->Text());
      continue;
    }
    out.JIDs.push_back(std::move(jid));
  }
  return out;
}

base::Result<types::Blocklist> Users::GetBlocklist(const base::Context& ctx) {
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "blocklist", .Type = "get", .To = types::ServerJID});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({"list"});
  // A reply without the list is an error, so callers can tell it from a list that is merely empty.
  if (!found) return base::Fail(MakeElementMissingError("list", "response to blocklist query"));
  return parseBlocklist(list, core_.logger());
}

// The change is always addressed by LID, so a phone number is first resolved to one. The phone
// number is needed only when blocking. The returned list is the one in the service's reply.
base::Result<types::Blocklist> Users::UpdateBlocklist(const base::Context& ctx, const types::JID& jid,
                                                      const events::BlocklistChangeAction& action) {
  auto& lids = core_.device().LIDs;
  types::JID lid;
  types::JID pn;
  if (jid.Server == types::DefaultUserServer) {
    pn = jid;
    auto stored = lids->GetLIDForPN(ctx, jid);
    if (!stored) return base::Fail(base::Error::Wrap("failed to get LID for PN " + jid.String(), stored.error()));
    lid = *stored;
    // An empty result is not an error: the store simply has no mapping, so the service is asked
    // next.
    if (lid.IsEmpty()) {
      auto info = GetUserInfo(ctx, {jid});
      if (!info)
        return base::Fail(
            base::Error::Wrap("failed to get user info for " + jid.String() + " to fill LID cache", info.error()));
      // The user may be missing from the answer or present without a LID. Both leave lid empty and
      // end in the error below, before any change is sent.
      if (auto it = info->find(jid); it != info->end()) lid = it->second.LID;
      if (lid.IsEmpty()) return base::Fail(base::Error::New("no LID found for " + jid.String() + " from server"));
    }
  } else if (jid.Server == types::HiddenUserServer) {
    lid = jid;
    // Unblocking sends no phone number, so the lookup is skipped and a store failure there cannot
    // stop an unblock.
    if (action == events::BlocklistChangeActionBlock) {
      auto stored = lids->GetPNForLID(ctx, jid);
      if (!stored) return base::Fail(base::Error::Wrap("failed to resolve PN for " + jid.String(), stored.error()));
      pn = *stored;
    }
  } else {
    // Neither address space: the service has no address to block, so nothing is sent.
    return base::Fail(base::Error::New("can't update blocklist for non-user JID " + jid.String()));
  }
  Node item{"item", {{"jid", lid}, {"action", action.str()}}, {}};
  // Added only when known: a LID without a stored phone number is still blocked, just without this
  // attribute. When unblocking by phone number, pn is set but not sent.
  if (action == events::BlocklistChangeActionBlock && !pn.IsEmpty()) item.Attrs.emplace("pn_jid", pn);
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "blocklist",
                                         .Type = "set",
                                         .To = types::ServerJID,
                                         .Content = NodeList{std::move(item)}});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({"list"});
  if (!found) return base::Fail(MakeElementMissingError("list", "response to blocklist update"));
  return parseBlocklist(list, core_.logger());
}

}  // namespace pellix::usync
