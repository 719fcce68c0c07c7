// The bot directory and bot profiles.
#include "pellix/errors.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

// Asks the service for the bot directory and flattens the answer into one list, in the order the
// entries arrive. A failed query or an answer without a bot element is an error, while a directory
// with no matching entries gives an empty list.
base::Result<std::vector<types::BotListInfo>> Users::GetBotListV2(const base::Context& ctx) {
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "bot",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = NodeList{Node{"bot", {{"v", std::string("2")}}, {}}}});
  if (!res) return base::Fail(res.error());
  auto [bot, found] = res->GetOptionalChildByTag({"bot"});
  if (!found) return base::Fail(MakeElementMissingError("bot", "response to bot list query"));
  std::vector<types::BotListInfo> out;
  for (const auto& section : bot.GetChildren()) {
    // Only sections of type all are read, so a bot listed solely under another section type is not
    // returned.
    if (section.Tag != "section" || section.AttrGetter().OptionalString("type") != "all") continue;
    for (const auto& entry : section.GetChildren()) {
      if (entry.Tag != "bot") continue;
      auto ag = entry.AttrGetter();
      // An entry is kept even when its jid or persona_id is missing, so callers cannot count on
      // both being filled.
      out.push_back({ag.OptionalJIDOrEmpty("jid"), ag.OptionalString("persona_id")});
    }
  }
  return out;
}

// Results come from the user elements of the answer, not from botInfo, so match them by JID and
// not by index.
base::Result<std::vector<types::BotProfileInfo>> Users::GetBotProfiles(const base::Context& ctx,
                                                                       const std::vector<types::BotListInfo>& botInfo) {
  std::vector<types::JID> jids;
  jids.reserve(botInfo.size());
  for (const auto& b : botInfo) jids.push_back(b.BotJID);
  auto list = usync(ctx, jids, "query", "interactive",
                    NodeList{Node{"bot", {}, NodeList{Node{"profile", {{"v", std::string("1")}}, {}}}}},
                    {UsyncQueryExtras{.BotListInfo = botInfo, .IncludePrivacyToken = false}});
  if (!list) return base::Fail(list.error());
  std::vector<types::BotProfileInfo> out;
  // A text that is missing or holds no bytes is left empty: one odd profile field should not hide the others.
  for (const auto& user : list->GetChildren()) {
    types::BotProfileInfo info;
    info.JID = user.AttrGetter().OptionalJIDOrEmpty("jid");
    // A user without a profile element still yields an entry, holding just the JID.
    auto [profile, hasProfile] = user.GetOptionalChildByTag({"bot", "profile"});
    if (hasProfile) {
      info.Name = getStringChild(profile, "name");
      info.Attributes = getStringChild(profile, "attributes");
      info.Description = getStringChild(profile, "description");
      info.Category = getStringChild(profile, "category");
      // The mere presence of the element sets the flag; its content is not read.
      info.IsDefault = profile.GetOptionalChildByTag({"default"}).second;
      info.PersonaID = profile.AttrGetter().OptionalString("persona_id");
      if (auto [commands, ok] = profile.GetOptionalChildByTag({"commands"}); ok) {
        info.CommandsDescription = getStringChild(commands, "description");
        for (const auto& command : commands.GetChildren()) {
          if (command.Tag != "command") continue;
          info.Commands.push_back({getStringChild(command, "name"), getStringChild(command, "description")});
        }
      }
      if (auto [prompts, ok] = profile.GetOptionalChildByTag({"prompts"}); ok) {
        for (const auto& prompt : prompts.GetChildren()) {
          if (prompt.Tag != "prompt") continue;
          // The space is added even when one part is empty, so a missing emoji with the text Hi
          // gives a string starting with a space.
          info.Prompts.push_back(getStringChild(prompt, "emoji") + " " + getStringChild(prompt, "text"));
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace pellix::usync
