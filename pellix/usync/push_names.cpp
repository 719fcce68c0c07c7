// Push names and verified business names of contacts, kept in the device's contact store.
#include "pellix/store/device.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

namespace {

// The user form of the alternate address, or the one the LID store knows.
types::JID AltOf(const base::Context& ctx, store::Device& device, const types::JID& user, const types::JID& userAlt) {
  // An address given by the caller wins over the store's mapping. It is cut to its user form so
  // that the name isn't filed under a single device: LID 501 with device 4 becomes plain LID 501.
  types::JID alt = userAlt.ToNonAD();
  if (alt.IsEmpty()) {
    auto found = device.GetAltJID(ctx, user);
    // A failed lookup counts as having no alternate: the result stays empty, and both callers then
    // skip their second write.
    if (found) alt = *found;
  }
  return alt;
}

}  // namespace

// Writes each name straight through PutPushName and dispatches no event, unlike updatePushName. A
// bad address or a failed write is logged and the loop moves on, so it costs just that one name.
void Users::handleHistoricalPushNames(const base::Context& ctx,
                                      const std::vector<WAWebProtobufsHistorySync::Pushname>& names) {
  auto& contacts = core_.device().Contacts;
  if (!contacts) return;
  const auto& log = core_.logger();
  // The count is the size of the input, including entries that are skipped below.
  log->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    // Skipped before its address is parsed, so a lone dash can't replace a stored name.
    if (entry.pushname() == "-") continue;
    auto jid = types::ParseJID(entry.id());
    if (!jid) {
      log->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(), jid.error().Text());
      continue;
    }
    auto changed = contacts->PutPushName(ctx, *jid, entry.pushname());
    if (!changed) {
      log->Warnf("Failed to store push name of {} from history sync: {}", jid->String(), changed.error().Text());
    } else if (changed->Changed) {
      log->Debugf("Got push name {} for {} in history sync", entry.pushname(), jid->String());
    }
  }
}

// The write for the user decides the rest. If it fails or reports no change, the method returns
// before the alternate is looked up, so a repeated name costs one store call and raises no event.
void Users::updatePushName(const base::Context& ctx, const types::JID& userIn, const types::JID& userAlt,
                           const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name) {
  auto& device = core_.device();
  if (!device.Contacts) return;
  const auto& log = core_.logger();
  types::JID user = userIn.ToNonAD();
  auto changed = device.Contacts->PutPushName(ctx, user, name);
  if (!changed) {
    log->Errorf("Failed to save push name of {} in device store: {}", user.String(), changed.error().Text());
    return;
  }
  if (!changed->Changed) return;
  types::JID alt = AltOf(ctx, device, user, userAlt);
  if (!alt.IsEmpty()) {
    // A failure here is logged without returning. The user's own entry has already changed, so a
    // repeat of this name would report no change and the event would be lost.
    if (auto s = device.Contacts->PutPushName(ctx, alt, name); !s)
      log->Errorf("Failed to save push name of {} in device store: {}", alt.String(), s.error().Text());
  }
  log->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), changed->Previous, name);
  core_.dispatchEvent(events::Event::Make(events::PushName{
      .JID = user, .JIDAlt = alt, .Message = messageInfo, .OldPushName = changed->Previous, .NewPushName = name}));
}

// Takes the same steps as updatePushName, but stores under the address exactly as passed, and its
// event carries no alternate.
void Users::updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                               const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name) {
  auto& device = core_.device();
  if (!device.Contacts) return;
  const auto& log = core_.logger();
  auto changed = device.Contacts->PutBusinessName(ctx, user, name);
  if (!changed) {
    log->Errorf("Failed to save business name of {} in device store: {}", user.String(), changed.error().Text());
    return;
  }
  if (!changed->Changed) return;
  types::JID alt = AltOf(ctx, device, user, userAlt);
  if (!alt.IsEmpty()) {
    if (auto s = device.Contacts->PutBusinessName(ctx, alt, name); !s)
      log->Errorf("Failed to save business name of {} in device store: {}", alt.String(), s.error().Text());
  }
  log->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(), changed->Previous, name);
  core_.dispatchEvent(events::Event::Make(events::BusinessName{
      .JID = user, .Message = messageInfo, .OldBusinessName = changed->Previous, .NewBusinessName = name}));
}

}  // namespace pellix::usync
