/*
 * Pins down the wire form of the sync action messages and how they treat absent, unknown and
 * incomplete data. A test either fills a message, serialises it and parses the bytes into a second
 * object, or starts from hand-written bytes made by a small helper. Layout and defaults are
 * checked with the plain protobuf calls. The required-field test goes through
 * pellix::proto::Encode and Decode instead, because their refusal and their error text are part of
 * what it checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "pellix/proto/proto_util.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace {

namespace sa = WAWebProtobufSyncAction;

// The string takes its length from the range, so zero bytes such as the one in 1A 00 are kept; a C
// string literal would end at them.
std::string Bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(SyncActionProto, DataAsSentWritesEmptyPaddingAndReadsBack) {
  sa::SyncActionData d;
  d.set_index(R"(["mute","1@s.whatsapp.net"])");
  d.mutable_value()->set_timestamp(1);
  d.mutable_value()->mutable_muteaction()->set_muted(true);
  // Setting an empty string still marks the field as present, which puts 1A 00 on the wire. An
  // unset padding would write nothing.
  d.set_padding("");
  d.set_version(2);
  const std::string idx = d.index();
  // The index is 27 bytes long, so its length fits the single varint byte cast here; 128 bytes or
  // more would need a second one. The value takes 6 bytes: 08 01 for the timestamp, then 22 02 08
  // 01 for muteAction with muted set.
  std::string want = Bytes({0x0A, static_cast<std::uint8_t>(idx.size())}) + idx +
                     Bytes({0x12, 0x06, 0x08, 0x01, 0x22, 0x02, 0x08, 0x01}) + Bytes({0x1A, 0x00}) +
                     Bytes({0x20, 0x02});
  EXPECT_EQ(d.SerializeAsString(), want);

  sa::SyncActionData back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_TRUE(back.has_padding());
  EXPECT_EQ(back.padding(), "");
  EXPECT_EQ(back.index(), idx);
  EXPECT_TRUE(back.value().muteaction().muted());
  EXPECT_EQ(back.version(), 2);
}

TEST(SyncActionProto, LongPaddingChangesNothingElse) {
  sa::SyncActionData plain;
  plain.set_index(R"(["pin_v1","x"])");
  plain.mutable_value()->mutable_pinaction()->set_pinned(true);
  sa::SyncActionData padded = plain;
  padded.set_padding(std::string(32, '\x5A'));
  sa::SyncActionData back;
  ASSERT_TRUE(back.ParseFromString(padded.SerializeAsString()));
  // The two records differ in the padding alone, so removing it after the round trip must give
  // back exactly the bytes of plain.
  back.clear_padding();
  EXPECT_EQ(back.SerializeAsString(), plain.SerializeAsString());
}

TEST(SyncActionProto, EmptyValuesAndAbsentParts) {
  sa::SyncActionValue v;
  EXPECT_EQ(v.SerializeAsString(), "");
  EXPECT_EQ(v.timestamp(), 0);
  EXPECT_FALSE(v.has_muteaction());

  sa::SyncActionData d;
  ASSERT_TRUE(d.ParseFromString(Bytes({0x0A, 0x02, '[', ']'})));
  EXPECT_EQ(d.version(), 0);
  EXPECT_FALSE(d.has_value());
  // Reading through an absent sub-message gives its default instance, so the chain down to muted()
  // works although has_value() is false.
  EXPECT_EQ(d.value().timestamp(), 0);
  EXPECT_FALSE(d.value().muteaction().muted());
}

TEST(SyncActionProto, SeveralActionsAndBothCapabilityRecordsSurvive) {
  sa::SyncActionValue v;
  v.mutable_muteaction()->set_muted(true);
  v.mutable_muteaction()->set_muteendtimestamp(-1);
  v.mutable_pinaction()->set_pinned(true);
  // The shift binds tighter than the bar, so this is 2^63 + 5. It lies above the signed 64-bit
  // range and shows that the top bit survives.
  v.mutable_devicecapabilities()->mutable_lidmigration()->set_chatdbmigrationtimestamp(1ULL << 63 | 5);
  v.mutable_devicecapabilitiesv2()->mutable_contactrefresh()->set_refreshsupported(true);
  sa::SyncActionValue back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(back.muteaction().muteendtimestamp(), -1);
  EXPECT_TRUE(back.pinaction().pinned());
  EXPECT_EQ(back.devicecapabilities().lidmigration().chatdbmigrationtimestamp(), 1ULL << 63 | 5);
  // The first record was given lidMigration and the second contactRefresh. The part that is absent
  // in each shows that the two records are not merged or swapped.
  EXPECT_FALSE(back.devicecapabilities().has_contactrefresh());
  EXPECT_TRUE(back.devicecapabilitiesv2().contactrefresh().refreshsupported());
  EXPECT_FALSE(back.devicecapabilitiesv2().has_lidmigration());
  EXPECT_EQ(back.SerializeAsString(), v.SerializeAsString());
}

TEST(SyncActionProto, UndefinedFieldNumbersStayAsUnknownFields) {
  // SyncActionValue field 6 and WaffleAccountLinkStateAction field 1 are not in the schema.
  const std::string value = Bytes({0x32, 0x00, 0x08, 0x07});
  sa::SyncActionValue v;
  ASSERT_TRUE(v.ParseFromString(value));
  EXPECT_EQ(v.timestamp(), 7);
  EXPECT_EQ(v.GetReflection()->GetUnknownFields(v).field_count(), 1);
  // Known fields are written first and the kept unknown ones after them, so 32 00 moves from the
  // front to behind 08 07.
  EXPECT_EQ(v.SerializeAsString(), Bytes({0x08, 0x07, 0x32, 0x00}));

  sa::WaffleAccountLinkStateAction w;
  // 08 01 is the undeclared field 1 and is kept as unknown, while 10 02 is field 2 with the number
  // of UNLINKED.
  ASSERT_TRUE(w.ParseFromString(Bytes({0x08, 0x01, 0x10, 0x02})));
  EXPECT_EQ(w.linkstate(), sa::WaffleAccountLinkStateAction::UNLINKED);
  EXPECT_EQ(w.GetReflection()->GetUnknownFields(w).field_count(), 1);
}

// A missing required field anywhere in the value fails the whole record, without aborting the process.
TEST(SyncActionProto, MissingRequiredFieldFailsTheWholeRecord) {
  // One incomplete record: fill sets everything but one required field, and missing is the dotted
  // path to that field from SyncActionData, with repeated elements given by their zero-based
  // index.
  struct Case {
    const char* name;
    std::function<void(sa::SyncActionValue&)> fill;
    const char* missing;
  };
  const Case cases[] = {
      {"tos without accepted",
       [](auto& v) { v.mutable_paymenttosaction()->set_paymentnotice(sa::PaymentTosAction::BR_PAY_PRIVACY_POLICY); },
       "value.paymentTosAction.accepted"},
      {"second payment method without type",
       [](auto& v) {
         auto* a = v.mutable_custompaymentmethodsaction();
         for (int i = 0; i < 2; ++i) {
           auto* m = a->add_custompaymentmethods();
           m->set_credentialid("c");
           m->set_country("BR");
           // The first method is complete and the second lacks its type, so the reported path must
           // name index 1.
           if (i == 0) m->set_type("pix");
         }
       },
       "value.customPaymentMethodsAction.customPaymentMethods[1].type"},
      {"metadata without value",
       [](auto& v) {
         auto* m = v.mutable_custompaymentmethodsaction()->add_custompaymentmethods();
         m->set_credentialid("c");
         m->set_country("BR");
         m->set_type("pix");
         m->add_metadata()->set_key("k");
       },
       "value.customPaymentMethodsAction.customPaymentMethods[0].metadata[0].value"},
      {"partner without country",
       [](auto& v) { v.mutable_merchantpaymentpartneraction()->set_status(sa::MerchantPaymentPartnerAction::ACTIVE); },
       "value.merchantPaymentPartnerAction.country"},
      {"list member without lidJID",
       [](auto& v) { v.mutable_businessbroadcastlistaction()->add_participants()->set_pnjid("1@s.whatsapp.net"); },
       "value.businessBroadcastListAction.participants[0].lidJID"},
      {"interactive message without type",
       [](auto& v) { v.mutable_interactivemessageaction()->set_agmid("a"); },
       "value.interactiveMessageAction.type"},
  };
  for (const auto& c : cases) {
    sa::SyncActionData d;
    d.set_index("[]");
    c.fill(*d.mutable_value());
    EXPECT_FALSE(pellix::proto::Encode(d).has_value()) << c.name;
    sa::SyncActionData back;
    // SerializePartialAsString skips the required-field check, so it supplies the incomplete bytes
    // that Encode refuses to produce.
    const auto decoded = pellix::proto::Decode(d.SerializePartialAsString(), back);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    // The path must follow the fixed text directly and end the message, so a second missing field
    // in the list would fail the case.
    EXPECT_TRUE(decoded.error().Text().ends_with(std::string("required fields not set: ") + c.missing))
        << c.name << ": " << decoded.error().Text();
  }

  // The complete forms decode.
  sa::SyncActionValue ok;
  ok.mutable_paymenttosaction()->set_paymentnotice(sa::PaymentTosAction::BR_PAY_PRIVACY_POLICY);
  // Presence is what counts: an explicit false satisfies the required accepted.
  ok.mutable_paymenttosaction()->set_accepted(false);
  // A list without elements has nothing that could lack a field, so the bare action is complete.
  ok.mutable_custompaymentmethodsaction();
  ok.mutable_merchantpaymentpartneraction()->set_status(sa::MerchantPaymentPartnerAction::INACTIVE);
  ok.mutable_merchantpaymentpartneraction()->set_country("BR");
  ok.mutable_businessbroadcastlistaction()->add_participants()->set_lidjid("1@lid");
  const auto wire = pellix::proto::Encode(ok);
  ASSERT_TRUE(wire.has_value());
  sa::SyncActionValue back;
  ASSERT_TRUE(pellix::proto::Decode(*wire, back).has_value());
  EXPECT_EQ(back.merchantpaymentpartneraction().gatewayname(), "");
  EXPECT_EQ(back.businessbroadcastlistaction().participants(0).pnjid(), "");
  EXPECT_EQ(back.custompaymentmethodsaction().custompaymentmethods_size(), 0);
}

// Enums whose first value is not 0 read that value when unset.
TEST(SyncActionProto, UnsetEnumsReadTheirFirstValue) {
  // Nothing is set, so the getters below read through absent sub-messages; the last one passes
  // through two of them.
  sa::SyncActionValue v;
  EXPECT_EQ(v.businessbroadcastcampaignaction().status(), sa::DRAFT);
  EXPECT_EQ(v.businessbroadcastcampaignaction().bbprostatus(), sa::BB_PRO_ACTIVE);
  EXPECT_EQ(v.noteeditaction().type(), sa::NoteEditAction::UNSTRUCTURED);
  EXPECT_EQ(v.usernamechatstartmode().chatstartmode(), sa::UsernameChatStartModeAction::LID);
  EXPECT_EQ(v.interactivemessageaction().type(), sa::InteractiveMessageAction::DISABLE_CTA);
  EXPECT_EQ(v.marketingmessageaction().type(), sa::MarketingMessageAction::PERSONALIZED);
  EXPECT_EQ(v.labeleditaction().type(), sa::LabelEditAction::NONE);
  EXPECT_EQ(v.calllogaction().calllogrecord().callresult(), sa::CallLogRecord::CONNECTED);
}

// Repeated numbers and enums go out unpacked and are read in either form.
TEST(SyncActionProto, RepeatedNumbersWriteUnpackedAndReadPacked) {
  sa::LabelReorderingAction r;
  r.add_sortedlabelids(3);
  r.add_sortedlabelids(1);
  EXPECT_EQ(r.SerializeAsString(), Bytes({0x08, 0x03, 0x08, 0x01}));
  sa::LabelReorderingAction packed;
  // One tag 0A, a length of 2 and the values 3 and 1. It is the same field 1 as tag 08 above, with
  // the wire type for a length in place of the one for a single varint.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x0A, 0x02, 0x03, 0x01})));
  EXPECT_EQ(packed.SerializeAsString(), r.SerializeAsString());

  sa::StatusPrivacyAction s;
  // Field 6 arrives first as the packed pair 2, 4 and then as a single 1 under tag 30. Both forms
  // append to one list, giving 2, 4, 1 in wire order.
  ASSERT_TRUE(s.ParseFromString(Bytes({0x32, 0x02, 0x02, 0x04, 0x30, 0x01})));
  ASSERT_EQ(s.modes_size(), 3);
  EXPECT_EQ(s.modes(0), sa::StatusPrivacyAction::CONTACTS);
  EXPECT_EQ(s.modes(1), sa::StatusPrivacyAction::CUSTOM_LIST);
  EXPECT_EQ(s.modes(2), sa::StatusPrivacyAction::DENY_LIST);
  EXPECT_EQ(s.SerializeAsString(), Bytes({0x30, 0x02, 0x30, 0x04, 0x30, 0x01}));
}

TEST(SyncActionProto, ScalarWidthsOnTheWire) {
  sa::RecentEmojiWeight w;
  w.set_emoji("x");
  w.set_weight(0.5f);
  // Tag 15 is field 2 with a fixed four-byte value. 0.5 is 0x3F000000 as a float, written with the
  // lowest byte first.
  const std::string want = Bytes({0x0A, 0x01, 'x', 0x15, 0x00, 0x00, 0x00, 0x3F});
  EXPECT_EQ(w.SerializeAsString(), want);
  sa::RecentEmojiWeight back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.weight(), 0.5f);

  sa::StickerAction st;
  // 5 * 2^32 has zeros in its low 32 bits, so a length cut to 32 bits anywhere on the way would
  // read back as 0.
  st.set_filelength(5ULL << 32);
  sa::StickerAction st2;
  ASSERT_TRUE(st2.ParseFromString(st.SerializeAsString()));
  EXPECT_EQ(st2.filelength(), 5ULL << 32);
}

}  // namespace
