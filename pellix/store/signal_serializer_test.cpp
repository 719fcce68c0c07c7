// The stored JSON forms of sessions and sender keys, against texts written out by hand.
#include "pellix/store/signal_serializer.h"

#include <gtest/gtest.h>
#include <signal/sender_key.h>

#include "pellix/store/signal_records.pb.h"
#include "pellix/util/signal/context.h"
#include "pellix/util/signal/handles.h"

namespace pellix::store {
namespace {

namespace pb = pellix::signalrecords;

std::string Fill(uint8_t v, size_t n = 32) { return std::string(n, static_cast<char>(v)); }
// These 33 bytes encode to 44 base64 characters without padding, while the 32 bytes of Fill end in
// one "=" and a 16-byte IV in two, so the expected texts cover each padding case.
std::string Public(uint8_t v) { return "\x05" + Fill(v); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Encode(const google::protobuf::MessageLite& m) { return ToBytes(m.SerializeAsString()); }

// Both the writing test and the read-back test start from this record, so a change here has to be
// made in kSessionJSON too. The order of the setters does not matter; StateJSON fixes the order of
// the keys.
pb::RecordStructure SampleSession() {
  pb::RecordStructure r;
  auto* s = r.mutable_currentsession();
  s->set_sessionversion(3);
  s->set_localidentitypublic(Public(0x11));
  s->set_remoteidentitypublic(Public(0x22));
  s->set_rootkey(Fill(0x33));
  // Setting a zero marks the field as present, as reading a written 0 does, so the read-back
  // comparison needs no correction for it.
  s->set_previouscounter(0);
  auto* sender = s->mutable_senderchain();
  sender->set_senderratchetkey(Public(0x55));
  sender->set_senderratchetkeyprivate(Fill(0x66));
  sender->mutable_chainkey()->set_key(Fill(0x77));
  sender->mutable_chainkey()->set_index(3);
  auto* mk = sender->add_messagekeys();
  mk->set_index(2);
  mk->set_cipherkey(Fill(0x88));
  mk->set_mackey(Fill(0x99));
  mk->set_iv(Fill(0xaa, 16));
  // This chain has no private ratchet key and no message keys, which gives the null and the empty
  // list in the expected text; the sender chain has both.
  auto* receiver = s->add_receiverchains();
  receiver->set_senderratchetkey(Public(0xbb));
  receiver->mutable_chainkey()->set_key(Fill(0xcc));
  receiver->mutable_chainkey()->set_index(0);
  auto* pending = s->mutable_pendingprekey();
  pending->set_prekeyid(5);
  pending->set_signedprekeyid(1);
  pending->set_basekey(Public(0x44));
  s->set_remoteregistrationid(9);
  s->set_localregistrationid(7);
  s->set_needsrefresh(false);
  s->set_alicebasekey(Public(0x44));
  // Only the version is set, so this state shows the written form of absent fields: null for keys
  // and sub-messages, 0 or false for numbers and flags, [] for lists.
  r.add_previoussessions()->set_sessionversion(3);
  return r;
}

constexpr const char* kSessionJSON =
    R"({"SessionState":{"LocalIdentityPublic":"BRERERERERERERERERERERERERERERERERERERERERER","LocalRegistrationID":7,)"
    R"("NeedsRefresh":false,"PendingKeyExchange":null,"PendingPreKey":{"PreKeyID":{"Value":5,"IsEmpty":false},)"
    R"("SignedPreKeyID":1,"BaseKey":"BURERERERERERERERERERERERERERERERERERERERERE"},"PreviousCounter":0,)"
    R"("ReceiverChains":[{"SenderRatchetKeyPublic":"Bbu7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7",)"
    R"("SenderRatchetKeyPrivate":null,"ChainKey":{"Key":"zMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMw=","Index":0},)"
    R"("MessageKeys":[]}],"RemoteIdentityPublic":"BSIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIi",)"
    R"("RemoteRegistrationID":9,"RootKey":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",)"
    R"("SenderBaseKey":"BURERERERERERERERERERERERERERERERERERERERERE",)"
    R"("SenderChain":{"SenderRatchetKeyPublic":"BVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV",)"
    R"("SenderRatchetKeyPrivate":"ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=",)"
    R"("ChainKey":{"Key":"d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c=","Index":3},)"
    R"("MessageKeys":[{"CipherKey":"iIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIg=",)"
    R"("MacKey":"mZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZk=","IV":"qqqqqqqqqqqqqqqqqqqqqg==","Index":2}]},)"
    R"("SessionVersion":3},)"
    R"("PreviousStates":[{"LocalIdentityPublic":null,"LocalRegistrationID":0,"NeedsRefresh":false,)"
    R"("PendingKeyExchange":null,"PendingPreKey":null,"PreviousCounter":0,"ReceiverChains":[],)"
    R"("RemoteIdentityPublic":null,"RemoteRegistrationID":0,"RootKey":null,"SenderBaseKey":null,"SenderChain":null,)"
    R"("SessionVersion":3}]})";

TEST(SignalSerializerTest, SessionRecordIsWrittenWithKeysInOrder) {
  auto json = SignalProtobufSerializer.SessionToJSON(Encode(SampleSession()));
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // A plain text comparison, so it fails on a changed key order or an added space as well as on a
  // wrong value.
  EXPECT_EQ(Text(*json), kSessionJSON);
}

TEST(SignalSerializerTest, SessionRecordIsReadBack) {
  auto bytes = SignalProtobufSerializer.SessionFromJSON(ToBytes(kSessionJSON));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  pb::RecordStructure read;
  ASSERT_TRUE(read.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  pb::RecordStructure want = SampleSession();
  // Numbers written as 0 come back as present zeros; the engine reads both alike.
  want.mutable_previoussessions(0)->set_localregistrationid(0);
  want.mutable_previoussessions(0)->set_needsrefresh(false);
  want.mutable_previoussessions(0)->set_previouscounter(0);
  want.mutable_previoussessions(0)->set_remoteregistrationid(0);
  // DebugString prints a field that is present even if it is zero, so this comparison covers
  // presence as well as values.
  EXPECT_EQ(read.DebugString(), want.DebugString());
}

TEST(SignalSerializerTest, ReadersTakeAnyOrderAndIgnoreUnknownKeys) {
  // IsEmpty stands before Value here and the other way round in kSessionJSON, and Extra and
  // Unknown match no key the readers ask for.
  const char* shuffled =
      R"({"Extra":1,"PreviousStates":[],"SessionState":{"SessionVersion":3,"Unknown":{"x":[1]},)"
      R"("RootKey":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=","PendingPreKey":{"BaseKey":null,)"
      R"("PreKeyID":{"IsEmpty":true,"Value":0},"SignedPreKeyID":4}}})";
  auto bytes = SignalProtobufSerializer.SessionFromJSON(ToBytes(shuffled));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  pb::RecordStructure read;
  ASSERT_TRUE(read.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(read.currentsession().sessionversion(), 3u);
  EXPECT_EQ(read.currentsession().rootkey(), Fill(0x33));
  EXPECT_FALSE(read.currentsession().pendingprekey().has_prekeyid());  // an empty id is no id
  EXPECT_FALSE(read.currentsession().pendingprekey().has_basekey());
  EXPECT_EQ(read.currentsession().pendingprekey().signedprekeyid(), 4);
  EXPECT_FALSE(read.currentsession().has_senderchain());
}

TEST(SignalSerializerTest, MalformedRecordsAreRefused) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The first two cases fail in ParseObject, the rest in the Reader methods. 4294967296 is one
  // more than uint32_t can hold, so it must be refused and not wrap to 0.
  for (const Case& c : {
           Case{"[]", "invalid session record: not a JSON object"},
           Case{"{", "invalid session record: not a JSON object"},
           Case{R"({"SessionState":{"RootKey":"not base64!"}})", "invalid session record: RootKey is not a base64 text"},
           Case{R"({"SessionState":{"PreviousCounter":-1}})",
                "invalid session record: PreviousCounter is not an unsigned 32-bit number"},
           Case{R"({"SessionState":{"PreviousCounter":4294967296}})",
                "invalid session record: PreviousCounter is not an unsigned 32-bit number"},
           Case{R"({"PreviousStates":{}})", "invalid session record: PreviousStates is not a list"},
           Case{R"({"SessionState":{"NeedsRefresh":1}})", "invalid session record: NeedsRefresh is not true or false"},
       }) {
    auto r = SignalProtobufSerializer.SessionFromJSON(ToBytes(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Text(), c.error) << c.json;
  }
  EXPECT_FALSE(SignalProtobufSerializer.SenderKeyFromJSON(ToBytes(R"({"SenderKeyStates":[1]})")).has_value());
  // In a protobuf varint a set high bit means that another byte follows; here both bytes have it,
  // so the first tag never ends and parsing fails.
  EXPECT_FALSE(SignalProtobufSerializer.SessionToJSON(Bytes{0xff, 0xff}).has_value());
}

TEST(SignalSerializerTest, SenderKeyRecordCarriesTheDerivedMessageKeys) {
  pb::SenderKeyRecordStructure r;
  auto* s = r.add_senderkeystates();
  s->set_senderkeyid(42);
  s->mutable_senderchainkey()->set_iteration(4);
  s->mutable_senderchainkey()->set_seed(Fill(0xdd));
  // Only the public half is set, so the signing key message exists while SigningKeyPrivate is
  // expected as null.
  s->mutable_sendersigningkey()->set_public_(Public(0xee));
  auto* k = s->add_sendermessagekeys();
  k->set_iteration(2);
  // The expected IV and CipherKey follow from this seed alone; changing it means replacing both
  // texts, here and in the library check below.
  k->set_seed(Fill(0xff));
  auto json = SignalProtobufSerializer.SenderKeyToJSON(Encode(r));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(Text(*json),
            R"({"SenderKeyStates":[{"Keys":[{"Iteration":2,"IV":"kO/JKxXAPDSHj3G2TZH7eQ==",)"
            R"("CipherKey":"i7vxbBLy6fM/rll+OkNZK8512dDoxby2avqWak8HgoM=",)"
            R"("Seed":"//////////////////////////////////////////8="}],"KeyID":42,)"
            R"("SenderChainKey":{"Iteration":4,"ChainKey":"3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d0="},)"
            R"("SigningKeyPrivate":null,"SigningKeyPublic":"Be7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u7u"}]})");

  // The library derives the same IV and cipher key from that seed.
  signal::Context ctx;
  signal::Ref<sender_message_key> key;
  signal::Buffer seed(signal::NewBuffer(AsBytes(Fill(0xff))));
  // Built from the same iteration and seed as the record above. The library returns 0 on success,
  // and the getters below need a key that was really created, hence ASSERT.
  ASSERT_EQ(sender_message_key_create(key.out(), 2, seed.get(), ctx.get()), 0);
  // The getter returns the buffer held inside the key, so the Buffer handle is given a copy of its
  // own.
  EXPECT_EQ(Base64Encode(signal::Buffer(signal_buffer_copy(sender_message_key_get_iv(key.get()))).view()),
            "kO/JKxXAPDSHj3G2TZH7eQ==");
  EXPECT_EQ(Base64Encode(signal::Buffer(signal_buffer_copy(sender_message_key_get_cipher_key(key.get()))).view()),
            "i7vxbBLy6fM/rll+OkNZK8512dDoxby2avqWak8HgoM=");

  auto back = SignalProtobufSerializer.SenderKeyFromJSON(*json);
  ASSERT_TRUE(back.has_value());
  // Equal bytes are possible because every number in this record was set, so none comes back as an
  // added zero, and because the derived IV and cipher key are dropped on reading.
  EXPECT_EQ(*back, Encode(r));
}

}  // namespace
}  // namespace pellix::store
