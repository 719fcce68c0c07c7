/*
 * Checks the sub-payload variant at compile time and at run time. The static assertions fix which
 * types it accepts and how many it has. The tests then put envelopes and an Armadillo record into
 * it, and compare what std::get and Record give back with the original.
 */
#include "pellix/proto/message_application_sub.h"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

namespace pellix::proto {
namespace {

// Only the nine members belong to the family; a bare envelope or another record does not.
static_assert(!std::is_constructible_v<MessageApplicationSub, WACommon::SubProtocol>);
static_assert(!std::is_constructible_v<MessageApplicationSub, WACommon::MessageKey>);
// Has to change together with the variant whenever a member is added or removed.
static_assert(std::variant_size_v<MessageApplicationSub> == 9);

TEST(ArmadilloSubPayloadTest, UnsupportedEnvelopesArriveUnchangedAtAnyVersion) {
  // Covers an absent version as well as 0, because the two differ on the wire.
  for (std::optional<int32_t> version : {std::optional<int32_t>(), std::optional<int32_t>(0),
                                         std::optional<int32_t>(1), std::optional<int32_t>(7)}) {
    WACommon::SubProtocol received;
    received.set_payload("opaque");
    if (version) received.set_version(*version);

    MessageApplicationSub sub = Unsupported_BusinessApplication{received};
    ASSERT_TRUE(std::holds_alternative<Unsupported_BusinessApplication>(sub));
    const auto& held = std::get<Unsupported_BusinessApplication>(sub).envelope;
    EXPECT_EQ(held.payload(), "opaque");
    EXPECT_EQ(held.has_version(), version.has_value());
    // An absent version also reads as 0, so only has_version above tells the two apart.
    EXPECT_EQ(held.version(), version.value_or(0));
    EXPECT_EQ(Record(sub).SerializeAsString(), received.SerializeAsString());
  }
}

TEST(ArmadilloSubPayloadTest, HolderTellsTheMembersApart) {
  WACommon::SubProtocol envelope;
  envelope.set_payload("x");
  envelope.set_version(1);
  const MessageApplicationSub voip = Unsupported_Voip{envelope};
  const MessageApplicationSub payment = Unsupported_PaymentApplication{envelope};
  // Both hold the same envelope, so the type alone separates them.
  EXPECT_NE(voip.index(), payment.index());
  EXPECT_EQ(Record(voip).SerializeAsString(), envelope.SerializeAsString());

  WAArmadilloApplication::Armadillo armadillo;
  armadillo.mutable_payload()->mutable_content()->mutable_networkverificationmessage()->set_codetext("42");
  const MessageApplicationSub sub = armadillo;
  EXPECT_TRUE(std::holds_alternative<WAArmadilloApplication::Armadillo>(sub));
  // Record returns the held member itself, so its descriptor names the concrete type.
  EXPECT_EQ(Record(sub).GetDescriptor()->full_name(), "WAArmadilloApplication.Armadillo");
  EXPECT_EQ(Record(sub).SerializeAsString(), armadillo.SerializeAsString());
}

}  // namespace
}  // namespace pellix::proto
