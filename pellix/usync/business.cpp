// Business profiles, business-message and contact links, the own contact link and the own status text.
#include "pellix/errors.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

namespace {

// Content is a variant, and just its byte form counts as text here. Other forms give an empty
// string, so callers cannot tell a missing text from a blank one.
std::string BytesText(const Node& node) {
  const auto* b = std::get_if<Bytes>(&node.Content);
  return b ? ToString(*b) : std::string();
}

// Builds one prefix per host for the same path. The path has to carry its own slashes, as in /qr/,
// because the code must follow the prefix directly.
std::vector<std::string> LinkPrefixes(std::string_view path) {
  return {"https://" + std::string(ShortLinkHost) + std::string(path),
          "https://" + std::string(APILinkHost) + std::string(path)};
}

// The answer's "qr" element of a link query, with the not-found answer made readable.
base::Result<Node> QueryLink(Core& core, const base::Context& ctx, std::string code, const base::Error& notFound,
                             std::string_view in) {
  auto res = core.sendIQ(ctx, infoQuery{.Namespace = "w:qr",
                                        .Type = "get",
                                        .Content = NodeList{Node{"qr", {{"code", std::move(code)}}, {}}}});
  if (!res) {
    // Only the not-found answer is wrapped: the caller's readable error comes out while the IQ
    // error beneath can still be matched. Other failures pass through unchanged.
    if (IsIQError(res.error(), ErrIQNotFound)) return base::Fail(MakeWrappedIQError(notFound, res.error()));
    return base::Fail(res.error());
  }
  auto [qr, found] = res->GetOptionalChildByTag({"qr"});
  if (!found) return base::Fail(MakeElementMissingError("qr", std::string(in)));
  return qr;
}

}  // namespace

// Accepts a full link or a bare code. The first matching prefix is removed together with a query
// string after the code, so a link ending in /qr/ABC?x=1 gives ABC. Text without a known prefix is
// returned whole, so a bare ABC?x=1 stays as it is.
std::string stripURLPrefix(std::string_view link, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (!link.starts_with(prefix)) continue;
    std::string_view rest = link.substr(prefix.size());
    // The test q > 0 keeps the cut from leaving nothing: a remainder of ?x has its mark at 0 and
    // stays ?x, while ABC?x=1 is cut at 3.
    if (auto q = rest.find('?'); q != std::string_view::npos && q > 0) rest = rest.substr(0, q);
    return std::string(rest);
  }
  return std::string(link);
}

base::Result<types::BusinessProfile> Users::GetBusinessProfile(const base::Context& ctx, const types::JID& jid) {
  auto res = core_.sendIQ(
      ctx, infoQuery{.Namespace = "w:biz",
                     .Type = "get",
                     .To = types::ServerJID,
                     .Content = NodeList{Node{"business_profile", {{"v", std::string("244")}},
                                              NodeList{Node{"profile", {{"jid", jid}}, {}}}}}});
  if (!res) return base::Fail(res.error());
  auto [node, found] = res->GetOptionalChildByTag({"business_profile"});
  if (!found) return base::Fail(MakeElementMissingError("business_profile", "response to business profile query"));
  return parseBusinessProfile(node);
}

// Only the profile element and its jid are required, and lacking either fails with the same text.
// The other parts are optional and leave their fields empty when absent.
base::Result<types::BusinessProfile> parseBusinessProfile(const Node& node) {
  auto [profile, found] = node.GetOptionalChildByTag({"profile"});
  if (!found) return base::Fail(base::Error::New("missing jid in business profile"));
  auto jid = profile.AttrGetter().OptionalJID("jid");
  if (!jid) return base::Fail(base::Error::New("missing jid in business profile"));
  types::BusinessProfile out;
  out.JID = *jid;
  if (auto [address, ok] = profile.GetOptionalChildByTag({"address"}); ok) out.Address = BytesText(address);
  if (auto [email, ok] = profile.GetOptionalChildByTag({"email"}); ok) out.Email = BytesText(email);
  if (auto [hours, ok] = profile.GetOptionalChildByTag({"business_hours"}); ok) {
    out.BusinessHoursTimeZone = hours.AttrGetter().OptionalString("timezone");
    for (const auto& config : hours.GetChildren()) {
      if (config.Tag != "business_hours_config") continue;
      auto ag = config.AttrGetter();
      // A config without times is kept with empty strings, as for a day whose mode is open_24h.
      out.BusinessHours.push_back({ag.OptionalString("day_of_week"), ag.OptionalString("mode"),
                                   ag.OptionalString("open_time"), ag.OptionalString("close_time")});
    }
  }
  if (auto [categories, ok] = profile.GetOptionalChildByTag({"categories"}); ok) {
    for (const auto& category : categories.GetChildren()) {
      if (category.Tag != "category") continue;
      out.Categories.push_back({category.AttrGetter().OptionalString("id"), BytesText(category)});
    }
  }
  if (auto [options, ok] = profile.GetOptionalChildByTag({"profile_options"}); ok) {
    // The option's tag is the key, and a repeated tag overwrites the earlier value: commerce with
    // 1 and then 2 leaves 2.
    for (const auto& option : options.GetChildren()) out.ProfileOptions.insert_or_assign(option.Tag, BytesText(option));
  }
  return out;
}

base::Result<types::BusinessMessageLinkTarget> Users::ResolveBusinessMessageLink(const base::Context& ctx,
                                                                                 std::string_view code) {
  auto qr = QueryLink(core_, ctx, stripURLPrefix(code, LinkPrefixes("/message/")), ErrBusinessMessageLinkNotFound,
                      "response to business message link query");
  if (!qr) return base::Fail(qr.error());
  types::BusinessMessageLinkTarget target;
  // This getter collects the problems of the required attributes, so jid and notify are checked
  // together at the end, after the optional parts have been filled in.
  auto ag = qr->AttrGetter();
  target.JID = ag.JID("jid");
  target.PushName = ag.String("notify");
  if (auto [message, ok] = qr->GetOptionalChildByTag({"message"}); ok) target.Message = BytesText(message);
  if (auto [business, ok] = qr->GetOptionalChildByTag({"business"}); ok) {
    auto bag = business.AttrGetter();
    target.IsSigned = bag.OptionalBool("is_signed");
    target.VerifiedName = bag.OptionalString("verified_name");
    target.VerifiedLevel = bag.OptionalString("verified_level");
  }
  // The partly filled target travels in the error as its payload, so a caller can still use what
  // was read.
  if (auto err = ag.Error()) return base::Fail(base::Error::With(target, err->Text(), *err));
  return target;
}

base::Result<types::ContactQRLinkTarget> Users::ResolveContactQRLink(const base::Context& ctx, std::string_view code) {
  auto qr = QueryLink(core_, ctx, stripURLPrefix(code, LinkPrefixes("/qr/")), ErrContactQRLinkNotFound,
                      "response to contact link query");
  if (!qr) return base::Fail(qr.error());
  types::ContactQRLinkTarget target;
  auto ag = qr->AttrGetter();
  target.JID = ag.JID("jid");
  // A missing notify is accepted here, whereas the message link above requires it; jid and type
  // are the required ones.
  target.PushName = ag.OptionalString("notify");
  target.Type = ag.String("type");
  if (auto err = ag.Error()) return base::Fail(base::Error::With(target, err->Text(), *err));
  return target;
}

// Both cases are sent as a set request, and revoke only switches the action. The result is the
// code attribute as received, without a link prefix.
base::Result<std::string> Users::GetContactQRLink(const base::Context& ctx, bool revoke) {
  auto res = core_.sendIQ(
      ctx, infoQuery{.Namespace = "w:qr",
                     .Type = "set",
                     .Content = NodeList{Node{"qr",
                                              {{"type", std::string("contact")},
                                               {"action", std::string(revoke ? "revoke" : "get")}},
                                              {}}}});
  if (!res) return base::Fail(res.error());
  auto [qr, found] = res->GetOptionalChildByTag({"qr"});
  if (!found) return base::Fail(MakeElementMissingError("qr", "response to own contact link fetch"));
  auto ag = qr.AttrGetter();
  std::string code = ag.String("code");
  if (auto err = ag.Error()) return base::Fail(*err);
  return code;
}

namespace {
// Gives the query its variables object with the status under the key input; Fields ties that key
// to the member for the JSON encoder.
struct SetStatusVariables {
  types::SetStatusInput input;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Input", .key = "input", .member = &SetStatusVariables::input}};
  }
};
}  // namespace

base::Status Users::SetStatusMessage(const base::Context& ctx, const types::SetStatusInput& status) {
  // Only success or failure is passed on; the data in the answer is dropped.
  auto res = mex_.Send(ctx, "9152604461510864", SetStatusVariables{status});
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

}  // namespace pellix::usync
