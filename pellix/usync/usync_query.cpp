// The user-sync query every directory lookup is built on.
#include "pellix/errors.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

namespace {

// A list built from braces copies its nodes (an initializer list only hands out const elements); a thousand users
// are moved instead.
template <class... Nodes>
NodeList Moved(Nodes&&... nodes) {
  NodeList list;
  list.reserve(sizeof...(nodes));
  (list.push_back(std::forward<Nodes>(nodes)), ...);
  return list;
}

}  // namespace

Users::Users(Core& core, PrivacyTokenSource ensureTCToken)
    : core_(core), ensureTCToken_(std::move(ensureTCToken)), mex_(core) {}

base::Result<Node> Users::usync(const base::Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                                std::string_view context, NodeList query, const std::vector<UsyncQueryExtras>& extra) {
  if (extra.size() > 1) return base::Fail(base::Error::New("only one extra parameter may be provided to usync()"));
  const UsyncQueryExtras none;
  const UsyncQueryExtras& extras = extra.empty() ? none : extra.front();
  NodeList users;
  users.reserve(jids.size());
  for (const auto& input : jids) {
    types::JID jid = input.ToNonAD();
    if (jid.Server == types::LegacyUserServer) {
      users.push_back(Node{"user", {}, NodeList{Node{"contact", {}, ToBytes(jid.String())}}});
    } else if (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) {
      // The address goes in last, emplaced: listed in braces it would be copied twice (into the list, then the map).
      Node user{"user", {}, {}};
      if (jid.IsBot()) {
        std::string persona;
        for (const auto& bot : extras.BotListInfo)
          if (bot.BotJID.User == jid.User) persona = bot.PersonaID;
        user.Content = NodeList{Node{"bot", {}, NodeList{Node{"profile", {{"persona_id", persona}}, {}}}}};
      } else if (extras.IncludePrivacyToken && ensureTCToken_) {
        auto token = ensureTCToken_(ctx, jid);
        if (!token) {
          core_.logger()->Warnf("Failed to get privacy token for usync status query to {}: {}", jid.String(),
                                token.error().Text());
        } else if (!token->empty()) {
          user.Content = NodeList{Node{"tctoken", {}, std::move(*token)}};
        }
      }
      user.Attrs.emplace("jid", std::move(jid));
      users.push_back(std::move(user));
    } else {
      return base::Fail(base::Error::New("unknown user server '" + jid.Server + "'"));
    }
  }
  Node usyncNode{"usync",
                 {{"sid", core_.generateRequestID()},
                  {"mode", std::string(mode)},
                  {"last", std::string("true")},
                  {"index", std::string("0")},
                  {"context", std::string(context)}},
                 Moved(Node{"query", {}, std::move(query)}, Node{"list", {}, std::move(users)})};
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "usync",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = Moved(std::move(usyncNode))});
  if (!res) return base::Fail(base::Error::Wrap("failed to send usync query", res.error()));
  auto [list, found] = res->GetOptionalChildByTag({"usync", "list"});
  if (!found) return base::Fail(MakeElementMissingError("list", "response to usync query"));
  // The answer is ours alone: hand its list over instead of copying a thousand users.
  return std::move(const_cast<Node&>(list));
}

}  // namespace pellix::usync
