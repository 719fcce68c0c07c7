// Real Signal sessions between two devices whose state lives in the SQL store: pre-key bundle, messages both ways,
// group sender keys, the stored JSON rows, reloads, and the session cache's effect on the statements run.
#include <gtest/gtest.h>
#include <signal/protocol.h>
#include <signal/sender_key_record.h>
#include <signal/session_record.h>

#include <boost/json.hpp>

#include <thread>

#include "pellix/store/errors.h"
#include "pellix/store/signal_records.pb.h"
#include "pellix/store/signal_serializer.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "pellix/util/signal/handles.h"

namespace pellix::sqlstore {
namespace {

namespace json = boost::json;
using signal::Address;

// Both devices live in one database and differ by owner JID. Tests wrap a device in a short-lived
// SignalStore, run the Signal engine through it, and then inspect the rows or call Reload to prove
// that nothing depended on memory.
class SignalSessionTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = SavedDevice("100");
    bob_ = SavedDevice("200");
  }

  // Bob's published keys, with one fresh one-time pre-key.
  signal::PreKeyBundle BobsBundle() {
    // GetOrGenPreKeys returns a stored key that is not yet uploaded before it makes a new one.
    // Repeated calls therefore give the same pre-key until a message uses it up.
    auto pre_keys = bob_->PreKeys->GetOrGenPreKeys(ctx_, 1);
    EXPECT_TRUE(pre_keys.has_value());
    signal::PreKeyBundle b;
    b.RegistrationID = bob_->RegistrationID;
    // The device number has to agree with kBobAddr, which also names device 0.
    b.DeviceID = 0;
    b.PreKey = pre_keys->front();
    b.SignedPreKeyID = bob_->SignedPreKey.KeyID;
    b.SignedPreKeyPublic = bob_->SignedPreKey.Pub;
    b.SignedPreKeySignature = *bob_->SignedPreKey.Signature;
    b.IdentityKey = bob_->IdentityKey.Pub;
    return b;
  }

  // Devices loaded again from their rows: new store objects, nothing kept in memory from before.
  void Reload() {
    auto a = container_->GetDevice(ctx_, *alice_->GetID());
    auto b = container_->GetDevice(ctx_, *bob_->GetID());
    // A failed ASSERT leaves only this helper, not the calling test, which would then go on with
    // the old devices.
    ASSERT_TRUE(a.has_value() && *a && b.has_value() && *b);
    alice_ = *a;
    bob_ = *b;
  }

  // The query must take the owner as ?1 and one further key as ?2, and must select the JSON blob
  // as its first column.
  json::object Row(const std::string& sql, const std::string& owner, const std::string& key) {
    auto row = db_->QueryRow(ctx_, sql, owner, key);
    EXPECT_TRUE(row.has_value()) << sql;
    auto blob = row->GetBlob(0);
    return json::parse(AsText(*blob)).as_object();
  }

  // Boost.JSON iterates an object in insertion order, so for a parsed row this is the order of the
  // stored text. Comparing the result with a list checks order as well as names.
  static std::vector<std::string> Keys(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }
  static Bytes B64(const json::value& v) { return *Base64Decode(v.as_string()); }

  const Address kAliceAddr{"100", 0};
  const Address kBobAddr{"200", 0};
  // One library context is shared by all the SignalStore objects a test creates.
  signal::Context signal_;
  std::shared_ptr<store::Device> alice_;
  std::shared_ptr<store::Device> bob_;
};

// The order is part of the expectation, because the lists are compared as vectors.
const std::vector<std::string> kStateKeys = {
    "LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",   "PendingKeyExchange", "PendingPreKey",
    "PreviousCounter",     "ReceiverChains",      "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey",
    "SenderBaseKey",       "SenderChain",         "SessionVersion"};
const std::vector<std::string> kChainKeys = {"SenderRatchetKeyPublic", "SenderRatchetKeyPrivate", "ChainKey",
                                             "MessageKeys"};

// Each block builds new SignalStore objects, so state passes from one step to the next through the
// devices and the database. The blocks also end those objects before Reload replaces the devices
// they were built on.
TEST_F(SignalSessionTest, MessagesBothWaysSurviveAReloadFromTheStoredJSON) {
  // This call creates the pre-key, and the BobsBundle call below gets the same one back, since it
  // is still stored and not uploaded. That is why the ID can be compared with alice's pending
  // pre-key later.
  const uint32_t bobs_pre_key = BobsBundle().PreKey->KeyID;
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    ASSERT_TRUE(signal::ProcessBundle(a.Store(), kBobAddr, BobsBundle()).has_value());
  }
  Bytes first, second;
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    // Alice has had no answer yet, so both messages are of the pre-key type and either one is
    // enough for bob to set up his session.
    auto c1 = signal::Encrypt(a.Store(), kBobAddr, ToBytes("hello bob"));
    auto c2 = signal::Encrypt(a.Store(), kBobAddr, ToBytes("are you there"));
    ASSERT_TRUE(c1.has_value() && c2.has_value());
    EXPECT_EQ(c1->Type, CIPHERTEXT_PREKEY_TYPE);
    first = c1->Serialized;
    second = c2->Serialized;
  }
  {
    // The second message arrives first, so bob keeps the first one's key in his receiving chain.
    store::SignalStore b(*bob_, signal_, ctx_);
    // Opening the message with index 1 makes the engine step over index 0 and keep that message
    // key in the session record.
    auto p2 = signal::DecryptPreKeyMessage(b.Store(), kAliceAddr, second);
    ASSERT_TRUE(p2.has_value()) << p2.error().Text();
    EXPECT_EQ(ToString(*p2), "are you there");
  }
  EXPECT_FALSE(bob_->PreKeys->GetPreKey(ctx_, bobs_pre_key)->has_value());  // one-time pre-key used up
  // IsTrustedIdentity also says yes when no key is stored for the address, so this answer alone
  // proves little. The refusal of a different key on the next line shows that decrypting saved
  // alice's identity.
  EXPECT_TRUE(*bob_->Identities->IsTrustedIdentity(ctx_, "100:0", alice_->IdentityKey.Pub));
  EXPECT_FALSE(*bob_->Identities->IsTrustedIdentity(ctx_, "100:0", bob_->IdentityKey.Pub));

  // Bob's stored session, as JSON with its keys in order.
  json::object row = Row("SELECT session FROM pellix_sessions WHERE our_jid=?1 AND their_id=?2",
                         bob_->GetJID().String(), "100:0");
  EXPECT_EQ(Keys(row), (std::vector<std::string>{"SessionState", "PreviousStates"}));
  const json::object& state = row.at("SessionState").as_object();
  EXPECT_EQ(Keys(state), kStateKeys);
  // The JSON holds public keys in their serialised form, a type byte followed by 32 key bytes, so
  // the raw key is serialised before comparing.
  EXPECT_EQ(B64(state.at("LocalIdentityPublic")), signal::SerializePublic(bob_->IdentityKey.Pub));
  EXPECT_EQ(B64(state.at("RemoteIdentityPublic")), signal::SerializePublic(alice_->IdentityKey.Pub));
  EXPECT_EQ(state.at("LocalRegistrationID").as_int64(), bob_->RegistrationID);
  EXPECT_EQ(state.at("RemoteRegistrationID").as_int64(), alice_->RegistrationID);
  EXPECT_EQ(state.at("SessionVersion").as_int64(), 3);
  // Secrets are 32 bytes, while a serialised public key such as the base key is 33 because of its
  // leading type byte.
  EXPECT_EQ(B64(state.at("RootKey")).size(), 32u);
  EXPECT_EQ(B64(state.at("SenderBaseKey")).size(), 33u);
  const json::array& receivers = state.at("ReceiverChains").as_array();
  ASSERT_EQ(receivers.size(), 1u);
  const json::object& receiver = receivers[0].as_object();
  EXPECT_EQ(Keys(receiver), kChainKeys);
  // Bob knows only the public half of alice's ratchet key. His own sender chain, checked below,
  // holds a 32-byte private half.
  EXPECT_TRUE(receiver.at("SenderRatchetKeyPrivate").is_null());
  // 0x05 is the type byte that the Signal library puts before a Curve25519 public key.
  EXPECT_EQ(B64(receiver.at("SenderRatchetKeyPublic"))[0], 0x05);
  const json::array& skipped = receiver.at("MessageKeys").as_array();
  // Only the skipped message's key is kept; the key of the message that was opened is not stored.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(Keys(skipped[0].as_object()), (std::vector<std::string>{"CipherKey", "MacKey", "IV", "Index"}));
  EXPECT_EQ(B64(skipped[0].at("IV")).size(), 16u);
  EXPECT_EQ(B64(state.at("SenderChain").at("SenderRatchetKeyPrivate")).size(), 32u);
  EXPECT_EQ(Keys(state.at("SenderChain").at("ChainKey").as_object()), (std::vector<std::string>{"Key", "Index"}));

  // Alice's session still waits for an answer: its pending pre-key names bob's keys.
  json::object alices = Row("SELECT session FROM pellix_sessions WHERE our_jid=?1 AND their_id=?2",
                            alice_->GetJID().String(), "200:0");
  const json::object& pending = alices.at("SessionState").at("PendingPreKey").as_object();
  EXPECT_EQ(Keys(pending), (std::vector<std::string>{"PreKeyID", "SignedPreKeyID", "BaseKey"}));
  // The one-time pre-key ID sits inside an object with a "Value" member, whereas the signed
  // pre-key ID below is a plain number.
  EXPECT_EQ(pending.at("PreKeyID").at("Value").as_int64(), bobs_pre_key);
  EXPECT_EQ(pending.at("SignedPreKeyID").as_int64(), 1);

  Reload();
  {
    store::SignalStore b(*bob_, signal_, ctx_);
    // The one-time pre-key is already gone, so this pre-key message can be opened only through the
    // session that exists and the message key kept in it.
    auto p1 = signal::DecryptPreKeyMessage(b.Store(), kAliceAddr, first);  // the kept key, read back from JSON
    ASSERT_TRUE(p1.has_value()) << p1.error().Text();
    EXPECT_EQ(ToString(*p1), "hello bob");
    auto reply = signal::Encrypt(b.Store(), kAliceAddr, ToBytes("hi alice"));
    ASSERT_TRUE(reply.has_value());
    // Bob's session began with a received message and has no pending pre-key, so his answer is an
    // ordinary Signal message.
    EXPECT_EQ(reply->Type, CIPHERTEXT_SIGNAL_TYPE);
    // From here on `first` is reused to carry the latest ciphertext over each reload.
    first = reply->Serialized;
  }
  Reload();
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    // Reading bob's answer clears alice's pending pre-key, which is what changes the type of her
    // next message.
    auto p = signal::DecryptMessage(a.Store(), kBobAddr, first);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(ToString(*p), "hi alice");
    auto next = signal::Encrypt(a.Store(), kBobAddr, ToBytes("good"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Type, CIPHERTEXT_SIGNAL_TYPE);  // the session is complete on both ends
    first = next->Serialized;
  }
  Reload();
  store::SignalStore b(*bob_, signal_, ctx_);
  auto p = signal::DecryptMessage(b.Store(), kAliceAddr, first);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(ToString(*p), "good");
  // A replay is refused.
  EXPECT_FALSE(signal::DecryptMessage(b.Store(), kAliceAddr, first).has_value());
}

// This compares three forms of one session: the stored JSON, the protobuf bytes converted from it,
// and the bytes the Signal library writes after reading those. A field lost in either conversion
// would show up as a difference.
TEST_F(SignalSessionTest, StoredSessionsAreWhatTheLibraryReadsAndWrites) {
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    ASSERT_TRUE(signal::ProcessBundle(a.Store(), kBobAddr, BobsBundle()).has_value());
  }
  {
    // A full exchange with a skipped message, so that the record has chains of both kinds and kept message keys.
    store::SignalStore a(*alice_, signal_, ctx_);
    store::SignalStore b(*bob_, signal_, ctx_);
    // This message is never delivered. Bob opens the one after it and so keeps a message key on
    // his side.
    auto skipped = signal::Encrypt(a.Store(), kBobAddr, ToBytes("skipped"));
    auto hello = signal::Encrypt(a.Store(), kBobAddr, ToBytes("hello"));
    ASSERT_TRUE(signal::DecryptPreKeyMessage(b.Store(), kAliceAddr, hello->Serialized).has_value());
    auto reply1 = signal::Encrypt(b.Store(), kAliceAddr, ToBytes("one"));
    auto reply2 = signal::Encrypt(b.Store(), kAliceAddr, ToBytes("two"));
    // Opening the second answer first leaves the key of the first in alice's receiving chain. Her
    // record is the one examined below, so this is where the count of one kept key comes from.
    ASSERT_TRUE(signal::DecryptMessage(a.Store(), kBobAddr, reply2->Serialized).has_value());
    ASSERT_TRUE(skipped.has_value() && reply1.has_value());
  }
  // The record as the library itself serialises it after reading ours: our schema knows every field of it, and it
  // converts to exactly the stored JSON.
  auto ours = alice_->LoadSession(ctx_, kBobAddr);
  // LoadSession gives empty bytes when nothing is stored, so success alone would not show that a
  // session was found.
  ASSERT_TRUE(ours.has_value() && !ours->empty());
  signal::Ref<session_record> record;
  // The C functions return 0 on success. The check is an ASSERT because the steps after it use the
  // record.
  ASSERT_EQ(session_record_deserialize(record.out(), ours->data(), ours->size(), signal_.get()), 0);
  signal::Buffer theirs;
  ASSERT_EQ(session_record_serialize(theirs.out(), record.get()), 0);
  pellix::signalrecords::RecordStructure parsed;
  ASSERT_TRUE(parsed.ParseFromArray(theirs.view().data(), static_cast<int>(theirs.view().size())));
  // Protobuf keeps fields it does not recognise instead of failing, so a gap in our schema would
  // appear here and not as a parse error.
  EXPECT_TRUE(parsed.unknown_fields().empty());
  EXPECT_TRUE(parsed.currentsession().unknown_fields().empty());
  int kept = 0;
  for (const auto& chain : parsed.currentsession().receiverchains()) kept += chain.messagekeys_size();
  EXPECT_EQ(kept, 1);  // bob's first answer, still unread
  // Equal bytes mean that our schema also writes the fields in the same order and encoding as the
  // library.
  EXPECT_EQ(parsed.SerializeAsString(), ToString(theirs.view()));
  auto json = store::SignalProtobufSerializer.SessionToJSON(theirs.view());
  // The expected value is the raw row, read through the session store without any conversion.
  EXPECT_EQ(*json, *alice_->Sessions->GetSession(ctx_, "200:0"));

  // Through the JSON form and back, the library writes the very same record: nothing it keeps is lost.
  auto back = store::SignalProtobufSerializer.SessionFromJSON(*json);
  ASSERT_TRUE(back.has_value());
  signal::Ref<session_record> again;
  ASSERT_EQ(session_record_deserialize(again.out(), back->data(), back->size(), signal_.get()), 0);
  signal::Buffer rewritten;
  ASSERT_EQ(session_record_serialize(rewritten.out(), again.get()), 0);
  // Both sides were written by the library, so any difference would come from the trip through
  // JSON.
  EXPECT_EQ(rewritten.bytes(), theirs.bytes());
}

// Alice creates a sender key and bob learns it from her distribution message. He then reads her
// second message before her first, with a reload ahead of each, so the chain and the kept key must
// both come from the table.
TEST_F(SignalSessionTest, GroupSenderKeysAreStoredAndReloaded) {
  const std::string group = "120363000000000001@g.us";
  Bytes distribution;
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    auto d = signal::CreateGroupSession(a.Store(), group, kAliceAddr);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    distribution = *d;
  }
  {
    store::SignalStore b(*bob_, signal_, ctx_);
    // Bob must process the distribution message before he can decrypt anything from alice in this
    // group.
    ASSERT_TRUE(signal::ProcessGroupSession(b.Store(), group, kAliceAddr, distribution).has_value());
  }
  Bytes m1, m2;
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    // Each encryption advances the chain by one, so `c2` lies one step beyond `c1`.
    auto c1 = signal::GroupEncrypt(a.Store(), group, kAliceAddr, ToBytes("one"));
    auto c2 = signal::GroupEncrypt(a.Store(), group, kAliceAddr, ToBytes("two"));
    ASSERT_TRUE(c1.has_value() && c2.has_value());
    m1 = *c1;
    m2 = *c2;
  }
  Reload();
  {
    store::SignalStore b(*bob_, signal_, ctx_);
    // To reach the second message bob's chain passes the first one, whose key is then stored under
    // "Keys".
    auto p2 = signal::GroupDecrypt(b.Store(), group, kAliceAddr, m2);
    ASSERT_TRUE(p2.has_value()) << p2.error().Text();
    EXPECT_EQ(ToString(*p2), "two");
  }
  // The sender is written into the SQL because Row binds only two values, the owner and the group.
  const std::string sql = "SELECT sender_key FROM pellix_sender_keys WHERE our_jid=?1 AND chat_id=?2 AND sender_id='100:0'";
  json::object bobs = Row(sql, bob_->GetJID().String(), group);
  json::object alices = Row(sql, alice_->GetJID().String(), group);
  EXPECT_EQ(Keys(bobs), (std::vector<std::string>{"SenderKeyStates"}));
  const json::object& theirs = bobs.at("SenderKeyStates").at(0).as_object();
  const json::object& own = alices.at("SenderKeyStates").at(0).as_object();
  EXPECT_EQ(Keys(theirs),
            (std::vector<std::string>{"Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate", "SigningKeyPublic"}));
  // The distribution message carries only the public signing key. Alice's own row also has the
  // private half, while the public halves and key IDs must agree.
  EXPECT_TRUE(theirs.at("SigningKeyPrivate").is_null());
  EXPECT_EQ(B64(own.at("SigningKeyPrivate")).size(), 32u);
  EXPECT_EQ(B64(own.at("SigningKeyPublic")), B64(theirs.at("SigningKeyPublic")));
  EXPECT_EQ(B64(theirs.at("SigningKeyPublic"))[0], 0x05);
  EXPECT_EQ(own.at("KeyID"), theirs.at("KeyID"));
  ASSERT_EQ(theirs.at("Keys").as_array().size(), 1u);  // the skipped first message's key
  const json::object& kept = theirs.at("Keys").at(0).as_object();
  EXPECT_EQ(Keys(kept), (std::vector<std::string>{"Iteration", "IV", "CipherKey", "Seed"}));
  EXPECT_EQ(Keys(theirs.at("SenderChainKey").as_object()), (std::vector<std::string>{"Iteration", "ChainKey"}));

  // The library reads the stored form and writes back exactly what converts to it again.
  auto ours = bob_->LoadSenderKey(ctx_, group, kAliceAddr);
  ASSERT_TRUE(ours.has_value() && !ours->empty());
  signal::Ref<sender_key_record> record;
  // The bytes come from the stored JSON, so a successful read shows that the library accepts the
  // converted form.
  ASSERT_EQ(sender_key_record_deserialize(record.out(), ours->data(), ours->size(), signal_.get()), 0);
  signal::Buffer written;
  ASSERT_EQ(sender_key_record_serialize(written.out(), record.get()), 0);
  EXPECT_EQ(*store::SignalProtobufSerializer.SenderKeyToJSON(written.view()),
            *bob_->SenderKeys->GetSenderKey(ctx_, group, "100:0"));
  // The JSON is turned back into protobuf and must match the library's bytes exactly.
  EXPECT_EQ(*store::SignalProtobufSerializer.SenderKeyFromJSON(
                *store::SignalProtobufSerializer.SenderKeyToJSON(written.view())),
            written.bytes());

  Reload();
  store::SignalStore b(*bob_, signal_, ctx_);
  // The chain has already moved past this message, so only the kept key read from the row can open
  // it.
  auto p1 = signal::GroupDecrypt(b.Store(), group, kAliceAddr, m1);
  ASSERT_TRUE(p1.has_value()) << p1.error().Text();
  EXPECT_EQ(ToString(*p1), "one");
}

// Counting statements shows where the cache sits: a prefetch costs one query, work under the
// returned context touches no session rows, and PutCachedSessions writes the changes together.
TEST_F(SignalSessionTest, SessionCacheServesABatchWithOneReadAndOneWrite) {
  {
    store::SignalStore a(*alice_, signal_, ctx_);
    ASSERT_TRUE(signal::ProcessBundle(a.Store(), kBobAddr, BobsBundle()).has_value());
  }
  // This row is deliberately invalid JSON, so that the prefetch meets one session it cannot
  // decode.
  ASSERT_TRUE(alice_->Sessions->PutSession(ctx_, "300:0", ToBytes("{not json")).has_value());
  statements_.Reset();
  auto batch = alice_->WithCachedSessions(ctx_, {"200:0", "201:0", "300:0"});
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  // An address without a session is reported as false, but the undecodable one is left out of the
  // map altogether and only logged.
  EXPECT_EQ(batch->Found, (std::unordered_map<std::string, bool>{{"200:0", true}, {"201:0", false}}));
  EXPECT_EQ(logger_->Lines().back().message, "Failed to deserialize session address=300:0");
  EXPECT_EQ(logger_->Lines().back().level, log::Level::kError);
  // Three addresses cost a single query, since GetManySessions puts them all into one IN list.
  EXPECT_EQ(statements_.Count("pellix_sessions"), 1);

  statements_.Reset();
  {
    // Passing batch->Ctx and not `ctx_` is what makes this store use the cached sessions.
    store::SignalStore a(*alice_, signal_, batch->Ctx);
    for (const char* text : {"one", "two", "three"}) {
      auto c = signal::Encrypt(a.Store(), kBobAddr, ToBytes(text));
      ASSERT_TRUE(c.has_value()) << c.error().Text();
    }
    // A fresh session for an address that had none: the engine sees no session and stores one.
    EXPECT_FALSE(*alice_->ContainsSession(ctx_, {"201", 0}));
    // Bob's session is borrowed simply as a valid record to store for an address that has none.
    ASSERT_TRUE(alice_->StoreSession(batch->Ctx, {"201", 0}, *alice_->LoadSession(batch->Ctx, kBobAddr)).has_value());
  }
  EXPECT_EQ(statements_.Count("pellix_sessions"), 1);  // only the ContainsSession above
  // The table still holds the session as it was before the three encryptions, because nothing has
  // been flushed. This read comes after the count above so as not to disturb it.
  const Bytes before = *alice_->Sessions->GetSession(ctx_, "200:0");

  statements_.Reset();
  ASSERT_TRUE(alice_->PutCachedSessions(batch->Ctx).has_value());
  // Only "200:0" and "201:0" changed. With two sessions PutManySessions opens one transaction,
  // hence the single BEGIN.
  EXPECT_EQ(statements_.Count("INSERT INTO pellix_sessions"), 2);
  EXPECT_EQ(statements_.Count("BEGIN"), 1);
  EXPECT_NE(*alice_->Sessions->GetSession(ctx_, "200:0"), before);
  EXPECT_TRUE(*alice_->Sessions->HasSession(ctx_, "201:0"));

  // The cache is emptied: the context now reads the table again, and a second put writes nothing.
  statements_.Reset();
  ASSERT_TRUE(alice_->PutCachedSessions(batch->Ctx).has_value());
  // An empty cache issues no statement at all, not even a BEGIN.
  EXPECT_EQ(statements_.Count(), 0);
  ASSERT_TRUE(alice_->LoadSession(batch->Ctx, kBobAddr).has_value());
  EXPECT_EQ(statements_.Count("pellix_sessions"), 1);

  // Without a cache in the context there is nothing to put; an empty list prefetches nothing.
  statements_.Reset();
  ASSERT_TRUE(alice_->PutCachedSessions(ctx_).has_value());
  auto none = alice_->WithCachedSessions(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Found.empty());
  EXPECT_EQ(statements_.Count(), 0);

  // An undecodable row fails only the load of that address, with its own message.
  auto bad = alice_->LoadSession(ctx_, {"300", 0});
  ASSERT_FALSE(bad.has_value());
  // Only the start of the text is checked, since the rest is the JSON parser's own message.
  EXPECT_TRUE(bad.error().Text().starts_with("failed to deserialize session with 300:0: ")) << bad.error().Text();
}

// Alice's device is shared by all the threads, while each thread has its own peer and its own
// SignalStore objects.
TEST_F(SignalSessionTest, OneLibraryContextServesSeveralThreads) {
  // Each thread talks to its own peer; they share the library context, the database and the LID map.
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<store::Device>> peers;
  std::vector<signal::PreKeyBundle> bundles;
  // The peers are named "300" to "303". They and their bundles are complete before the first
  // thread starts, and the threads only read these vectors.
  for (int i = 0; i < kThreads; ++i) {
    auto peer = SavedDevice(std::to_string(300 + i));
    auto pre_key = peer->PreKeys->GetOrGenPreKeys(ctx_, 1);
    ASSERT_TRUE(pre_key.has_value());
    // The values are given by position, so they must follow the order in which the bundle's fields
    // are declared.
    signal::PreKeyBundle b{peer->RegistrationID, 0, pre_key->front(), peer->SignedPreKey.KeyID,
                           peer->SignedPreKey.Pub, *peer->SignedPreKey.Signature, peer->IdentityKey.Pub};
    peers.push_back(peer);
    bundles.push_back(b);
  }
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  {
    // The destructors of the jthreads join at the end of this block, so all results are in place
    // before `failures` is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while threads run. Everything
      // captured by reference outlives this block.
      threads.emplace_back([&, i] {
        const Address peer_addr{std::to_string(300 + i), 0};
        store::SignalStore a(*alice_, signal_, ctx_);
        store::SignalStore p(*peers[i], signal_, ctx_);
        // A failure here leaves a text in the slot, and the loop condition then skips the
        // messages.
        if (!signal::ProcessBundle(a.Store(), peer_addr, bundles[i])) failures[i] = "bundle";
        for (int n = 0; n < 3 && failures[i].empty(); ++n) {
          auto c = signal::Encrypt(a.Store(), peer_addr, ToBytes("m" + std::to_string(n)));
          if (!c) {
            failures[i] = c.error().Text();
            break;
          }
          // The peers never answer, so alice's sessions keep their pending pre-key; the choice by
          // type works for either kind of message.
          auto plain = c->Type == CIPHERTEXT_PREKEY_TYPE ? signal::DecryptPreKeyMessage(p.Store(), kAliceAddr, c->Serialized)
                                                         : signal::DecryptMessage(p.Store(), kAliceAddr, c->Serialized);
          if (!plain || ToString(*plain) != "m" + std::to_string(n)) failures[i] = "message " + std::to_string(n);
        }
      });
    }
  }
  // Comparing with a vector of empty strings prints the text of whichever thread failed.
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
  // Alice must end up with one session row per peer, so no thread's write was lost.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM pellix_sessions WHERE our_jid='100@s.whatsapp.net'"), kThreads);
}

TEST_F(SignalSessionTest, AdapterAnswersAndFailures) {
  // An unknown signed pre-key ID is an error, unlike an unknown one-time pre-key below, which is a
  // success without a value.
  EXPECT_FALSE(alice_->LoadSignedPreKey(alice_->SignedPreKey.KeyID + 1).has_value());
  EXPECT_EQ(alice_->LoadSignedPreKey(alice_->SignedPreKey.KeyID)->Pub, alice_->SignedPreKey.Pub);
  EXPECT_FALSE(alice_->LoadPreKey(ctx_, 77)->has_value());
  EXPECT_TRUE(alice_->LoadSession(ctx_, kBobAddr)->empty());  // nothing stored: a fresh record
  EXPECT_TRUE(alice_->LoadSenderKey(ctx_, "g@g.us", kBobAddr)->empty());

  // Failures of the stores reach the engine's caller with the address they were about.
  ASSERT_TRUE(alice_->Delete(ctx_).has_value());
  struct Case {
    base::Status status;
    std::string text;
  };
  // Drops the value of a result and keeps only its error, so that calls with different return
  // types fit into one table.
  auto status = [](auto r) { return r ? base::Ok() : base::Fail(r.error()); };
  // The calls run while the list is being built, before the first pass of the loop body.
  for (const Case& c : {
           Case{status(alice_->LoadSession(ctx_, kBobAddr)), "failed to load session with 200:0: "},
           Case{alice_->StoreSession(ctx_, kBobAddr, {}), "failed to store session with 200:0: "},
           Case{status(alice_->ContainsSession(ctx_, kBobAddr)), "failed to check if store has session for 200:0: "},
           Case{alice_->SaveIdentity(ctx_, kBobAddr, bob_->IdentityKey.Pub), "failed to save identity of 200:0: "},
           Case{status(alice_->IsTrustedIdentity(ctx_, kBobAddr, bob_->IdentityKey.Pub)),
                "failed to check if 200:0's identity is trusted: "},
           Case{status(alice_->LoadPreKey(ctx_, 5)), "failed to load prekey 5: "},
           Case{alice_->RemovePreKey(ctx_, 5), "failed to remove prekey 5: "},
           Case{status(alice_->LoadSenderKey(ctx_, "g@g.us", kBobAddr)), "failed to load sender key from 200:0 for g@g.us: "},
       }) {
    ASSERT_FALSE(c.status.has_value()) << c.text;
    // The full text is the adapter's prefix plus the store's error, and the check below shows that
    // wrapping keeps the error's identity.
    EXPECT_EQ(c.status.error().Text(), c.text + "invalid use of deleted device");
    EXPECT_TRUE(c.status.error().Is(store::ErrDeviceDeleted));
  }

  // Through the engine, the store's own error is what the caller sees.
  store::SignalStore b(*bob_, signal_, ctx_);
  store::SignalStore a(*alice_, signal_, ctx_);
  // The load fails inside a callback of the C library, yet the caller gets the original error text
  // and not a bare library code.
  auto failed = signal::Encrypt(a.Store(), kBobAddr, ToBytes("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to load session with 200:0: invalid use of deleted device");
}

}  // namespace
}  // namespace pellix::sqlstore
