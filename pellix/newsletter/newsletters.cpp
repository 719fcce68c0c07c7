/*
 * Implements the newsletter operations over two routes. Metadata, creation, follow and mute go
 * through mex_ as persisted queries with JSON variables, whose answers are decoded into small
 * response structs. Messages, live updates, view receipts, reactions and notices are built as
 * binary nodes and handed to core_ directly. Both message queries share parseNewsletterMessages,
 * and both metadata lookups share getNewsletterInfo. The object keeps no newsletter state between
 * calls.
 */
#include "pellix/newsletter/newsletters.h"

#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/usync/users.h"

namespace pellix::newsletter {

using binary::Node;
using binary::NodeList;

namespace {

// Variables of the metadata query. Input says what to look up, as a "key" and the "type" of that
// key.
struct InfoVariables {
  bool FetchCreationTime = true;
  bool FetchFullImage = true;
  bool FetchViewerMeta = false;
  std::map<std::string, std::string> Input;
  static constexpr auto Fields() {
    using base::json::Field;
    using V = InfoVariables;
    return std::tuple{Field{.name = "FetchCreationTime", .key = "fetch_creation_time", .member = &V::FetchCreationTime},
                      Field{.name = "FetchFullImage", .key = "fetch_full_image", .member = &V::FetchFullImage},
                      Field{.name = "FetchViewerMeta", .key = "fetch_viewer_metadata", .member = &V::FetchViewerMeta},
                      Field{.name = "Input", .key = "input", .member = &V::Input}};
  }
};

struct NewsletterIDVariables {
  std::string NewsletterID;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "NewsletterID", .key = "newsletter_id",
                                        .member = &NewsletterIDVariables::NewsletterID}};
  }
};

// Nests the caller's parameters one level down, so a name "News" alone is sent as
// {"newsletter_input":{"name":"News"}}.
struct CreateVariables {
  CreateNewsletterParams Params;
  static constexpr auto Fields() {
    return std::tuple{
        base::json::Field{.name = "Params", .key = "newsletter_input", .member = &CreateVariables::Params}};
  }
};

// The member is optional because Decode returns it untouched when the answer has no data, which
// gives the caller nullopt and no error.
struct respGetNewsletterInfo {
  std::optional<types::NewsletterMetadata> Newsletter;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Newsletter", .key = "xwa2_newsletter",
                                        .member = &respGetNewsletterInfo::Newsletter}};
  }
};

// Without data in the answer the vector stays empty, so that case looks the same as having no
// subscriptions.
struct respGetSubscribedNewsletters {
  std::vector<types::NewsletterMetadata> Newsletters;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Newsletters", .key = "xwa2_newsletter_subscribed",
                                        .member = &respGetSubscribedNewsletters::Newsletters}};
  }
};

struct respCreateNewsletter {
  types::NewsletterMetadata Newsletter;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Newsletter", .key = "xwa2_newsletter_create",
                                        .member = &respCreateNewsletter::Newsletter}};
  }
};

// The data of a MEX answer, also when it came with a GraphQL error.
std::optional<base::json::RawJson> DataOf(const base::Result<base::json::RawJson>& res) {
  // A successful but empty answer counts as no data, which keeps Decode from parsing an empty
  // string.
  if (res) return res->empty() ? std::nullopt : std::optional(*res);
  // Only an error that carries MexData has something to decode; a transport or format error has no
  // such payload and ends up as nullopt.
  if (const auto* data = res.error().Payload<MexData>(); data && !data->Data.empty()) return data->Data;
  return std::nullopt;
}

// Decodes the data of a MEX answer into R; a GraphQL error stays the result, with the decoded value as its payload.
template <class R, class V>
base::Result<V> Decode(const base::Result<base::json::RawJson>& res, V R::*member) {
  auto data = DataOf(res);
  R decoded;
  // A decoding failure is held back at first, because an error already in res takes precedence
  // over it.
  std::optional<base::Error> decodeError;
  if (data) {
    if (auto s = base::json::Unmarshal(data->text, decoded); !s) decodeError = s.error();
  }
  // If a GraphQL error came with data that decodes, the new error keeps the text and wraps the old
  // error, but its payload is now the decoded V instead of MexData. If there is no data or it does
  // not decode, the original error is returned as it was.
  if (!res) {
    if (!data || decodeError) return base::Fail(res.error());
    return base::Fail(base::Error::With(decoded.*member, res.error().Text(), res.error()));
  }
  if (decodeError) return base::Fail(*decodeError);
  // Reached without data too, in which case this is the default value of V.
  return std::move(decoded.*member);
}

}  // namespace

// Turns the "message" children of a node into messages, in the order they arrive, and skips other
// tags. A part that is missing or unreadable does not drop the message: its server id, type and
// time are still returned.
std::vector<types::NewsletterMessage> parseNewsletterMessages(const Node& node, const log::LoggerPtr& log) {
  std::vector<types::NewsletterMessage> out;
  // Reserves for all children, an upper bound since some may be skipped.
  out.reserve(node.GetChildren().size());
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    types::NewsletterMessage msg;
    auto ag = child.AttrGetter();
    msg.MessageServerID = ag.Int("server_id");
    msg.MessageID = ag.String("id");
    msg.Type = ag.String("type");
    msg.Timestamp = ag.UnixTime("t");
    for (const auto& sub : child.GetChildren()) {
      if (sub.Tag == "plaintext") {
        // Content that is not bytes is passed over silently, leaving Message unset.
        if (const auto* b = std::get_if<Bytes>(&sub.Content)) {
          auto decoded = std::make_shared<WAWebProtobufsE2E::Message>();
          if (auto s = proto::Decode(AsText(*b), *decoded); !s) {
            // Logged and not returned, so one undecodable body does not cost the caller the rest
            // of the list. Message stays unset in that entry.
            log->Warnf("Failed to unmarshal newsletter message: {}", s.error().Text());
          } else {
            msg.Message = std::move(decoded);
          }
        }
      } else if (sub.Tag == "reactions") {
        // A later "reactions" element replaces an earlier one; its entries may carry any tag.
        auto& counts = msg.ReactionCounts.emplace();
        // Counts are keyed by reaction code. If a code occurs twice in the element, the later
        // count overwrites the earlier one and they are not added up.
        for (const auto& reaction : sub.GetChildren()) {
          auto rag = reaction.AttrGetter();
          counts[rag.String("code")] = rag.Int64("count");
        }
      } else if (sub.Tag == "views_count") {
        msg.ViewsCount = sub.AttrGetter().Int("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Keeps a reference to core and gives mex_ the same one, so core must outlive this object. The
// generator is called only for reactions sent without a message id.
Newsletters::Newsletters(Core& core, Required<std::string()> generateMessageID)
    : core_(core), generateMessageID_(std::move(generateMessageID)), mex_(core) {}

base::Result<std::optional<types::NewsletterMetadata>> Newsletters::getNewsletterInfo(
    const base::Context& ctx, const std::map<std::string, std::string>& input, bool fetchViewerMeta) {
  // The web id is given here; mex_ converts it for other clients, so callers in this class need
  // not know which kind of client is running.
  auto res = mex_.Send(ctx, "6563316087068696",
                       InfoVariables{.FetchCreationTime = true,
                                     .FetchFullImage = true,
                                     .FetchViewerMeta = fetchViewerMeta,
                                     .Input = input});
  return Decode(res, &respGetNewsletterInfo::Newsletter);
}

base::Result<std::optional<types::NewsletterMetadata>> Newsletters::GetNewsletterInfo(const base::Context& ctx,
                                                                                      const types::JID& jid) {
  return getNewsletterInfo(ctx, {{"key", jid.String()}, {"type", types::NewsletterKeyTypeJID}}, true);
}

base::Result<std::optional<types::NewsletterMetadata>> Newsletters::GetNewsletterInfoWithInvite(
    const base::Context& ctx, std::string_view key) {
  // Strips the link prefix so that a full invite link and a bare code lead to the same key.
  std::string code = usync::stripURLPrefix(key, {std::string(NewsletterLinkPrefix)});
  return getNewsletterInfo(ctx, {{"key", code}, {"type", types::NewsletterKeyTypeInvite}}, false);
}

base::Result<std::vector<types::NewsletterMetadata>> Newsletters::GetSubscribedNewsletters(const base::Context& ctx) {
  // Passes "{}" because an empty RawJson would be sent as null variables.
  auto res = mex_.sendMexIQ(ctx, "6388546374527196", base::json::RawJson{"{}"});
  return Decode(res, &respGetSubscribedNewsletters::Newsletters);
}

base::Result<types::NewsletterMetadata> Newsletters::CreateNewsletter(const base::Context& ctx,
                                                                      const CreateNewsletterParams& params) {
  auto res = mex_.Send(ctx, "6234210096708695", CreateVariables{params});
  // Returns before any decoding, unlike Decode, so a GraphQL error from creation still has the raw
  // MexData as its payload and not a decoded newsletter.
  if (!res) return base::Fail(res.error());
  respCreateNewsletter decoded;
  // An empty text is not valid JSON, so "null" stands in for it when the answer has no data.
  if (auto s = base::json::Unmarshal(res->empty() ? std::string("null") : res->text, decoded); !s)
    return base::Fail(s.error());
  return decoded.Newsletter;
}

// Shared by follow, unfollow and mute, which differ only in the query id. The data of the answer
// is ignored: success means that no error came back, and a GraphQL error fails the call even if
// data came with it.
base::Status Newsletters::sendNewsletterIDQuery(const base::Context& ctx, std::string_view queryID,
                                                const types::JID& jid) {
  auto res = mex_.Send(ctx, queryID, NewsletterIDVariables{jid.String()});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

base::Status Newsletters::FollowNewsletter(const base::Context& ctx, const types::JID& jid) {
  return sendNewsletterIDQuery(ctx, "9926858900719341", jid);
}

base::Status Newsletters::UnfollowNewsletter(const base::Context& ctx, const types::JID& jid) {
  return sendNewsletterIDQuery(ctx, "6392786840836363", jid);
}

base::Status Newsletters::NewsletterToggleMute(const base::Context& ctx, const types::JID& jid, bool mute) {
  return sendNewsletterIDQuery(ctx, mute ? "6274038279359549" : "6068417879924485", jid);
}

base::Result<std::chrono::seconds> Newsletters::NewsletterSubscribeLiveUpdates(const base::Context& ctx,
                                                                               const types::JID& jid) {
  // The request is addressed to the newsletter itself and not to the server, as the update query
  // below also is.
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "newsletter",
                                         .Type = "set",
                                         .To = jid,
                                         .Content = NodeList{Node{"live_updates", {}, {}}}});
  if (!res) return base::Fail(res.error());
  auto [live, found] = res->GetOptionalChildByTag({"live_updates"});
  // A missing element is not treated as a failure; the caller gets a duration of zero.
  if (!found) return std::chrono::seconds(0);
  return std::chrono::seconds(live.AttrGetter().OptionalInt("duration"));
}

base::Status Newsletters::NewsletterMarkViewed(const base::Context& ctx, const types::JID& jid,
                                               const std::vector<int64_t>& serverIDs) {
  // Ids 101 and 102 become two "item" nodes with server_id "101" and "102" in one list, so a
  // single receipt covers the whole batch. An empty vector still sends a receipt, with an empty
  // list.
  NodeList items;
  items.reserve(serverIDs.size());
  for (int64_t id : serverIDs) items.push_back(Node{"item", {{"server_id", std::to_string(id)}}, {}});
  Node receipt{"receipt",
               {{"to", jid}, {"type", std::string("view")}, {"id", core_.generateRequestID()}},
               NodeList{Node{"list", {}, std::move(items)}}};
  // Waits for the answer but reads only whether it failed; its content is dropped.
  auto answer = core_.sendNodeAndWaitResponse(ctx, receipt, std::chrono::milliseconds(0));
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Status Newsletters::NewsletterSendReaction(const base::Context& ctx, const types::JID& jid, int64_t serverID,
                                                 std::string_view reaction, std::string messageID) {
  // A caller that needs to know the id must pass its own, since a generated one is not returned.
  if (messageID.empty()) {
    messageID = generateMessageID_();
  }
  Node message{"message",
               {{"to", jid},
                {"id", std::move(messageID)},
                {"server_id", std::to_string(serverID)},
                {"type", std::string("reaction")}},
               {}};
  Node child{"reaction", {}, {}};
  // A reaction is sent as the code of the child node. An empty one leaves the child without
  // attributes and marks the outer message with edit "7" instead, so a message never has both.
  if (!reaction.empty()) {
    child.Attrs.emplace("code", std::string(reaction));
  } else {
    message.Attrs.emplace("edit", std::string("7"));
  }
  // Attached last because child is moved from here; its code has to be set before this step.
  message.Content = NodeList{std::move(child)};
  auto sent = core_.sendNodeAndGetData(ctx, message);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Result<std::vector<types::NewsletterMessage>> Newsletters::GetNewsletterMessages(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params) {
  // The newsletter is named in the jid attribute because this request goes to the server, whereas
  // GetNewsletterMessageUpdates addresses the newsletter directly.
  Node messages{"messages", {{"type", std::string("jid")}, {"jid", jid}}, {}};
  if (params) {
    // Only zero is left out. Other values, negative ones included, are sent as decimal text
    // without a range check, so 50 becomes "50".
    if (params->Count != 0) messages.Attrs.emplace("count", std::to_string(params->Count));
    if (params->Before != 0) messages.Attrs.emplace("before", std::to_string(params->Before));
  }
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "newsletter",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = NodeList{std::move(messages)}});
  if (!res) return base::Fail(res.error());
  auto [list, found] = res->GetOptionalChildByTag({"messages"});
  // A missing list is an error, while a list that is present but holds no messages gives an empty
  // vector.
  if (!found) return base::Fail(MakeElementMissingError("messages", "newsletter messages response"));
  return parseNewsletterMessages(list, core_.logger());
}

base::Result<std::vector<types::NewsletterMessage>> Newsletters::GetNewsletterMessageUpdates(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params) {
  Node updates{"message_updates", {}, {}};
  if (params) {
    if (params->Count != 0) updates.Attrs.emplace("count", std::to_string(params->Count));
    // Sent as a Unix time, so two minutes after the epoch becomes "120". A zero Since leaves the
    // attribute out.
    if (!params->Since.IsZero()) updates.Attrs.emplace("since", std::to_string(params->Since.Unix()));
    if (params->After != 0) updates.Attrs.emplace("after", std::to_string(params->After));
  }
  auto res = core_.sendIQ(
      ctx, infoQuery{.Namespace = "newsletter", .Type = "get", .To = jid, .Content = NodeList{std::move(updates)}});
  if (!res) return base::Fail(res.error());
  // The message list sits one level deeper than in GetNewsletterMessages, inside
  // "message_updates". If either level is missing, the error below names "messages".
  auto [list, found] = res->GetOptionalChildByTag({"message_updates", "messages"});
  if (!found) return base::Fail(MakeElementMissingError("messages", "newsletter messages response"));
  return parseNewsletterMessages(list, core_.logger());
}

base::Status Newsletters::AcceptTOSNotice(const base::Context& ctx, std::string_view noticeID,
                                          std::string_view stage) {
  // The notice id and stage are copied as given, without a check, and the content of a successful
  // answer is not read.
  auto res = core_.sendIQ(
      ctx, infoQuery{.Namespace = "tos",
                     .Type = "set",
                     .To = types::ServerJID,
                     .Content = NodeList{Node{"notice",
                                              {{"id", std::string(noticeID)}, {"stage", std::string(stage)}},
                                              {}}}});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

}  // namespace pellix::newsletter
