// Account and profile lookups: request shapes, answers, LID pairs and business names in the real SQL store.
#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// A verified-name certificate whose details name "Acme", written out field by field:
// details (1, bytes) = { verifiedName (4, string) = "Acme" }.
const Bytes kAcmeCertificate = {0x0a, 0x06, 0x22, 0x04, 'A', 'c', 'm', 'e'};

// Builds the element that carries a certificate, with a fixed level and version that the tests can
// look for in the parsed name.
Node Business(Bytes certificate) {
  return Node{"business", {},
              NodeList{Node{"verified_name", {{"verified_level", std::string("high")}, {"v", std::string("2")}},
                            std::move(certificate)}}};
}

Node User(binary::AttrMap attrs, NodeList facets) { return Node{"user", std::move(attrs), std::move(facets)}; }

// Adds the two outer levels, "usync" and "list", that the query unwraps before it hands users to
// its caller.
NodeList Usync(NodeList users) {
  return NodeList{Node{"usync", {}, NodeList{Node{"list", {}, std::move(users)}}}};
}

// Scripts five answers that differ in their addresses and contents: both addresses, a phone number
// alone, no address, a wrong tag, and a certificate that can't be decoded.
TEST_F(UsersTest, IsOnWhatsAppReadsEveryAnswerAndStoresLIDPairs) {
  Answer("usync", [](const Node&) {
    return Usync({
        User({{"jid", LID("100")}, {"pn_jid", PN("15551")}},
             {Node{"contact", {{"type", std::string("in")}}, ToBytes("+15551@c.us")}, Business(kAcmeCertificate)}),
        User({{"pn_jid", PN("15552")}}, {Node{"contact", {{"type", std::string("out")}}, ToBytes("15552@c.usx")}}),
        User({}, {Node{"contact", {{"type", std::string("in")}}, ToBytes("nobody")}}),
        Node{"other", {{"jid", PN("15553")}}, {}},
        User({{"jid", PN("15554")}}, {Business(Bytes{0xff})}),
    });
  });
  auto [got, err] = C().IsOnWhatsApp(ctx_, {"+15551", "15552"});
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  auto sent = Sent("usync");
  ASSERT_EQ(sent.size(), 1u);
  // The numbers travel as typed, one with its plus sign and one without, inside "contact" elements
  // on users that have no "jid".
  EXPECT_EQ(Shape(sent[0]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"usync\"><usync context=\"interactive\" index=\"0\" "
            "last=\"true\" mode=\"query\"><query><contact addressing_mode=\"lid\"/><business><verified_name/>"
            "</business><disappearing_mode/><username/></query><list><user><contact>+15551@c.us</contact></user>"
            "<user><contact>15552@c.us</contact></user></list></usync></iq>");

  // Five answers minus the one without an address and the one with the wrong tag leave three.
  ASSERT_EQ(got.size(), 3u);
  const auto& a = got[0];
  EXPECT_EQ(a.JID, LID("100"));
  EXPECT_EQ(a.PhoneNumber, PN("15551"));
  EXPECT_TRUE(a.IsIn);
  EXPECT_EQ(a.Query, "+15551");
  ASSERT_TRUE(a.VerifiedName);
  EXPECT_EQ(a.VerifiedName->Details->verifiedname(), "Acme");
  EXPECT_EQ(a.VerifiedName->VerifiedLevel, "high");
  // The attribute's text "2" has become a number.
  EXPECT_EQ(a.VerifiedName->Version, 2);
  const auto& b = got[1];
  // With "pn_jid" alone, the phone number fills both address fields.
  EXPECT_EQ(b.JID, PN("15552"));
  EXPECT_EQ(b.PhoneNumber, PN("15552"));
  EXPECT_FALSE(b.IsIn);
  EXPECT_EQ(b.Query, "15552@c.usx");  // only a trailing server suffix is cut
  EXPECT_FALSE(b.VerifiedName);
  // A certificate that does not decode is logged and left out.
  EXPECT_FALSE(got[2].VerifiedName);
  EXPECT_EQ(lines_->Count("Failed to parse 15554@s.whatsapp.net's verified name details"), 1);

  // Only the LID answer gave a pair.
  auto pn = C().Store->LIDs->GetPNForLID(ctx_, LID("100"));
  ASSERT_TRUE(pn.has_value());
  EXPECT_EQ(*pn, PN("15551"));
  auto none = C().Store->LIDs->GetLIDForPN(ctx_, PN("15552"));
  // The lookup succeeds with an empty address when no mapping exists, so success and emptiness are
  // checked separately.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsEmpty());
}

// The query succeeds and just the storing fails, so the caller must receive both the error and the
// answers.
TEST_F(UsersTest, IsOnWhatsAppKeepsTheAnswersWhenTheirPairsCannotBeStored) {
  Answer("usync", [](const Node&) {
    return Usync({User({{"jid", LID("100")}, {"pn_jid", PN("15551")}},
                       {Node{"contact", {{"type", std::string("in")}}, ToBytes("15551@c.us")}})});
  });
  // Opens a second connection to the store's file, because the failure has to arise inside the
  // real database, not in a replacement for it.
  auto db = base::sqlite::Database::Open(dir_.File("store.db"), base::sqlite::Options{});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The trigger aborts every insert into the mapping table, so writing the pair fails while the
  // rest of the store works.
  ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TRIGGER refuse_lids BEFORE INSERT ON pellix_lid_map "
                                "BEGIN SELECT RAISE(ABORT, 'no room for pairs'); END")
                  .has_value());
  auto [got, err] = C().IsOnWhatsApp(ctx_, {"15551"});
  ASSERT_FALSE(err.has_value());
  // Checks just the added prefix, since the text after it comes from the storage layer.
  EXPECT_TRUE(err.error().Text().starts_with("failed to store LID mappings: ")) << err.error().Text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].JID, LID("100"));
  EXPECT_EQ(got[0].Query, "15551");
  EXPECT_TRUE(got[0].IsIn);
}

// The first user has every facet, the second has empty ones, and the third has no address.
TEST_F(UsersTest, GetUserInfoFillsProfilesNamesAndPairs) {
  Answer("usync", [](const Node&) {
    return Usync({
        User({{"jid", PN("15553")}},
             {Business(kAcmeCertificate), Node{"status", {}, ToBytes("hello")},
              Node{"picture", {{"id", std::string("77")}}, {}},
              Node{"devices", {}, NodeList{Node{"device-list", {},
                                                NodeList{Node{"device", {{"id", std::string("0")}}, {}},
                                                         Node{"device", {{"id", std::string("3")}}, {}}}}}},
              Node{"lid", {{"val", LID("200")}}, {}}}),
        User({{"jid", PN("15554")}}, {Node{"status", {}, NodeList{}}, Node{"lid", {}, {}}}),
        User({}, {}),
    });
  });
  auto got = C().GetUserInfo(ctx_, {PN("15553"), PN("15554", 2)});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto sent = Sent("usync");
  ASSERT_EQ(sent.size(), 1u);
  // The second user was passed with device 2 but is asked about without it.
  EXPECT_EQ(Shape(sent[0]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"usync\"><usync context=\"background\" index=\"0\" "
            "last=\"true\" mode=\"full\"><query><business><verified_name/></business><status/><picture/><devices "
            "version=\"2\"/><lid/></query><list><user jid=\"15553@s.whatsapp.net\"/><user "
            "jid=\"15554@s.whatsapp.net\"/></list></usync></iq>");

  // The answer without an address is left out, as it would have no key in the map.
  ASSERT_EQ(got->size(), 2u);
  const auto& a = got->at(PN("15553"));
  EXPECT_EQ(a.Status, "hello");
  EXPECT_EQ(a.PictureID, "77");
  ASSERT_EQ(a.Devices.size(), 2u);
  // The entry is the user's address with the device id 3 filled in.
  EXPECT_EQ(a.Devices[1], PN("15553", 3));
  EXPECT_EQ(a.LID, LID("200"));
  ASSERT_TRUE(a.VerifiedName);
  const auto& b = got->at(PN("15554"));
  // This status holds a node list where text would be bytes, so it reads as empty without an
  // error.
  EXPECT_EQ(b.Status, "");
  // The "lid" element is present but lacks its value, which gives an empty address and no pair.
  EXPECT_TRUE(b.LID.IsEmpty());
  EXPECT_TRUE(b.Devices.empty());

  // The pair and the business name (under both addresses) are stored; the device lists are not cached.
  auto lid = C().Store->LIDs->GetLIDForPN(ctx_, PN("15553"));
  ASSERT_TRUE(lid.has_value());
  EXPECT_EQ(*lid, LID("200"));
  // The LID's contact gets the name although the pair is stored later, because the LID is handed
  // directly to the name update.
  for (const auto& jid : {PN("15553"), LID("200")}) {
    auto contact = C().Store->Contacts->GetContact(ctx_, jid);
    ASSERT_TRUE(contact.has_value());
    EXPECT_EQ(contact->BusinessName, "Acme") << jid.String();
  }
  // Two contacts were written, but the change is reported once, for the user's own address.
  EXPECT_EQ(events_->Count("events.BusinessName"), 1);
  EXPECT_FALSE(U().devices().Get(PN("15553")).has_value());

  // Asked again, the unchanged name gives no second event.
  ASSERT_TRUE(C().GetUserInfo(ctx_, {PN("15553")}).has_value());
  EXPECT_EQ(events_->Count("events.BusinessName"), 1);
}

TEST_F(UsersTest, PrivacyTokensAndBotPersonas) {
  // A privacy-token source that has a token for one user and fails for another.
  Internals internals(C());
  // Builds a separate Users object in order to supply its own token source. Besides the token and
  // the failure, it gives other users empty bytes, which stands for having no token.
  usync::Users users(internals.core(), [](const base::Context&, const types::JID& jid) -> base::Result<Bytes> {
    if (jid.User == "1") return Bytes{0x01, 0x02};
    if (jid.User == "2") return base::Fail(base::Error::New("store down"));
    return Bytes{};
  });
  // An empty list is a valid answer; this test is about the request alone.
  Answer("usync", [](const Node&) { return Usync({}); });
  // A bot under a phone number address, with the same user part as the "bot" server address listed
  // in the extras below.
  const types::JID bot{"13135550002", 0, 0, 0, std::string(types::DefaultUserServer)};
  auto got = users.usync(ctx_, {PN("1"), PN("2"), PN("3"), bot, types::NewJID("4", types::LegacyUserServer)}, "full",
                         "background", {},
                         {UsyncQueryExtras{.BotListInfo = {{bot, "first"}, {PN("13135550009"), "other"},
                                                           {types::JID{"13135550002", 0, 0, 0, "bot"}, "last"}},
                                           .IncludePrivacyToken = true}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto sent = Sent("usync");
  ASSERT_EQ(sent.size(), 1u);
  // User 1 carries its token as hex, while 2 and 3 go without one. The bot matches two persona
  // entries by its user part, and the later, "last", wins; "other" belongs to a bot that wasn't
  // asked about and is dropped. User 4 goes out as a contact.
  EXPECT_EQ(sent[0].GetChildByTag({"usync", "list"}).String(),
            "<list><user jid=\"1@s.whatsapp.net\"><tctoken>0102</tctoken></user><user jid=\"2@s.whatsapp.net\"/>"
            "<user jid=\"3@s.whatsapp.net\"/><user jid=\"13135550002@s.whatsapp.net\"><bot><profile "
            "persona_id=\"last\"/></bot></user><user><contact>4@c.us</contact></user></list>");
  // The failed token is logged once and the user is still asked about, just without a token.
  EXPECT_EQ(lines_->Count("Failed to get privacy token for usync status query to 2@s.whatsapp.net: store down"), 1);
}

// Separates the three outcomes of parsing: success with null, success with a name, and an error.
TEST(VerifiedNames, ContentKinds) {
  // An element without content isn't an error: it means there is no name.
  auto none = usync::parseVerifiedNameContent(Node{"verified_name", {}, {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  // The certificate inside is valid, but the outer tag isn't "business", so the parser doesn't
  // look at it.
  auto notBusiness = usync::parseVerifiedName(Node{"other", {}, NodeList{Node{"verified_name", {}, kAcmeCertificate}}});
  ASSERT_TRUE(notBusiness.has_value());
  EXPECT_EQ(*notBusiness, nullptr);
  // Bytes that can't be decoded give an error, which sets a broken certificate apart from the two
  // null results above.
  auto bad = usync::parseVerifiedNameContent(Node{"verified_name", {}, Bytes{0x0a, 0x09}});
  EXPECT_FALSE(bad.has_value());
  auto good = usync::parseVerifiedNameContent(
      Node{"verified_name", {{"privacy_mode_ts", std::string("1700000000")}, {"host_storage", std::string("x")}},
           kAcmeCertificate});
  ASSERT_TRUE(good.has_value());
  ASSERT_NE(*good, nullptr);
  // The attribute is text holding Unix seconds and is read into a time value.
  EXPECT_EQ((*good)->PrivacyModeTS.Unix(), 1700000000);
  // The text "x" isn't one of the known values; it leaves the field at 0 and doesn't fail the
  // parse.
  EXPECT_EQ((*good)->HostStorage, 0);
  EXPECT_EQ((*good)->Details->verifiedname(), "Acme");
}

}  // namespace
}  // namespace pellix::testing
