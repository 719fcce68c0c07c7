// Profile pictures: the request of each kind and every outcome of the answer.
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Lets a row of the case table state just the options it changes; the rest keep their defaults.
GetProfilePictureParams Params(const std::function<void(GetProfilePictureParams&)>& set) {
  GetProfilePictureParams p;
  set(p);
  return p;
}

Node Picture(binary::AttrMap attrs) { return Node{"picture", std::move(attrs), {}}; }

struct PictureCase {
  std::string name;
  std::optional<GetProfilePictureParams> params;
  // A nonzero code takes precedence, and the answer content of that row is then not used.
  int errorCode;      // an error answer with this code, when not 0
  NodeList answer;    // otherwise the answer's content
  std::string request;
  std::string outcome;  // "url:<url>", "unchanged" or the error text
};

TEST_F(UsersTest, ProfilePictureOutcomes) {
  const types::JID user = PN("777");
  const std::string plain =
      "<iq target=\"777@s.whatsapp.net\" to=\"s.whatsapp.net\" type=\"get\" xmlns=\"w:profile:picture\"><picture "
      "query=\"url\" type=\"image\"/></iq>";
  // Has all four required attributes and the optional hash. "AQID" is base64 for the bytes 1, 2
  // and 3, which the loop below compares.
  const binary::AttrMap full{{"id", std::string("5")},
                             {"url", std::string("https://mmg.whatsapp.net/p")},
                             {"type", std::string("image")},
                             {"direct_path", std::string("/p")},
                             {"hash", std::string("AQID")}};
  // An empty answer appears in two rows with different outcomes: with the existing id "5" it means
  // unchanged, and without an id it is an error. Status 304 gives "unchanged" even with no id. The
  // last two rows differ in the "pictures" wrapper alone, which a community answer must have.
  const std::vector<PictureCase> cases = {
      {"defaults", std::nullopt, 0, {Picture(full)}, plain, "url:https://mmg.whatsapp.net/p"},
      {"every option",
       Params([](auto& p) {
         p.Preview = true;
         p.ExistingID = "4";
         p.CommonGID = types::JID{"1-2", 0, 0, 0, "g.us"};
         p.InviteCode = "inv";
         p.PersonaID = "p1";
       }),
       0,
       {Picture(full)},
       "<iq target=\"777@s.whatsapp.net\" to=\"s.whatsapp.net\" type=\"get\" xmlns=\"w:profile:picture\"><picture "
       "common_gid=\"1-2@g.us\" id=\"4\" invite=\"inv\" persona_id=\"p1\" query=\"url\" type=\"preview\"/></iq>",
       "url:https://mmg.whatsapp.net/p"},
      {"unchanged without picture",
       Params([](auto& p) { p.ExistingID = "5"; }),
       0,
       {},
       "<iq target=\"777@s.whatsapp.net\" to=\"s.whatsapp.net\" type=\"get\" xmlns=\"w:profile:picture\"><picture "
       "id=\"5\" query=\"url\" type=\"image\"/></iq>",
       "unchanged"},
      {"missing picture", std::nullopt, 0, {}, plain, "missing <picture> element in response to profile picture query"},
      {"status 304", std::nullopt, 0, {Picture({{"status", std::string("304")}})}, plain, "unchanged"},
      {"status 204", std::nullopt, 0, {Picture({{"status", std::string("204")}})}, plain,
       "that user or group does not have a profile picture"},
      {"hidden", std::nullopt, 401, {}, plain, "the user has hidden their profile picture from you"},
      {"not set", std::nullopt, 404, {}, plain, "that user or group does not have a profile picture"},
      {"other error", std::nullopt, 500, {}, plain, "info query returned status 500: boom"},
      {"community",
       Params([](auto& p) { p.IsCommunity = true; }),
       0,
       {Node{"pictures", {}, NodeList{Picture(full)}}},
       "<iq to=\"777@s.whatsapp.net\" type=\"get\" xmlns=\"w:g2\"><pictures><picture "
       "parent_group_jid=\"777@s.whatsapp.net\" query=\"url\" type=\"image\"/></pictures></iq>",
       "url:https://mmg.whatsapp.net/p"},
      {"community without wrapper", Params([](auto& p) { p.IsCommunity = true; }), 0, {Picture(full)},
       "<iq to=\"777@s.whatsapp.net\" type=\"get\" xmlns=\"w:g2\"><pictures><picture "
       "parent_group_jid=\"777@s.whatsapp.net\" query=\"url\" type=\"image\"/></pictures></iq>",
       "missing <pictures> element in response to profile picture query"},
  };
  // Only picture queries count: the client sends requests of its own after login.
  auto pictureQueries = [&] {
    std::vector<Node> out;
    for (auto& n : SentTag("iq")) {
      const auto ns = n.AttrGetter().OptionalString("xmlns");
      // The group namespace can serve other requests too, so there the "pictures" child is
      // required as well.
      if (ns == "w:profile:picture" || (ns == "w:g2" && n.GetOptionalChildByTag({"pictures"}).second)) {
        out.push_back(std::move(n));
      }
    }
    return out;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = pictureQueries().size();
    // Both namespaces get the same answer, so a row need not say which one it uses. A query sent
    // to the wrong one is still answered and then fails the comparison of the request text.
    for (const auto& ns : {"w:profile:picture", "w:g2"}) {
      if (tc.errorCode != 0) {
        AnswerError(ns, tc.errorCode, tc.errorCode == 401 ? "not-authorized"
                                      : tc.errorCode == 404 ? "item-not-found"
                                                            : "boom");
      } else {
        Answer(ns, [answer = tc.answer](const Node&) { return answer; });
      }
    }
    auto got = C().GetProfilePictureInfo(ctx_, user, tc.params);
    auto sent = pictureQueries();
    // Queries of earlier rows stay in the record, so the row compares against the count taken
    // before its call and reads the last entry.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(Shape(sent.back()), tc.request);
    // Folds the three possible results into one string: an error gives its text, an empty optional
    // gives "unchanged", and a picture gives its address.
    std::string outcome = !got ? got.error().Text() : !*got ? "unchanged" : "url:" + (*got)->URL;
    EXPECT_EQ(outcome, tc.outcome);
    // Each row that returns a picture uses the same full attribute set, so the expected values can
    // be fixed here.
    if (got && *got) {
      EXPECT_EQ((*got)->ID, "5");
      EXPECT_EQ((*got)->DirectPath, "/p");
      EXPECT_EQ((*got)->Hash, std::string("\x01\x02\x03"));
    }
    if (tc.errorCode == 401) {
      // The returned error matches both the specific error and the service's original one, so
      // wrapping must keep the two recognizable.
      EXPECT_TRUE(got.error().Is(ErrProfilePictureUnauthorized));
      EXPECT_TRUE(IsIQError(got.error(), ErrIQNotAuthorized));
    }
    if (tc.errorCode == 404) {
      EXPECT_TRUE(got.error().Is(ErrProfilePictureNotSet));
    }
  }
}

TEST_F(UsersTest, ProfilePictureWithMissingAttributesKeepsWhatItRead) {
  Answer("w:profile:picture", [](const Node&) {
    // The "direct_path" attribute is left out. The hash is missing too, but it is optional and so
    // does not appear in the error text.
    return NodeList{Picture({{"id", std::string("5")}, {"url", std::string("u")}, {"type", std::string("image")}})};
  });
  auto got = C().GetProfilePictureInfo(ctx_, PN("1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "[didn't find required attribute 'direct_path']");
  // The error carries the partly filled picture as its payload, so a caller can still use the
  // address although the call failed.
  const auto* partial = got.error().Payload<types::ProfilePictureInfo>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->URL, "u");
}

}  // namespace
}  // namespace pellix::testing
