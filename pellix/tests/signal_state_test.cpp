// The client's Signal lock over real Signal sessions on two devices, each with its own SQLite file: a decryption and an
// encryption batch on the same session never undo each other's ratchet step, and a decryption transaction commits the
// session change together with what it saves, or neither.
#include "pellix/signal_state.h"

#include <gtest/gtest.h>
#include <signal/protocol.h>

#include <atomic>
#include <thread>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "testkit/eventually.h"
#include "testkit/pellix/placeholder_account.h"

namespace pellix {
namespace {

using signal::Address;

// One device with its own database file and its own library context.
class Peer {
 public:
  explicit Peer(const std::string& user) {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"), sqlstore::testing::StoreOptions(nullptr));
    EXPECT_TRUE(db.has_value());
    auto container = sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
    EXPECT_TRUE(container.has_value());
    container_ = *container;
    EXPECT_TRUE(container_->Upgrade(ctx_).has_value());
    device = container_->NewDevice();
    auto account = testkit::PlaceholderAccount();
    device->UpdateIdentity([&](store::DeviceIdentity& identity) {
      identity.ID = types::JID{user, 0, 0, 0, std::string(types::DefaultUserServer)};
      identity.Account = account;
    });
    auto saved = device->Save(ctx_);
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
  }

  // The published keys, with one fresh one-time pre-key.
  signal::PreKeyBundle Bundle() {
    auto pre_keys = device->PreKeys->GetOrGenPreKeys(ctx_, 1);
    EXPECT_TRUE(pre_keys.has_value());
    return signal::PreKeyBundle{device->RegistrationID,       0, pre_keys->front(), device->SignedPreKey.KeyID,
                                device->SignedPreKey.Pub, *device->SignedPreKey.Signature, device->IdentityKey.Pub};
  }

  Bytes Encrypt(const Address& to, std::string_view text) {
    store::SignalStore s(*device, context_, ctx_);
    auto c = signal::Encrypt(s.Store(), to, ToBytes(text));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? c->Serialized : Bytes{};
  }

  // The plaintext, or the error's text.
  std::string Decrypt(const Address& from, ByteView message, bool pre_key = false) {
    store::SignalStore s(*device, context_, ctx_);
    auto p = pre_key ? signal::DecryptPreKeyMessage(s.Store(), from, message)
                     : signal::DecryptMessage(s.Store(), from, message);
    return p ? ToString(*p) : "error: " + p.error().Text();
  }

  std::shared_ptr<store::Device> device;

 private:
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<sqlstore::Container> container_;
  signal::Context context_;
};

class SignalStateTest : public ::testing::Test {
 protected:
  // Alice (the client) opens a session from bob's bundle; bob reads her first message and so has the session too.
  void SetUp() override {
    Bytes first;
    auto opened = state_.EncryptBatch(ctx_, {kBob}, [&](SignalState::EncryptionBatch& batch) {
      auto has = batch.HasSession(kBob);
      EXPECT_TRUE(has.has_value() && !*has);
      if (auto s = batch.ProcessBundle(kBob, bob_.Bundle()); !s) return s;
      EXPECT_TRUE(*batch.HasSession(kBob));
      auto c = batch.Encrypt(kBob, ToBytes("hello"));
      if (!c) return base::Status(base::Fail(c.error()));
      EXPECT_EQ(c->Type, CIPHERTEXT_PREKEY_TYPE);
      first = c->Serialized;
      return base::Ok();
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    ASSERT_EQ(bob_.Decrypt(kAlice, first, true), "hello");
  }

  // The message, or the error's text, as alice reads it under the lock.
  std::string AliceReads(ByteView message) {
    std::string out;
    auto s = state_.DecryptionTxn(ctx_, [&](SignalState::Locked& locked) {
      auto p = signal::DecryptMessage(locked.Engine(), kBob, message);
      if (!p) return base::Status(base::Fail(p.error()));
      out = ToString(*p);
      return base::Ok();
    });
    return s ? out : "error: " + s.error().Text();
  }

  Bytes AliceWrites(std::string_view text) {
    Bytes out;
    auto s = state_.EncryptBatch(ctx_, {kBob}, [&](SignalState::EncryptionBatch& batch) {
      auto c = batch.Encrypt(kBob, ToBytes(text));
      if (!c) return base::Status(base::Fail(c.error()));
      out = c->Serialized;
      return base::Ok();
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return out;
  }

  const Address kAlice{"100", 0};
  const Address kBob{"200", 0};
  base::Context ctx_ = base::Context::Background();
  Peer alice_{"100"};
  Peer bob_{"200"};
  SignalState state_{alice_.device};
};

TEST_F(SignalStateTest, DecryptionWaitsForTheBatchThatHoldsTheSameSession) {
  const Bytes r1 = bob_.Encrypt(kAlice, "r1");
  const Bytes r2 = bob_.Encrypt(kAlice, "r2");

  // The batch has read the session and encrypted with it; a decryption of bob's answer starts now. It must wait for
  // the batch's write-back: were it to read the stored session first, one of the two ratchet steps would be lost.
  std::string read;
  std::atomic<bool> decrypted{false};
  std::jthread reader;
  Bytes m1;
  auto batch = state_.EncryptBatch(ctx_, {kBob}, [&](SignalState::EncryptionBatch& b) {
    auto c = b.Encrypt(kBob, ToBytes("m1"));
    if (!c) return base::Status(base::Fail(c.error()));
    m1 = c->Serialized;
    reader = std::jthread([&] {
      read = AliceReads(r1);
      decrypted = true;
    });
    EXPECT_TRUE(testkit::Eventually([&] { return state_.Waiting() == 1 || decrypted.load(); }));
    return base::Ok();
  });
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  reader.join();
  EXPECT_EQ(read, "r1");

  // Both steps are in the stored session: bob's message is not taken twice, and both ends go on talking.
  EXPECT_EQ(AliceReads(r1).rfind("error: ", 0), 0u) << "a replay was accepted: the decryption was rolled back";
  EXPECT_EQ(bob_.Decrypt(kAlice, m1, true), "m1");
  EXPECT_EQ(bob_.Decrypt(kAlice, AliceWrites("m2")), "m2");
  EXPECT_EQ(AliceReads(r2), "r2");
}

TEST_F(SignalStateTest, ConcurrentBatchesAndDecryptionsKeepEveryRatchetStep) {
  constexpr int kMessages = 40;
  std::vector<Bytes> from_bob;
  for (int i = 0; i < kMessages; ++i) from_bob.push_back(bob_.Encrypt(kAlice, "b" + std::to_string(i)));

  std::vector<Bytes> to_bob;
  std::vector<std::string> read(kMessages);
  {
    std::jthread reader([&] {
      for (int i = 0; i < kMessages; ++i) read[i] = AliceReads(from_bob[i]);
    });
    for (int i = 0; i < kMessages; ++i) to_bob.push_back(AliceWrites("a" + std::to_string(i)));
  }
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(read[i], "b" + std::to_string(i));
    EXPECT_EQ(AliceReads(from_bob[i]).rfind("error: ", 0), 0u) << "message " << i << " was accepted twice";
  }
  // Bob reads alice's messages in order; the first ones may still be pre-key messages.
  for (int i = 0; i < kMessages; ++i) {
    std::string got = bob_.Decrypt(kAlice, to_bob[i]);
    if (got != "a" + std::to_string(i)) got = bob_.Decrypt(kAlice, to_bob[i], true);
    EXPECT_EQ(got, "a" + std::to_string(i));
  }
}

TEST_F(SignalStateTest, AFailedDecryptionTransactionKeepsNeitherSessionNorBufferedPlaintext) {
  const Bytes r1 = bob_.Encrypt(kAlice, "r1");
  const Bytes hash(32, 7);
  auto failed = state_.DecryptionTxn(ctx_, [&](SignalState::Locked& locked) {
    auto p = signal::DecryptMessage(locked.Engine(), kBob, r1);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(locked.Device().EventBuffer->PutBufferedEvent(locked.Ctx(), hash, *p, base::Time::Now()).has_value());
    return base::Status(base::Fail(base::Error::New("handler failed")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "handler failed");
  EXPECT_FALSE(alice_.device->EventBuffer->GetBufferedEvent(ctx_, hash)->has_value());
  EXPECT_EQ(AliceReads(r1), "r1");  // the session change was not kept either

  // Committed: the plaintext is buffered and the message is used up.
  const Bytes r2 = bob_.Encrypt(kAlice, "r2");
  auto ok = state_.DecryptionTxn(ctx_, [&](SignalState::Locked& locked) {
    auto p = signal::DecryptMessage(locked.Engine(), kBob, r2);
    if (!p) return base::Status(base::Fail(p.error()));
    return locked.Device().EventBuffer->PutBufferedEvent(locked.Ctx(), hash, *p, base::Time::Now());
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto buffered = alice_.device->EventBuffer->GetBufferedEvent(ctx_, hash);
  ASSERT_TRUE(buffered.has_value() && buffered->has_value());
  EXPECT_EQ(ToString((*buffered)->Plaintext), "r2");
  EXPECT_EQ(AliceReads(r2).rfind("error: ", 0), 0u);
}

TEST_F(SignalStateTest, ClearingAnIdentityInsideABatchDropsTheCachedSessionToo) {
  Peer bob_again{"200"};  // bob reinstalled: new identity, same address
  auto s = state_.EncryptBatch(ctx_, {kBob}, [&](SignalState::EncryptionBatch& batch) {
    EXPECT_TRUE(*batch.HasSession(kBob));
    auto refused = batch.ProcessBundle(kBob, bob_again.Bundle());
    EXPECT_FALSE(refused.has_value());  // the old identity is still trusted, so the new one is not
    if (auto c = batch.ClearIdentity(kBob); !c) return c;
    EXPECT_FALSE(*batch.HasSession(kBob));
    EXPECT_FALSE(batch.Encrypt(kBob, ToBytes("x")).has_value());  // the cached session is gone as well
    return batch.ProcessBundle(kBob, bob_again.Bundle());
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  Bytes m = AliceWrites("again");
  EXPECT_EQ(bob_again.Decrypt(kAlice, m, true), "again");
  EXPECT_TRUE(*alice_.device->Identities->IsTrustedIdentity(ctx_, "200:0", bob_again.device->IdentityKey.Pub));

  // Deleting the session outside a batch takes the lock as well, and the next batch finds none.
  ASSERT_TRUE(state_.DeleteSession(ctx_, kBob).has_value());
  auto missing = state_.WithoutSession(ctx_, {kBob, {"300", 1}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->size(), 2u);
}

}  // namespace
}  // namespace pellix
