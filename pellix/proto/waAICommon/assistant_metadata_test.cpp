/*
 * Pins the wire format of the generated assistant records, using the protobuf run time directly.
 * Byte tables are compared with what the records serialize to and are then parsed back, and
 * further tests cover field presence, oneofs, defaults, unlisted numbers and repeated enums. The
 * expected bytes are written by hand as tag, length and value, where a tag is the field number
 * times 8 plus the wire type. A changed field number or type in the schema therefore fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "waAICommon/WAWebProtobufsAICommon.pb.h"

namespace {

namespace ai = WAWebProtobufsAICommon;

// Building from a list of numbers keeps zero bytes, at which a string made from a plain literal
// would end.
std::string Bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

struct Golden {
  const char* name;
  std::shared_ptr<google::protobuf::Message> msg;
  std::string wire;
};

// Creates a record of type M, lets the callback fill it and returns it as the base class, so that
// records of different types fit into one table. The callbacks take auto&, which spares them from
// naming the type again.
template <typename M, typename F>
std::shared_ptr<google::protobuf::Message> Make(F fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// Encode gives exactly the bytes; decoding the bytes gives back the same record.
TEST(AssistantProto, GoldenBytesBothWays) {
  // Field numbers above 15 need a tag of more than one byte. E0 02 is 0x60 + 2 * 128 = 352, field
  // 44 as a varint; BA 3E is 0x3A + 62 * 128 = 7994, field 999 with a length. A double takes eight
  // bytes, least significant first, so 2.0 ends in 40.
  const Golden cases[] = {
      {"envelope with persona only", Make<ai::BotMetadata>([](auto& m) { m.set_personaid("p1"); }),
       Bytes({0x12, 0x02, 'p', '1'})},
      {"envelope with empty capabilities",
       Make<ai::BotMetadata>([](auto& m) { m.mutable_capabilitymetadata(); }), Bytes({0x6A, 0x00})},
      {"response stopped by user", Make<ai::BotMetadata>([](auto& m) { m.set_responsestoppedbyuser(true); }),
       Bytes({0xE0, 0x02, 0x01})},
      {"internal metadata", Make<ai::BotMetadata>([](auto& m) { m.set_internalmetadata("x"); }),
       Bytes({0xBA, 0x3E, 0x01, 'x'})},
      {"pixel density", Make<ai::BotRenderingConfigMetadata>([](auto& m) { m.set_pixeldensity(2.0); }),
       Bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 0x40})},
      {"provenance, both parts empty",
       Make<ai::AIProvenance>([](auto& m) {
         // Calling the mutable accessor is enough to mark a sub-record as present, and it is then
         // written with length 0.
         m.mutable_c2pametadata();
         m.mutable_iptcmetadata();
       }),
       Bytes({0x0A, 0x00, 0x12, 0x00})},
      {"provenance, created with AI",
       Make<ai::AIProvenance>([](auto& m) { m.mutable_c2pametadata()->set_createdwithgenai(true); }),
       Bytes({0x0A, 0x02, 0x08, 0x01})},
      {"unified response, empty data", Make<ai::AIRichResponseUnifiedResponse>([](auto& m) { m.set_data(""); }),
       Bytes({0x0A, 0x00})},
      {"unified response, no data", Make<ai::AIRichResponseUnifiedResponse>([](auto&) {}), ""},
      {"survey card impression",
       Make<ai::BotFeedbackMessage::SideBySideSurveyMetadata::SidebySideSurveyMetaAiAnalyticsData>(
           [](auto& m) { m.mutable_cardimpressionevent(); }),
       Bytes({0x3A, 0x00})},
      {"server event with protocol event 0",
       Make<ai::BizAIMetadataSync::ServerEvent>(
           [](auto& m) { m.set_protocolevent(ai::BizAIMetadataSync::ServerEvent::UNSPECIFIED); }),
       Bytes({0x08, 0x00})},
      {"server event empty", Make<ai::BizAIMetadataSync::ServerEvent>([](auto&) {}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg->SerializeAsString(), c.wire) << c.name;
    // New on the base class gives an empty record of the same concrete type, so the loop needs no
    // knowledge of the types in the table.
    std::unique_ptr<google::protobuf::Message> back(c.msg->New());
    ASSERT_TRUE(back->ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(back->SerializeAsString(), c.wire) << c.name;
    // The text is compared too, because bytes that had merely been kept as unknown fields would
    // serialize the same but print differently.
    EXPECT_EQ(back->ShortDebugString(), c.msg->ShortDebugString()) << c.name;
  }
}

TEST(AssistantProto, PresenceSurvivesDecoding) {
  ai::BotMetadata m;
  ASSERT_TRUE(m.ParseFromString(Bytes({0x6A, 0x00})));
  EXPECT_TRUE(m.has_capabilitymetadata());
  EXPECT_EQ(m.capabilitymetadata().capabilities_size(), 0);

  ai::AIRichResponseUnifiedResponse empty, absent;
  ASSERT_TRUE(empty.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(empty.has_data());
  EXPECT_FALSE(absent.has_data());
  // Both getters give an empty string, so only has_data tells an empty value from a missing one.
  EXPECT_EQ(empty.data(), absent.data());
}

TEST(AssistantProto, ServerEventOneofLastWins) {
  using Ev = ai::BizAIMetadataSync::ServerEvent;
  Ev e;
  // The input holds field 1 with value 1, followed by field 2 with a two-byte record whose field 1
  // is 5. Both belong to the same oneof, so parsing the second drops the first.
  ASSERT_TRUE(e.ParseFromString(Bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x05})));
  EXPECT_EQ(e.event_case(), Ev::kAgentOnboardingStarted);
  // The getter of a oneof member that is not selected returns its default, not the value that was
  // on the wire earlier.
  EXPECT_EQ(e.protocolevent(), Ev::UNSPECIFIED);
  EXPECT_EQ(e.agentonboardingstarted().composerblockdurationsecs(), 5);

  // Setting a member from code has the same effect as parsing one: the other is cleared.
  e.set_protocolevent(Ev::AGENT_CHAT_READY);
  EXPECT_EQ(e.event_case(), Ev::kProtocolEvent);
  EXPECT_FALSE(e.has_agentonboardingstarted());

  ai::BizAIMetadataSync s;
  EXPECT_EQ(s.operation_case(), ai::BizAIMetadataSync::OPERATION_NOT_SET);
  EXPECT_FALSE(s.has_serverevent());
}

// Unset enums read their first listed value, also through absent records.
TEST(AssistantProto, DefaultsThroughAbsentRecords) {
  // On a const record, the getter of an absent sub-record returns a shared default instance.
  // Chains of getters therefore need no presence checks and add nothing to the record.
  const ai::BotMetadata none;
  EXPECT_EQ(none.pluginmetadata().provider(), ai::BotPluginMetadata::UNKNOWN);
  EXPECT_EQ(none.remindermetadata().action(), ai::BotReminderMetadata::NOTIFY);
  EXPECT_EQ(none.remindermetadata().frequency(), ai::BotReminderMetadata::ONCE);
  EXPECT_EQ(none.botmetricsmetadata().threadorigin(), ai::AI_TAB_THREAD);
  EXPECT_EQ(none.botmetricsmetadata().destinationentrypoint(), ai::UNDEFINED_ENTRY_POINT);
  EXPECT_EQ(none.unifiedresponsemutation().sbsmetadata().primaryresponseid(), "");
  EXPECT_EQ(none.subscriptionupsellmetadata().requesttype(), ai::UNSPECIFIED);
  EXPECT_EQ(none.sessiontransparencymetadata().sessiontransparencytype(), ai::UNKNOWN_TYPE);
  EXPECT_EQ(none.botrenderingconfigmetadata().pixeldensity(), 0.0);
  EXPECT_EQ(none.regeneratemetadata().messagekey().id(), "");
  EXPECT_EQ(ai::BotMediaMetadata().orientationtype(), ai::BotMediaMetadata::CENTER);
  EXPECT_EQ(ai::BotFeedbackMessage().kind(), ai::BotFeedbackMessage::BOT_FEEDBACK_POSITIVE);
  // These lines fix the numbers behind the names, since only the number travels on the wire.
  EXPECT_EQ(ai::META_AI_SETTINGS, 45);
  EXPECT_EQ(ai::GROUP_MEMBER, 54);
  EXPECT_EQ(ai::BotFeedbackMessage::BOT_FEEDBACK_NEGATIVE, 14);
}

TEST(AssistantProto, UnlistedEnumNumbersAndUnknownFieldsAreKept) {
  // The first two cases carry an unlisted value in a known enum field, the last two a field number
  // that the record does not have (42 is field 8 with a length). The parser treats both kinds
  // alike: one unknown field, written back unchanged.
  const struct {
    const char* name;
    std::shared_ptr<google::protobuf::Message> msg;
    std::string wire;
  } cases[] = {
      {"entry point 42", std::make_shared<ai::BotMessageSharingInfo>(), Bytes({0x08, 0x2A})},
      {"request type 9", std::make_shared<ai::AISubscriptionUpsellMetadata>(), Bytes({0x08, 0x09})},
      {"envelope field 1", std::make_shared<ai::BotMetadata>(), Bytes({0x08, 0x07})},
      {"plugin field 8", std::make_shared<ai::BotPluginMetadata>(), Bytes({0x42, 0x01, 'z'})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.msg->ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(c.msg->GetReflection()->GetUnknownFields(*c.msg).field_count(), 1) << c.name;
    EXPECT_EQ(c.msg->SerializeAsString(), c.wire) << c.name;
  }
  // The table only holds base-class pointers, so the typed getters are checked on a record of
  // their own.
  ai::BotMessageSharingInfo info;
  ASSERT_TRUE(info.ParseFromString(Bytes({0x08, 0x2A})));
  EXPECT_FALSE(info.has_botentrypointorigin());
  EXPECT_EQ(info.botentrypointorigin(), ai::UNDEFINED_ENTRY_POINT);
}

TEST(AssistantProto, RepeatedEnumsWriteUnpackedAndReadPacked) {
  ai::BotCapabilityMetadata caps;
  caps.add_capabilities(ai::BotCapabilityMetadata::RICH_RESPONSE_TABLE);
  caps.add_capabilities(ai::BotCapabilityMetadata::HATCH_NOTIFICATION_METADATA_EVENT_ENABLED);
  // Each element repeats the tag 08. The packed form below has one tag, 0A, then the length 2 and
  // the same two values, and it is written out again in the unpacked form.
  EXPECT_EQ(caps.SerializeAsString(), Bytes({0x08, 0x06, 0x08, 0x48}));
  ai::BotCapabilityMetadata packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x0A, 0x02, 0x06, 0x48})));
  EXPECT_EQ(packed.SerializeAsString(), caps.SerializeAsString());

  ai::BotModeSelectionMetadata modes;
  // 12 02 01 07 is a packed list of 1 and 7 in field 2, and 08 01 is a single unpacked element of
  // field 1. Fields may arrive in any order.
  ASSERT_TRUE(modes.ParseFromString(Bytes({0x12, 0x02, 0x01, 0x07, 0x08, 0x01})));
  ASSERT_EQ(modes.overridemode_size(), 2);
  EXPECT_EQ(modes.overridemode(1), 7u);
  ASSERT_EQ(modes.mode_size(), 1);
  EXPECT_EQ(modes.mode(0), ai::BotModeSelectionMetadata::THINK_HARD_MODE);
}

}  // namespace
