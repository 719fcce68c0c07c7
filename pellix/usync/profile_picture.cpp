// Where the profile picture of a user, group or community can be downloaded.
#include "base/base64.h"
#include "pellix/errors.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

// An empty optional means that the picture is unchanged, not that there is none; a missing picture
// is the error ErrProfilePictureNotSet. Callers have to check the error first and the optional
// second.
base::Result<std::optional<types::ProfilePictureInfo>> Users::GetProfilePictureInfo(
    const base::Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& given) {
  const GetProfilePictureParams params = given.value_or(GetProfilePictureParams{});
  Node picture{"picture", {{"query", std::string("url")}, {"type", std::string(params.Preview ? "preview" : "image")}},
               {}};
  if (!params.ExistingID.empty()) picture.Attrs.emplace("id", params.ExistingID);
  if (!params.InviteCode.empty()) picture.Attrs.emplace("invite", params.InviteCode);
  infoQuery query{.Type = "get"};
  // A community is asked through its own address, with the picture wrapped in "pictures". The
  // common group, the persona and the privacy token are left out on this path.
  if (params.IsCommunity) {
    picture.Attrs.emplace("parent_group_jid", jid);
    query.Namespace = "w:g2";
    query.To = jid;
    query.Content = NodeList{Node{"pictures", {}, NodeList{std::move(picture)}}};
  } else {
    if (!params.CommonGID.IsEmpty()) picture.Attrs.emplace("common_gid", params.CommonGID);
    if (!params.PersonaID.empty()) picture.Attrs.emplace("persona_id", params.PersonaID);
    Bytes token;
    if (ensureTCToken_) {
      // A failed token lookup is ignored and the query goes out without a token, unlike
      // SubscribePresence, which returns the error.
      if (auto got = ensureTCToken_(ctx, jid)) token = std::move(*got);
    }
    picture.Content = token.empty() ? NodeList{} : NodeList{Node{"tctoken", {}, std::move(token)}};
    query.Namespace = "w:profile:picture";
    query.To = types::ServerJID;
    // The query is addressed to the server, so the user or group it concerns is named in the
    // target.
    query.Target = jid;
    query.Content = NodeList{std::move(picture)};
  }
  auto res = core_.sendIQ(ctx, std::move(query));
  if (!res) {
    // These two codes become errors of their own, with the service's error wrapped inside, so
    // callers can test for either one.
    if (IsIQError(res.error(), ErrIQNotAuthorized))
      return base::Fail(MakeWrappedIQError(ErrProfilePictureUnauthorized, res.error()));
    if (IsIQError(res.error(), ErrIQNotFound))
      return base::Fail(MakeWrappedIQError(ErrProfilePictureNotSet, res.error()));
    return base::Fail(res.error());
  }
  const Node* answer = &*res;
  if (params.IsCommunity) {
    auto [pictures, found] = answer->GetOptionalChildByTag({"pictures"});
    if (!found) return base::Fail(MakeElementMissingError("pictures", "response to profile picture query"));
    answer = &pictures;
  }
  auto [pic, found] = answer->GetOptionalChildByTag({"picture"});
  if (!found) {
    // A caller that named the picture it already has takes a missing element as "unchanged".
    // Without such an id the same answer is an error.
    if (!params.ExistingID.empty()) return std::nullopt;
    return base::Fail(MakeElementMissingError("picture", "response to profile picture query"));
  }
  auto ag = pic.AttrGetter();
  auto status = ag.OptionalInt("status");
  // The status is checked before the attributes are read because an answer with 304 or 204 may
  // carry nothing else, and the required reads below would then fail.
  if (status == 304) return std::nullopt;
  if (status == 204) return base::Fail(ErrProfilePictureNotSet);
  types::ProfilePictureInfo info;
  info.ID = ag.String("id");
  info.URL = ag.String("url");
  info.Type = ag.String("type");
  info.DirectPath = ag.String("direct_path");
  if (auto hash = ag.OptionalString("hash"); !hash.empty()) {
    // The hash is optional in both senses: a missing or undecodable one leaves the field empty and
    // the call still succeeds.
    if (auto decoded = base::Base64Decode(hash)) info.Hash = std::move(*decoded);
  }
  // The optional status was read through the same reader, so only the required attributes can have failed.
  if (auto err = ag.Error()) return base::Fail(base::Error::With(info, err->Text(), *err));
  return info;
}

}  // namespace pellix::usync
