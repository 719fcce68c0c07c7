/*
 * Checks the encoding of web message records, the reporting of missing required fields and the
 * values read from unset ones. Encode and Decode both refuse incomplete messages, and their full
 * error text is compared, so a change of wording or order breaks these tests.
 */
#include "waWeb/WAWebProtobufsWeb.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using namespace WAWebProtobufsWeb;
using testing::ExpectGolden;
using testing::Unhex;

TEST(WebProto, GoldenBytes) {
  WebMessageInfo info;
  info.mutable_key();
  ExpectGolden(info, "0A 00");  // a key with nothing set is complete
  info.set_bizprivacystatus(WebMessageInfo::FB);
  // A0 02 is the tag of field 36, two bytes long because 36 * 8 = 288 exceeds 127. The last 02 is
  // the number of FB.
  ExpectGolden(info, "0A 00 A0 02 02");  // the number, not the declaration order

  StatusPSA psa;
  psa.set_campaignid(1);
  ExpectGolden(psa, "E0 02 01");
  ExpectGolden(WebFeatures(), "");
}

TEST(WebProto, RequiredFieldsAreCheckedThroughNesting) {
  WebMessageInfo info;
  auto encoded = Encode(info);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(),
            "proto: cannot encode WAWebProtobufsWeb.WebMessageInfo: required fields not set: key");
  EXPECT_FALSE(Decode("", info).has_value());

  info.mutable_key();
  info.add_userreceipt();
  info.mutable_statuspsa();
  // With just the title set, the citation still lacks three required fields. The error must list
  // them together with the gaps in the other sub-messages, not stop at the first.
  info.add_supportaicitations()->set_title("t");
  encoded = Encode(info);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(),
            "proto: cannot encode WAWebProtobufsWeb.WebMessageInfo: required fields not set: userReceipt[0].userJID, "
            "statusPsa.campaignID, supportAiCitations[0].subtitle, supportAiCitations[0].cmsID, "
            "supportAiCitations[0].imageURL");
  // key, then userReceipt (40) without userJID.
  auto status = Decode(Unhex("0A 00 C2 02 02 10 01"), info);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "proto: cannot decode WAWebProtobufsWeb.WebMessageInfo: required fields not set: userReceipt[0].userJID");
}

TEST(WebProto, UnsetFieldsReadTheirDefaults) {
  WebMessageInfo info;
  EXPECT_EQ(info.messagetimestamp(), 0u);
  EXPECT_EQ(info.status(), WebMessageInfo::ERROR);
  EXPECT_EQ(info.messagestubtype(), WebMessageInfo::UNKNOWN);
  EXPECT_EQ(info.bizprivacystatus(), WebMessageInfo::E2EE);
  EXPECT_EQ(info.commentmetadata().commentparentkey().id(), "");
  // An unset enum reads its default, which is 1 here and not 0 as for keepType below.
  EXPECT_EQ(MessageAddOnContextInfo().messageaddonexpirytype(), 1);
  EXPECT_EQ(KeepInChat().keeptype(), 0);
  EXPECT_EQ(WebFeatures().labelsdisplay(), WebFeatures::NOT_STARTED);
}

}  // namespace
}  // namespace pellix::proto
