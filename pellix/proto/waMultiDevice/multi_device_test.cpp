/*
 * Checks how multi-device messages travel: packed device indexes, oneofs that hold one case at a
 * time, and key messages written under one schema and read under another. The last ties
 * WAMultiDevice to WAWebProtobufsE2E: the field numbers and types of their key messages must stay
 * aligned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace WAMultiDevice {
namespace {

using Fingerprint = MultiDevice_ApplicationData_AppStateSyncKey_AppStateSyncKeyData_AppStateSyncKeyFingerprint;

TEST(MultiDeviceProtoTest, DeviceIndexesArePacked) {
  Fingerprint fingerprint;
  for (uint32_t v : {1u, 2u, 300u}) fingerprint.add_deviceindexes(v);
  // 0x1a is field 3, length-delimited. The length 4 counts bytes, not values, since 300 takes two
  // of them, ac 02.
  EXPECT_EQ(fingerprint.SerializeAsString(), std::string("\x1a\x04\x01\x02\xac\x02", 6));

  Fingerprint unpacked;
  // Here each value has its own varint tag 0x18; the parser accepts this form for a packed field
  // too.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x18\x01\x18\x02\x18\xac\x02", 7)));
  EXPECT_EQ(std::vector<uint32_t>(unpacked.deviceindexes().begin(), unpacked.deviceindexes().end()),
            (std::vector<uint32_t>{1, 2, 300}));
}

TEST(MultiDeviceProtoTest, OneofCasesReplaceEachOther) {
  MultiDevice_Payload payload;
  payload.mutable_applicationdata()->mutable_appstatesynckeyshare()->add_keys();
  // Switching to signal discards the whole applicationData message, including the key share inside
  // it.
  payload.mutable_signal();
  EXPECT_EQ(payload.payload_case(), MultiDevice_Payload::kSignal);
  EXPECT_FALSE(payload.has_applicationdata());

  MultiDevice_ApplicationData data;
  data.mutable_appstatesynckeyshare()->add_keys();
  data.mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("id");
  EXPECT_EQ(data.applicationData_case(), MultiDevice_ApplicationData::kAppStateSyncKeyRequest);
  EXPECT_FALSE(data.has_appstatesynckeyshare());
}

TEST(MultiDeviceProtoTest, KeyShareReadsTheSameUnderTheEndToEndSchema) {
  WAWebProtobufsE2E::AppStateSyncKeyShare e2e;
  auto* key = e2e.add_keys();
  key->mutable_keyid()->set_keyid("key-1");
  key->mutable_keydata()->set_keydata("secret");
  key->mutable_keydata()->set_timestamp(1700000000);
  key->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
  // Index 0 is a real list element and has to survive, hence the size of 2 expected below.
  key->mutable_keydata()->mutable_fingerprint()->add_deviceindexes(0);
  key->mutable_keydata()->mutable_fingerprint()->add_deviceindexes(3);
  const std::string bytes = e2e.SerializeAsString();

  MultiDevice_ApplicationData_AppStateSyncKeyShareMessage share;
  ASSERT_TRUE(share.ParseFromString(bytes));
  ASSERT_EQ(share.keys_size(), 1);
  EXPECT_EQ(share.keys(0).keyid().keyid(), "key-1");
  EXPECT_EQ(share.keys(0).keydata().keydata(), "secret");
  EXPECT_EQ(share.keys(0).keydata().timestamp(), 1700000000);
  EXPECT_EQ(share.keys(0).keydata().fingerprint().rawid(), 7u);
  EXPECT_EQ(share.keys(0).keydata().fingerprint().deviceindexes_size(), 2);
  // Fields under an unexpected number would be kept as unknown and serialized again, so the byte
  // comparison below could pass without the schema knowing them.
  EXPECT_TRUE(share.GetReflection()->GetUnknownFields(share).empty());
  EXPECT_EQ(share.SerializeAsString(), bytes);  // and back

  // The request is checked in the other direction, from WAMultiDevice to the end-to-end type.
  MultiDevice_ApplicationData_AppStateSyncKeyRequestMessage request;
  request.add_keyids()->set_keyid("key-2");
  WAWebProtobufsE2E::AppStateSyncKeyRequest e2e_request;
  ASSERT_TRUE(e2e_request.ParseFromString(request.SerializeAsString()));
  ASSERT_EQ(e2e_request.keyids_size(), 1);
  EXPECT_EQ(e2e_request.keyids(0).keyid(), "key-2");
}

}  // namespace
}  // namespace WAMultiDevice
