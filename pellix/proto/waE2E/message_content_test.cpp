// Wire behaviour of the message-content records: exact bytes both ways, presence and defaults, unknown fields,
// oneofs, packed lists and required fields.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/proto/golden_test_util.h"
#include "pellix/proto/proto_util.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::proto {
namespace {

namespace e2e = WAWebProtobufsE2E;
using testing::ExpectGolden;
using testing::ExpectRoundTrip;
using testing::Hex;
using testing::Unhex;

// Encoding that must succeed, as hex.
std::string EncodedHex(const google::protobuf::Message& m) {
  // EXPECT is used because ASSERT needs a function returning void. On failure the result is an
  // empty string, so the error value is never dereferenced and a caller's comparison with real
  // bytes fails as well.
  auto bytes = Encode(m);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes ? Hex(*bytes) : "";
}

// A failed ASSERT leaves only this helper, not the calling test, which then continues with
// whatever the message holds.
void MustDecode(std::string_view hex, google::protobuf::Message& m) {
  auto status = Decode(Unhex(hex), m);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

// --- exact bytes ------------------------------------------------------------------------------------------------

struct GoldenCase {
  // Shown in the failure trace, so it should identify the case by itself.
  const char* name;
  // Held by value, so each case keeps its own copy after the local message it was built from is
  // gone.
  e2e::Message message;
  const char* hex;
};

// Builds one message per wire feature. Each expected string can be read as key, length, body,
// where a key is the field number times 8 plus the wire type.
std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> cases;
  {
    e2e::Message m;
    m.set_conversation("hi");
    // 0a is field 1 with wire type 2, 02 the length, and 68 69 the letters "hi".
    cases.push_back({"plain text", m, "0a 02 68 69"});
  }
  {
    // A reply: the context holds the quoted id and nothing else; contextInfo is field 17 (two-byte tag).
    e2e::Message m;
    // The outer length 0c is 12: four bytes for the text, three for the context's key and length,
    // and five for the quoted id.
    auto* text = m.mutable_extendedtextmessage();
    text->set_text("hi");
    text->mutable_contextinfo()->set_stanzaid("ABC");
    cases.push_back({"reply", m, "32 0c 0a 02 68 69 8a 01 05 0a 03 41 42 43"});
  }
  {
    // A text status always writes font, even SYSTEM (0); backgroundArgb is fixed32, little-endian.
    e2e::Message m;
    // Ten bytes in all: three for the text, five for the colour (key 45 is field 8, fixed32), two
    // for the font (key 48 is field 9).
    auto* text = m.mutable_extendedtextmessage();
    text->set_text("s");
    text->set_backgroundargb(0xFF112233u);
    text->set_font(e2e::ExtendedTextMessage::SYSTEM);
    cases.push_back({"text status", m, "32 0a 0a 01 73 45 33 22 11 ff 48 00"});
  }
  {
    // A revoke writes type even though it is the zero value.
    e2e::Message m;
    // 62 is field 12, 02 its length, and 10 00 is field 2 holding an explicit zero.
    m.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::REVOKE);
    cases.push_back({"revoke type present", m, "62 02 10 00"});
  }
  {
    e2e::Message m;
    // The mutable call alone makes the field present, so a key and a zero length are written. The
    // key is 69 * 8 + 2 = 554, or aa 04.
    m.mutable_calllogmesssage();
    cases.push_back({"call log field 69", m, "aa 04 00"});
  }
  {
    // Known fields go out in ascending number whatever the declaration order (audioMessage 26 is declared first).
    e2e::Message m;
    // The key d2 01 appears twice: once for stickerMessage in the outer message and once for
    // audioMessage inside the sticker, both being field 26 of their own type.
    auto* sticker = m.mutable_stickermessage();
    sticker->mutable_audiomessage()->set_ptt(true);
    sticker->set_url("u");
    cases.push_back({"sticker with audio", m, "d2 01 08 0a 01 75 d2 01 02 30 01"});
  }
  {
    e2e::Message m;
    // The three indexes share one key and length, 1a 04. 300 needs two bytes, ac 02, because a
    // varint carries seven bits per byte: 44 + 2 * 128.
    auto* info = m.mutable_messagecontextinfo()->mutable_devicelistmetadata();
    info->add_senderkeyindexes(1);
    info->add_senderkeyindexes(2);
    info->add_senderkeyindexes(300);
    cases.push_back({"packed sender key indexes", m, "9a 02 08 0a 06 1a 04 01 02 ac 02"});
  }
  {
    e2e::Message m;
    // Repeated messages are never packed: each contact has its own 12 03 header, and three of five
    // bytes each give the outer length 0f.
    auto* array = m.mutable_contactsarraymessage();
    for (const char* name : {"a", "b", "c"}) array->add_contacts()->set_displayname(name);
    cases.push_back({"three contacts", m, "6a 0f 12 03 0a 01 61 12 03 0a 01 62 12 03 0a 01 63"});
  }
  return cases;
}

TEST(E2EWireBytes, EncodesAndDecodesEveryCase) {
  for (const auto& c : GoldenCases()) {
    // Adds the case name to failures reported inside the shared helper.
    SCOPED_TRACE(c.name);
    ExpectGolden(c.message, c.hex);
  }
}

TEST(E2EWireBytes, SmallRecords) {
  e2e::MessageSecretMessage secret;
  // As a 32-bit two's complement number, -2 is FFFFFFFE, sent lowest byte first; 0d is field 1
  // with wire type 5.
  secret.set_version(-2);
  ExpectGolden(secret, "0d fe ff ff ff");  // sfixed32: four bytes, little-endian, signed

  e2e::ContextInfo::AdReplyInfo ad;
  // Field 15 is the last whose key fits one byte; 16 gives 16 * 8 + 2 = 130, which becomes 82 01.
  ad.set_advertisername("n");
  ad.set_jpegthumbnail("j");
  ad.set_caption("c");
  ExpectGolden(ad, "0a 01 6e 82 01 01 6a 8a 01 01 63");  // 16 and 17 take two-byte tags

  e2e::RequestPaymentMessage request;
  request.mutable_notemessage()->set_conversation("x");
  request.set_amount1000(5);
  ExpectGolden(request, "10 05 22 03 0a 01 78");  // noteMessage (4) is declared first, written after 2
}

// --- packed lists ----------------------------------------------------------------------------------------------

TEST(E2EPackedLists, PackedAndUnpackedFormsDecodeAlike) {
  // Both strings encode the same list, 1, 2, 300: one under a single length-delimited key, the
  // other with a varint key before each element.
  struct Case {
    const char* name;
    const char* packed;
    const char* unpacked;
  };
  // DeviceListMetadata.senderKeyIndexes (3), ContextInfo.experienceIDs (82), AppStateSyncKeyFingerprint.deviceIndexes (3).
  e2e::DeviceListMetadata list;
  e2e::ContextInfo context;
  e2e::AppStateSyncKeyFingerprint fingerprint;
  const Case cases[] = {
      {"senderKeyIndexes", "1a 04 01 02 ac 02", "18 01 18 02 18 ac 02"},
      {"experienceIDs", "92 05 04 01 02 ac 02", "90 05 01 90 05 02 90 05 ac 02"},
      {"deviceIndexes", "1a 04 01 02 ac 02", "18 01 18 02 18 ac 02"},
  };
  // Runs parallel to the cases above by index, so a new case needs its record at the same position
  // and a larger loop bound.
  google::protobuf::Message* records[] = {&list, &context, &fingerprint};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    auto* record = records[i];
    // Starts from the unpacked form, so the packed output below shows that the writer's form does
    // not depend on the one read.
    MustDecode(cases[i].unpacked, *record);
    // Passing the expected text through Unhex and Hex gives it the same formatting as the actual
    // value, whatever the spacing of the literal.
    EXPECT_EQ(EncodedHex(*record), Hex(Unhex(cases[i].packed)));
    ExpectRoundTrip(*record, cases[i].packed);
  }
  // Reads the values themselves, not just the bytes: the record still holds the list from the last
  // pass of the loop.
  EXPECT_EQ(std::vector<uint32_t>(fingerprint.deviceindexes().begin(), fingerprint.deviceindexes().end()),
            (std::vector<uint32_t>{1, 2, 300}));

  // Any other repeated scalar is written one key per element.
  e2e::ImageMessage image;
  image.add_scanlengths(1);
  image.add_scanlengths(2);
  // b0 01 is field 22 as a varint and is repeated before each value.
  ExpectGolden(image, "b0 01 01 b0 01 02");
}

// --- presence and defaults -------------------------------------------------------------------------------------

TEST(E2EDefaults, AbsentChainsReadAsDefaults) {
  // Being const, the message offers no mutable accessors, so these chains can only read default
  // instances and create nothing.
  const e2e::Message empty;
  EXPECT_FALSE(empty.has_messagecontextinfo());
  EXPECT_EQ(empty.messagecontextinfo().messageaddonexpirytype(), e2e::MessageContextInfo::STATIC);
  EXPECT_EQ(empty.messagecontextinfo().messagesecret(), "");
  EXPECT_EQ(empty.messagecontextinfo().devicelistmetadata().senderaccounttype(), 0);
  EXPECT_EQ(empty.extendedtextmessage().contextinfo().quotedmessage().conversation(), "");
  EXPECT_EQ(empty.extendedtextmessage().contextinfo().forwardednewslettermessageinfo().contenttype(),
            e2e::ContextInfo::ForwardedNewsletterMessageInfo::UPDATE);

  // Absent is distinct from a zero value.
  e2e::LocationMessage location;
  // Storing zero counts as setting the field, so presence must be asked with the has accessor and
  // not inferred from the value.
  location.set_degreeslatitude(0);
  EXPECT_TRUE(location.has_degreeslatitude());
  EXPECT_FALSE(location.has_name());
  EXPECT_EQ(location.name(), "");
}

TEST(E2EDefaults, EnumsWithoutZeroReadAsTheirFirstValue) {
  // An enum field without a declared default reads as the first declared value. A zero would not
  // name any value of these enums.
  EXPECT_EQ(e2e::OrderMessage().status(), e2e::OrderMessage::INQUIRY);
  EXPECT_EQ(e2e::OrderMessage().surface(), e2e::OrderMessage::CATALOG);
  EXPECT_EQ(e2e::StatusQuotedMessage().type(), e2e::StatusQuotedMessage::QUESTION_ANSWER);
  EXPECT_EQ(e2e::InteractiveAnnotation().statuslinktype(), e2e::InteractiveAnnotation::RASTERIZED_LINK_PREVIEW);
  using Component = e2e::HighlyStructuredMessage::HSMLocalizableParameter::HSMDateTime::HSMDateTimeComponent;
  EXPECT_EQ(Component().dayofweek(), Component::MONDAY);
  EXPECT_EQ(Component().calendar(), Component::GREGORIAN);
  EXPECT_EQ(e2e::HydratedTemplateButton::HydratedURLButton().webviewpresentation(),
            e2e::HydratedTemplateButton::HydratedURLButton::FULL);
  EXPECT_EQ(e2e::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::HistorySyncChunkRetryResponse()
                .responsecode(),
            e2e::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::GENERATION_ERROR);
  EXPECT_EQ(e2e::PeerDataOperationRequestMessage::GalaxyFlowAction().type(),
            e2e::PeerDataOperationRequestMessage::GalaxyFlowAction::NOTIFY_LAUNCH);
  // For contrast, an enum whose first value is zero.
  EXPECT_EQ(e2e::ProtocolMessage().type(), e2e::ProtocolMessage::REVOKE);

  // Exactly twelve enums of the file start at a value other than 0, and each starts at 1.
  const std::set<std::string> expected = {
      "WAWebProtobufsE2E.OrderMessage.OrderSurface",
      "WAWebProtobufsE2E.OrderMessage.OrderStatus",
      "WAWebProtobufsE2E.StatusQuotedMessage.StatusQuotedMessageType",
      "WAWebProtobufsE2E.HighlyStructuredMessage.HSMLocalizableParameter.HSMDateTime.HSMDateTimeComponent.CalendarType",
      "WAWebProtobufsE2E.HighlyStructuredMessage.HSMLocalizableParameter.HSMDateTime.HSMDateTimeComponent."
      "DayOfWeekType",
      "WAWebProtobufsE2E.PeerDataOperationRequestResponseMessage.PeerDataOperationResult."
      "HistorySyncChunkRetryResponseCode",
      "WAWebProtobufsE2E.PeerDataOperationRequestMessage.GalaxyFlowAction.GalaxyFlowActionType",
      "WAWebProtobufsE2E.ContextInfo.DataSharingContext.DataSharingFlags",
      "WAWebProtobufsE2E.ContextInfo.ForwardedNewsletterMessageInfo.ContentType",
      "WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType",
      "WAWebProtobufsE2E.InteractiveAnnotation.StatusLinkType",
      "WAWebProtobufsE2E.HydratedTemplateButton.HydratedURLButton.WebviewPresentationType",
  };
  std::set<std::string> found;
  // The generated descriptors describe the whole schema file, so enums are found there and not
  // from a hand-kept list.
  const auto* file = e2e::Message::descriptor()->file();
  // value(0) is the first value by declaration, which is the one an unset field reads as; it need
  // not be the smallest number.
  auto visit = [&](const google::protobuf::EnumDescriptor* e) {
    if (e->value(0)->number() != 0) {
      found.insert(e->full_name());
      EXPECT_EQ(e->value(0)->number(), 1) << e->full_name();
    }
  };
  // Worklist for the nested messages. A descriptor lists just its direct children, so each visited
  // type pushes its own nested types until none remain.
  std::vector<const google::protobuf::Descriptor*> stack;
  for (int i = 0; i < file->enum_type_count(); ++i) visit(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) stack.push_back(file->message_type(i));
  while (!stack.empty()) {
    const auto* d = stack.back();
    // Popped before the children are pushed, or the pop would remove a child. Visiting order does
    // not matter, as the names end up in a sorted set.
    stack.pop_back();
    for (int i = 0; i < d->enum_type_count(); ++i) visit(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
    for (int i = 0; i < d->field_count(); ++i) {
      // JSON names are the schema names exactly, capitals and misspellings included.
      EXPECT_EQ(d->field(i)->json_name(), d->field(i)->name()) << d->full_name();
    }
  }
  // Set equality fails in both directions: when a listed enum starts at zero and when an unlisted
  // one does not.
  EXPECT_EQ(found, expected);
}

// --- unknown fields and undeclared enum values -----------------------------------------------------------------

TEST(E2EUnknownFields, UndeclaredFieldSurvivesAfterKnownFields) {
  e2e::Message m;
  MustDecode("8a 01 03 61 62 63 0a 02 68 69", m);  // field 17 (undeclared), then field 1
  EXPECT_EQ(m.conversation(), "hi");
  // The unknown field came first on the wire but is written last, so decoding and encoding again
  // can reorder bytes even though nothing is lost.
  EXPECT_EQ(EncodedHex(m), Hex(Unhex("0a 02 68 69 8a 01 03 61 62 63")));
}

TEST(E2EUnknownFields, UndeclaredEnumValueRoundTrips) {
  e2e::MessageAssociation association;
  MustDecode("08 15 18 02", association);  // associationType 21 (undeclared), messageIndex 2
  // The undeclared number is not stored in the typed field, so the getter falls back to the
  // default. Code that must see the real number uses RawEnum, as below.
  EXPECT_EQ(association.associationtype(), e2e::MessageAssociation::UNKNOWN);
  EXPECT_EQ(RawEnum(association, 1), 21);
  EXPECT_EQ(association.messageindex(), 2);
  // The value went to the unknown fields, so field 1 is now written after field 3.
  EXPECT_EQ(EncodedHex(association), Hex(Unhex("18 02 08 15")));

  // Clear drops unknown fields too, so the encoding below holds just the newly set number.
  association.Clear();
  SetRawEnum(association, 1, 21);
  EXPECT_EQ(EncodedHex(association), Hex(Unhex("08 15")));
  // 0x14 is 20, a declared value, so the typed getter returns it directly.
  MustDecode("08 14", association);
  EXPECT_EQ(association.associationtype(), e2e::MessageAssociation::POLL_ADD_OPTION);

  // dataSharingFlags is an int32 beside an enum of the same values: any number survives.
  e2e::ContextInfo::DataSharingContext sharing;
  // Key 20 is field 4 as a varint. Being a plain integer, the value stays in its field and needs
  // no detour through unknown fields.
  sharing.set_datasharingflags(3);
  ExpectGolden(sharing, "20 03");
}

TEST(E2EEnumForms, TextAndJson) {
  using Type = e2e::MessageAssociation::AssociationType;
  EXPECT_EQ(EnumText(static_cast<Type>(20)), "POLL_ADD_OPTION");
  // The descriptor form takes any int, and a number without a name yields its digits.
  EXPECT_EQ(EnumText(*e2e::MessageAssociation::AssociationType_descriptor(), 21), "21");

  struct Case {
    const char* json;
    // Empty means that parsing must fail.
    std::optional<int> value;
  };
  // A quoted string must be a declared name, while a bare number is taken as it stands, as 99
  // shows. Other JSON, such as true, is refused.
  const Case cases[] = {
      {R"("MEDIA_ALBUM")", 1}, {"1", 1}, {"99", 99}, {R"("NOT_A_VALUE")", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = EnumFromJson<Type>(c.json);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The error must carry the full enum name, so a reader can tell which type rejected the
      // input.
      EXPECT_NE(parsed.error().Text().find("WAWebProtobufsE2E.MessageAssociation.AssociationType"), std::string::npos)
          << parsed.error().Text();
    }
  }
}

// --- oneofs ----------------------------------------------------------------------------------------------------

TEST(E2EOneofs, SettingAMemberClearsTheOther) {
  e2e::ButtonsMessage buttons;
  buttons.set_text("title");
  // Choosing the image as header discards the title; reading the text afterwards gives the empty
  // default.
  buttons.mutable_imagemessage()->set_mimetype("image/jpeg");
  EXPECT_EQ(buttons.header_case(), e2e::ButtonsMessage::kImageMessage);
  EXPECT_EQ(buttons.text(), "");
  // Field 3 with 12 bytes: key, length and the ten letters of the type. Nothing of "title"
  // remains.
  ExpectGolden(buttons, "1a 0c 12 0a 69 6d 61 67 65 2f 6a 70 65 67");
}

TEST(E2EOneofs, LastMemberOnTheWireWins) {
  e2e::ChatThemeSetting theme;
  // defaultWallpaper (10), then solidColor (11), then settingTimestampMS (1) outside the oneof.
  MustDecode("52 00 5a 00 08 07", theme);
  // Both members arrive, as 52 00 and 5a 00, and the later one replaces the earlier. The field
  // after them lies outside the oneof and does not disturb it.
  EXPECT_EQ(theme.wallpaper_case(), e2e::ChatThemeSetting::kSolidColor);
  EXPECT_FALSE(theme.has_defaultwallpaper());
  EXPECT_EQ(theme.settingtimestampms(), 7);

  // Reuses the filled record: the earlier colour must vanish, which shows that Decode replaces the
  // contents and does not merge into them.
  MustDecode("08 07", theme);
  EXPECT_EQ(theme.wallpaper_case(), e2e::ChatThemeSetting::WALLPAPER_NOT_SET);
  EXPECT_FALSE(theme.has_solidcolor());
}

// --- required fields -------------------------------------------------------------------------------------------

TEST(E2ERequiredFields, IncompleteEndCardFailsBothWays) {
  e2e::Message m;
  // This pointer refers into the message, so the later edits through it change what is encoded
  // next.
  auto* card = m.mutable_extendedtextmessage()->add_endcardtiles();
  card->set_username("u");
  card->set_caption("c");
  card->set_thumbnailimageurl("t");
  auto encoded = Encode(m);
  ASSERT_FALSE(encoded.has_value());
  // The missing field lies two levels below the encoded message, and the error still names it.
  EXPECT_NE(encoded.error().Text().find("profilePictureURL"), std::string::npos) << encoded.error().Text();

  std::string partial;
  // The partial form skips the required-field check, which is the way to obtain bytes that lack
  // the field for the decoding side.
  ASSERT_TRUE(m.SerializePartialToString(&partial));
  e2e::Message parsed;
  EXPECT_FALSE(Decode(partial, parsed).has_value());  // the whole message fails, not just the card

  // All four present, even as empty strings, is complete.
  card->set_profilepictureurl("");
  card->set_caption("");
  // Required means present, not filled: the two empty strings are still written with length zero,
  // so the same message now encodes and decodes.
  auto complete = Encode(m);
  ASSERT_TRUE(complete.has_value()) << complete.error().Text();
  EXPECT_TRUE(Decode(*complete, parsed).has_value());
}

}  // namespace
}  // namespace pellix::proto
