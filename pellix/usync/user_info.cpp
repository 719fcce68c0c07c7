// Which phone numbers have an account, and the profile facets of known users.
#include "pellix/store/device.h"
#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

namespace {

// The verified name of a user's "business" child; a bad certificate is only logged.
std::shared_ptr<types::VerifiedName> VerifiedNameOf(const Node& user, const types::JID& jid, const log::LoggerPtr& log) {
  // Success can still hold a null pointer, as when the node isn't a "business" element. Callers
  // therefore see null both for no name and for a bad certificate, and just the log tells them
  // apart.
  auto name = parseVerifiedName(user.GetChildByTag({"business"}));
  if (!name) {
    log->Warnf("Failed to parse {}'s verified name details: {}", jid.String(), name.error().Text());
    return nullptr;
  }
  return *name;
}

std::string BytesText(const Node& node) {
  // Content that isn't bytes, such as a list of child nodes, gives an empty string.
  const auto* b = std::get_if<Bytes>(&node.Content);
  return b ? ToString(*b) : std::string();
}

}  // namespace

// Returns answers and a status side by side, because the answers stay valid when just the storing
// of their LID pairs fails. A failed query gives an empty list with its error.
std::pair<std::vector<types::IsOnWhatsAppResponse>, base::Status> Users::IsOnWhatsApp(
    const base::Context& ctx, const std::vector<std::string>& phones) {
  std::vector<types::JID> jids;
  jids.reserve(phones.size());
  // On this server the address goes out as a "contact" element with the number as text, not as a
  // "jid" attribute.
  for (const auto& phone : phones) jids.push_back(types::NewJID(phone, types::LegacyUserServer));
  auto list = usync(ctx, jids, "query", "interactive",
                    NodeList{Node{"contact", {{"addressing_mode", std::string("lid")}}, {}},
                             Node{"business", {}, NodeList{Node{"verified_name", {}, {}}}},
                             Node{"disappearing_mode", {}, {}}, Node{"username", {}, {}}});
  if (!list) return {{}, base::Fail(list.error())};
  std::vector<types::IsOnWhatsAppResponse> output;
  std::vector<store::LIDMapping> pairs;
  const std::string legacySuffix = "@" + std::string(types::LegacyUserServer);
  for (const auto& child : list->GetChildren()) {
    auto ag = child.AttrGetter();
    auto jid = ag.OptionalJID("jid");
    auto pn = ag.OptionalJID("pn_jid");
    // An answer needs at least one of the two addresses; without both there is nothing to report
    // it under.
    if (child.Tag != "user" || (!jid && !pn)) continue;
    types::IsOnWhatsAppResponse entry;
    // The "jid" address is preferred. With "pn_jid" alone, JID and PhoneNumber hold the same
    // address; with "jid" alone, PhoneNumber stays empty.
    entry.JID = jid ? *jid : *pn;
    entry.PhoneNumber = pn.value_or(types::JID{});
    // Demands a LID on one side and a phone number on the other, so an answer with "pn_jid" alone
    // can't map a number to itself.
    if (entry.JID.Server == types::HiddenUserServer && entry.PhoneNumber.Server == types::DefaultUserServer)
      pairs.push_back({entry.JID, entry.PhoneNumber});
    // The address serves just the warning text, and it is empty when the answer had "pn_jid"
    // alone.
    entry.VerifiedName = VerifiedNameOf(child, jid.value_or(types::JID{}), core_.logger());
    auto [contact, hasContact] = child.GetOptionalChildByTag({"contact"});
    if (hasContact) {
      entry.IsIn = contact.AttrGetter().OptionalString("type") == "in";
      entry.Query = BytesText(contact);
      if (entry.Query.ends_with(legacySuffix)) entry.Query.resize(entry.Query.size() - legacySuffix.size());
    }
    output.push_back(std::move(entry));
  }
  if (!pairs.empty()) {
    if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, pairs); !s)
      return {std::move(output), base::Fail(base::Error::Wrap("failed to store LID mappings", s.error()))};
  }
  return {std::move(output), base::Ok()};
}

// The map is keyed by the address in the answer, so a user the service leaves out is absent. If an
// address is answered twice, the later entry replaces the earlier.
base::Result<std::unordered_map<types::JID, types::UserInfo, types::JIDHash>> Users::GetUserInfo(
    const base::Context& ctx, const std::vector<types::JID>& jids) {
  auto list = usync(ctx, jids, "full", "background",
                    NodeList{Node{"business", {}, NodeList{Node{"verified_name", {}, {}}}}, Node{"status", {}, {}},
                             Node{"picture", {}, {}}, Node{"devices", {{"version", std::string("2")}}, {}},
                             Node{"lid", {}, {}}},
                    {UsyncQueryExtras{.BotListInfo = {}, .IncludePrivacyToken = true}});
  if (!list) return base::Fail(list.error());
  std::unordered_map<types::JID, types::UserInfo, types::JIDHash> result;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "user") continue;
    auto jid = child.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    types::UserInfo info;
    info.VerifiedName = VerifiedNameOf(child, *jid, core_.logger());
    auto [status, hasStatus] = child.GetOptionalChildByTag({"status"});
    if (hasStatus) info.Status = BytesText(status);
    auto [picture, hasPicture] = child.GetOptionalChildByTag({"picture"});
    if (hasPicture) {
      auto it = picture.Attrs.find("id");
      if (it != picture.Attrs.end())
        if (const auto* id = std::get_if<std::string>(&it->second)) info.PictureID = *id;
    }
    // Goes into the result alone; unlike GetUserDevices, this lookup doesn't fill the device
    // cache.
    info.Devices = parseDeviceList(*jid, child.GetChildByTag({"devices"}));
    auto [lid, hasLID] = child.GetOptionalChildByTag({"lid"});
    if (hasLID) info.LID = lid.AttrGetter().OptionalJIDOrEmpty("val");
    // A "lid" element without a value gives an empty address, which must not be stored as a pair.
    if (!info.LID.IsEmpty()) pairs.push_back({info.LID, *jid});
    if (info.VerifiedName) {
      std::string name = info.VerifiedName->Details ? info.VerifiedName->Details->verifiedname() : std::string();
      // The LID is passed along because the pairs are stored after the loop, so the store may not
      // know this one yet. No message caused the change, hence the null.
      updateBusinessName(ctx, *jid, info.LID, nullptr, name);
    }
    // Moves the info away, so it has to come after the name update, which still reads the LID.
    result.insert_or_assign(*jid, std::move(info));
  }
  // A failure is logged and the profiles are still returned as a success, while IsOnWhatsApp
  // reports it to its caller.
  if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, pairs); !s)
    core_.logger()->Errorf("Failed to place LID mappings from USync call");
  return result;
}

}  // namespace pellix::usync
