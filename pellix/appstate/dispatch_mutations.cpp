// Decoded mutations applied to the device's stores and turned into events.
#include <fmt/format.h>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/proto/proto_util.h"
#include "pellix/types/events/events.h"

namespace pellix::appstate {
namespace {

namespace sa = WAWebProtobufSyncAction;
namespace ss = WAWebProtobufsServerSync;

// Text that does not parse gives an empty JID instead of an error, so one malformed index does not
// stop the mutations after it.
types::JID ParseOrEmpty(const std::string& text) {
  auto jid = types::ParseJID(text);
  return jid ? *jid : types::JID{};
}

// A part of the mutation's value, sharing its ownership; null when the value lacks it.
template <class T>
std::shared_ptr<T> Part(const std::shared_ptr<sa::SyncActionValue>& value, bool has, const T& part) {
  // When the field is absent, the protobuf getter returns a shared default instance that does not
  // belong to value. Returning null avoids handing that instance out as if value owned it.
  if (!value || !has) return nullptr;
  // The aliasing constructor points at the part but counts references on the whole value, so an
  // event can outlive the mutation without copying the action. The part must therefore lie inside
  // *value.
  return std::shared_ptr<T>(value, const_cast<T*>(&part));
}

// For log text only: elements are joined by spaces without quoting, so `label_jid` and `5` become
// `[label_jid 5]`, and an element containing a space cannot be told from two elements.
std::string JoinIndex(const std::vector<std::string>& index) {
  std::string out = "[";
  for (size_t i = 0; i < index.size(); ++i) out += (i > 0 ? " " : "") + index[i];
  return out + "]";
}

}  // namespace

// Redacts a copy, because the action is shared with the events and must keep its real secrets.
// Text prints whatever is left in the copy, so a new action type that holds a secret needs its own
// branch here.
std::string ActionForLog(const sa::SyncActionValue& action) {
  sa::SyncActionValue copy = action;
  if (copy.has_wasarootsecretaction()) {
    for (auto& entry : *copy.mutable_wasarootsecretaction()->mutable_secrets()) {
      // Only a secret that is present gets the placeholder, so the log still shows which entries
      // came without one.
      if (entry.has_rootsecret()) entry.set_rootsecret("<redacted>");
    }
  }
  if (copy.has_nctsaltsyncaction() && copy.nctsaltsyncaction().has_salt()) {
    copy.mutable_nctsaltsyncaction()->set_salt("<redacted>");
  }
  if (copy.has_chatlocksettings() && copy.chatlocksettings().has_secretcode()) {
    copy.mutable_chatlocksettings()->clear_secretcode();
  }
  return proto::Text(copy);
}

void AppStateSync::logMutation(const base::Context& ctx, std::string_view name, const Mutation& m) const {
  const log::LoggerPtr* trace = ctx.Value(TraceLoggerKey);
  // Both a context without a trace logger and one holding a null logger end here, before the line
  // is formatted.
  if (trace == nullptr || !*trace) return;
  std::string line = fmt::format(
      "Received app state mutation patch_name={} patch_version={} operation={} version={} index={} index_mac={} "
      "value_mac={}",
      name, m.PatchVersion, proto::EnumText(m.Operation), m.Version, JoinIndex(m.Index), Hex(m.IndexMAC),
      Hex(m.ValueMAC));
  if (options_.AppStateDebugLogs) {
    (*trace)->Debugf("{}", line);
  } else {
    // The trace line carries the action; the secrets some actions hold never reach a log.
    (*trace)->Debugf("{} action={}", line, m.Action ? ActionForLog(*m.Action) : std::string("<nil>"));
  }
}

// Applies every mutation to the device's stores and, if evts is given, collects the resulting
// events in mutation order. A null evts turns off only the collecting. The one error that reaches
// the caller is a failed bulk contact write; store failures for single mutations are logged in
// dispatchAppState.
base::Status AppStateSync::collectEventsToDispatch(const base::Context& ctx, std::string_view name,
                                                   const std::vector<Mutation>& mutations, bool full_sync,
                                                   std::vector<events::Event>* evts) {
  std::vector<const Mutation*> rest;
  // On a full sync of this collection, contacts are written in one call and bypass
  // dispatchAppState, so they produce neither events nor trace lines. With
  // EmitAppStateEventsOnFullSync set, they take the normal path one by one. If the bulk write
  // fails, the function returns before any other mutation is dispatched.
  if (name == WAPatchCriticalUnblockLow && full_sync && !options_.EmitAppStateEventsOnFullSync) {
    auto [others, contacts] = filterContacts(mutations);
    log_->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
    if (auto s = core_.device().Contacts->PutAllContactNames(ctx, contacts); !s) {
      return base::Fail(base::Error::New(
          fmt::format("failed to update contact store with data from snapshot: {}", s.error().Text())));
    }
    rest = std::move(others);
  } else {
    rest.reserve(mutations.size());
    for (const auto& m : mutations) rest.push_back(&m);
  }
  for (const Mutation* m : rest) {
    // A SET gives a generic AppState event first, followed by the specific event if its kind has
    // one. A SET of `pin_v1` therefore gives AppState and then Pin, while a kind not handled below
    // gives AppState alone.
    if (evts != nullptr && m->Operation == ss::SyncdMutation::SET) {
      evts->push_back(events::Event::Make(events::AppState{m->Index, m->Action}));
    }
    // Called even when evts is null, since the store updates happen inside it.
    auto evt = dispatchAppState(ctx, name, full_sync, *m);
    if (evts != nullptr && evt) evts->push_back(std::move(*evt));
  }
  return base::Ok();
}

// Splits contacts from the rest and keeps the order within each group. The first list points into
// the mutations argument, which must stay alive and unchanged while the pointers are in use. A
// contact without an action gets empty names.
std::pair<std::vector<const Mutation*>, std::vector<store::ContactEntry>> AppStateSync::filterContacts(
    const std::vector<Mutation>& mutations) {
  std::vector<const Mutation*> others;
  std::vector<store::ContactEntry> contacts;
  for (const auto& m : mutations) {
    // An index holding just `contact` names nobody, so it goes with the others.
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      const auto& action = m.Action ? m.Action->contactaction() : sa::ContactAction::default_instance();
      contacts.push_back({ParseOrEmpty(m.Index[1]), action.firstname(), action.fullname()});
    } else {
      others.push_back(&m);
    }
  }
  return {std::move(others), std::move(contacts)};
}

// The first index element selects the branch, and the later elements are read by position. A
// branch that needs more elements than the index has is passed over, which ends with no store
// write and no event, as for an unknown kind.
std::optional<events::Event> AppStateSync::dispatchAppState(const base::Context& ctx, std::string_view name,
                                                            bool full_sync, const Mutation& m) {
  logMutation(ctx, name, m);
  store::Device& device = core_.device();
  // The default instance lets the branches read fields without null checks. The original pointer
  // stays null in that case, so Part still gives events a null action.
  const sa::SyncActionValue& value = m.Action ? *m.Action : sa::SyncActionValue::default_instance();
  // Handled before the general REMOVE exit below, because here a REMOVE has work to do: it deletes
  // the stored salt. A SET with an empty salt leaves the stored one alone. No specific event comes
  // from this kind.
  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    base::Status s = base::Ok();
    if (m.Operation == ss::SyncdMutation::SET) {
      const std::string& salt = value.nctsaltsyncaction().salt();
      if (!salt.empty()) s = device.NCTSalt->PutNCTSalt(ctx, ToBytes(salt));
    } else {
      s = device.NCTSalt->DeleteNCTSalt(ctx);
    }
    if (!s) log_->Warnf("Failed to update NCT salt from app state mutation: {}", s.error().Text());
    return std::nullopt;
  }
  // The empty check also protects the read of the first index element below.
  if (m.Operation == ss::SyncdMutation::REMOVE || m.Index.empty()) return std::nullopt;

  // For the label kinds the second element is a label ID and not a chat, so those branches ignore
  // this value and parse their JID from the third element.
  types::JID jid = m.Index.size() >= 2 ? ParseOrEmpty(m.Index[1]) : types::JID{};
  base::Time ts = base::TimeFromMillis(value.timestamp());
  const std::string& kind = m.Index[0];
  const auto& action = m.Action;
  base::Status stored = base::Ok();
  std::optional<events::Event> evt;
  auto need = [&](size_t n) { return m.Index.size() >= n; };

  if (kind == "mute") {
    const auto& a = value.muteaction();
    base::Time until;
    // A negative end time means muted forever: -1 gives MutedForever(), while 1700000000000 is
    // taken as milliseconds. When muted is false, until keeps its default value whatever end time
    // was sent.
    if (a.muted()) until = a.muteendtimestamp() < 0 ? store::MutedForever() : base::TimeFromMillis(a.muteendtimestamp());
    stored = device.ChatSettings->PutMutedUntil(ctx, jid, until);
    evt = events::Event::Make(events::Mute{jid, ts, Part(action, value.has_muteaction(), a), full_sync});
  } else if (kind == "pin_v1") {
    stored = device.ChatSettings->PutPinned(ctx, jid, value.pinaction().pinned());
    evt = events::Event::Make(events::Pin{jid, ts, Part(action, value.has_pinaction(), value.pinaction()), full_sync});
  } else if (kind == "archive") {
    stored = device.ChatSettings->PutArchived(ctx, jid, value.archivechataction().archived());
    evt = events::Event::Make(
        events::Archive{jid, ts, Part(action, value.has_archivechataction(), value.archivechataction()), full_sync});
  } else if (kind == "contact") {
    const auto& a = value.contactaction();
    stored = device.Contacts->PutContactName(ctx, jid, a.firstname(), a.fullname());
    evt = events::Event::Make(events::Contact{jid, ts, Part(action, value.has_contactaction(), a), full_sync});
  } else if ((kind == "star" || kind == "deleteMessageForMe") && need(5)) {
    // A sender of "0" is a marker for "none" and is not parsed as a JID. For `["star", chat,
    // "ABC", "1", "0"]` the event has from_me true, an empty sender and "ABC" as its message
    // element.
    types::JID sender = m.Index[4] == "0" ? types::JID{} : ParseOrEmpty(m.Index[4]);
    bool from_me = m.Index[3] == "1";
    if (kind == "star") {
      evt = events::Event::Make(events::Star{jid, sender, from_me, m.Index[2], ts,
                                             Part(action, value.has_staraction(), value.staraction()), full_sync});
    } else {
      evt = events::Event::Make(events::DeleteForMe{
          jid, sender, from_me, m.Index[2], ts,
          Part(action, value.has_deletemessageformeaction(), value.deletemessageformeaction()), full_sync});
    }
  } else if (kind == "clearChat") {
    // The flag is the fourth element here but the third for deleteChat. A shorter index still
    // gives an event, with the flag false.
    evt = events::Event::Make(events::ClearChat{jid, ts,
                                                Part(action, value.has_clearchataction(), value.clearchataction()),
                                                full_sync, need(4) && m.Index[3] == "1"});
  } else if (kind == "deleteChat") {
    evt = events::Event::Make(events::DeleteChat{jid, ts,
                                                 Part(action, value.has_deletechataction(), value.deletechataction()),
                                                 full_sync, need(3) && m.Index[2] == "1"});
  } else if (kind == "markChatAsRead") {
    evt = events::Event::Make(events::MarkChatAsRead{
        jid, ts, Part(action, value.has_markchatasreadaction(), value.markchatasreadaction()), full_sync});
  } else if (kind == "userStatusMute") {
    evt = events::Event::Make(events::UserStatusMute{
        jid, ts, Part(action, value.has_userstatusmuteaction(), value.userstatusmuteaction()), full_sync});
  } else if (kind == "label_edit" && need(2)) {
    evt = events::Event::Make(events::LabelEdit{
        ts, m.Index[1], Part(action, value.has_labeleditaction(), value.labeleditaction()), full_sync});
  } else if (kind == "label_jid" && need(3)) {
    evt = events::Event::Make(events::LabelAssociationChat{
        ParseOrEmpty(m.Index[2]), ts, m.Index[1],
        Part(action, value.has_labelassociationaction(), value.labelassociationaction()), full_sync});
  } else if (kind == "label_message" && need(6)) {
    // Six elements are required although only the second, third and fourth are used here, so a
    // shorter index is ignored even if it has those.
    evt = events::Event::Make(events::LabelAssociationMessage{
        ParseOrEmpty(m.Index[2]), ts, m.Index[1], m.Index[3],
        Part(action, value.has_labelassociationaction(), value.labelassociationaction()), full_sync});
  } else if (kind == "setting_pushName") {
    std::string push_name = value.pushnamesetting().name();
    device.UpdateIdentity([&](store::DeviceIdentity& id) { id.PushName = push_name; });
    // The identity in memory is already changed at this point. A failed save is logged, and the
    // event still goes out with the new name.
    if (auto s = device.Save(ctx); !s) {
      log_->Errorf("Failed to save device store after updating push name: {}", s.error().Text());
    }
    evt = events::Event::Make(
        events::PushNameSetting{ts, Part(action, value.has_pushnamesetting(), value.pushnamesetting()), full_sync});
  } else if (kind == "setting_unarchiveChats") {
    evt = events::Event::Make(events::UnarchiveChatsSetting{
        ts, Part(action, value.has_unarchivechatssetting(), value.unarchivechatssetting()), full_sync});
  } else if (kind == "wasa_root_secret" && need(2)) {
    const auto& secrets = value.wasarootsecretaction().secrets();
    types::JID bot = ParseOrEmpty(m.Index[1]);
    types::JID own_lid = device.GetLID();
    std::vector<store::MessageSecretInsert> inserts;
    std::vector<std::string> ids;
    const sa::WASARootSecretAction_RootSecretEntry* active = nullptr;
    // Every entry is stored whatever its status, but only an ACTIVE one can become the current
    // secret, and the highest epoch wins. With ACTIVE at epochs 3 and 5 and another status at
    // epoch 9, the entry with epoch 5 is chosen. On equal epochs the first one stays.
    for (const auto& entry : secrets) {
      inserts.push_back({bot, own_lid, entry.id(), ToBytes(entry.rootsecret())});
      ids.push_back(entry.id());
      if (entry.status() == sa::WASARootSecretAction_RootSecretEntry_Status_ACTIVE &&
          (active == nullptr || entry.epoch() > active->epoch())) {
        active = &entry;
      }
    }
    stored = device.MsgSecrets->PutMessageSecrets(ctx, inserts);
    // The ID is written only after the secrets themselves were stored, so it does not point to a
    // secret whose write failed. With no active entry an empty ID is written. The trace line lists
    // IDs only, not the secrets.
    if (stored && device.ChatSettings) {
      stored = device.ChatSettings->PutWASARootSecretID(ctx, bot, active != nullptr ? active->id() : std::string());
      const log::LoggerPtr* trace = ctx.Value(TraceLoggerKey);
      if (stored && trace != nullptr && *trace) {
        (*trace)->Debugf("Stored WASA root secrets from app state ids={} bot_jid={}", JoinIndex(ids), bot.String());
      }
    }
  }
  // A failed write does not hold back the event, so a listener can hear of a change that the store
  // does not have.
  if (!stored) log_->Errorf("Failed to update device store after app state mutation: {}", stored.error().Text());
  return evt;
}

}  // namespace pellix::appstate
