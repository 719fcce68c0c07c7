// Trusted-contact tokens and the CS token: the bucket arithmetic as a table, then storage, issuing and pruning
// against a real device store and the scripted service.
#include <sqlite3.h>

#include "pellix/tctoken/buckets.h"
#include "pellix/tctoken/privacy_tokens.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using tctoken::PrivacyTokens;
using types::JID;

base::Time T(int64_t s) { return base::Time::Unix(s); }

TEST(TCTokenBuckets, CutoffExpiryAndDueTable) {
  const auto now = T(1'000'000'000);  // bucket 1653, which began at 999,734,400
  EXPECT_EQ(tctoken::currentTCTokenCutoffTimestamp(now).Unix(), 997'920'000);  // 1650 x 604,800
  struct Case {
    const char* name;
    base::Time t;
    bool expired;
    bool due;  // as a sender timestamp: a new token is due
  };
  const Case cases[] = {
      {"zero time", base::Time{}, true, true},
      {"exactly the cutoff", T(997'920'000), false, true},
      {"a second before the cutoff", T(997'919'999), true, true},
      {"start of the current bucket", T(999'734'400), false, false},
      {"a second before the current bucket", T(999'734'399), false, true},
      {"now", now, false, false},
      {"previous bucket", T(999'734'400 - 604'800), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tctoken::isTCTokenExpired(c.t, now), c.expired) << c.name;
    EXPECT_EQ(tctoken::shouldSendNewTCToken(c.t, now), c.due) << c.name;
  }
}

TEST(TCTokenBuckets, WhoTakesPart) {
  struct Case {
    JID jid;
    bool takes_part;
  };
  const Case cases[] = {
      {JID{"15550002", 0, 0, 0, "s.whatsapp.net"}, true},
      {JID{"15550002", 0, 5, 0, "s.whatsapp.net"}, true},
      {JID{"200000000000001", 0, 3, 0, "lid"}, true},
      {JID{"0", 0, 0, 0, "s.whatsapp.net"}, false},  // the announcement account
      {JID{"867051314767696", 0, 0, 0, "bot"}, false},
      {JID{"120363000000000001", 0, 0, 0, "g.us"}, false},
      {JID{"status", 0, 0, 0, "broadcast"}, false},
      {JID{"120363000000000002", 0, 0, 0, "newsletter"}, false},
      {JID{"15550002", 0, 0, 0, "hosted"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tctoken::shouldSendTCTokenInChatAction(c.jid), c.takes_part) << c.jid.String();
    EXPECT_EQ(tctoken::shouldSendCsToken(c.jid), c.takes_part) << c.jid.String();
  }
  // A phone number matching the bot-number pattern counts as a bot.
  for (const auto& [bot, pn] : types::BotJIDMap()) {
    EXPECT_FALSE(tctoken::shouldSendTCTokenInChatAction(pn)) << pn.String();
    break;
  }
}

const JID kPN{"15550002", 0, 0, 0, "s.whatsapp.net"};
const JID kPNDevice{"15550002", 0, 9, 0, "s.whatsapp.net"};
const JID kLID{"200000000000001", 0, 0, 0, "lid"};
const JID kLIDDevice{"200000000000001", 0, 4, 0, "lid"};

class TCTokenTest : public ClientTest {
 protected:
  // A connected client, and a token object of its own over the client's core with a clock the test moves.
  void Start() {
    service_.Route({"privacy", "set", "tokens"}, [this](testkit::ScriptedSession& s, const Node& n) {
      if (reject_) {
        s.Send(testkit::ScriptedService::ErrorAnswer(n, 500, "internal-server-error"));
      } else {
        s.Send(testkit::ScriptedService::Result(n));
      }
    });
    client_ptr_ = MakeClient(service_);
    ConnectAndLogin(*client_ptr_);
    tokens_ = std::make_unique<PrivacyTokens>(Internals(*client_ptr_).core(), bg_, clock_);
  }
  // The client goes first: it joins its tasks, among them a pruning the token object may have started.
  void TearDown() override {
    client_ptr_.reset();
    ClientTest::TearDown();
    tokens_.reset();
  }
  store::PrivacyTokenStore& Store() { return *client_ptr_->Store->PrivacyTokens; }
  std::optional<store::PrivacyToken> Stored(const JID& j) {
    auto r = Store().GetPrivacyToken(ctx_, j);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  testkit::ScriptedService service_;
  std::shared_ptr<Client> client_ptr_;
  base::Context bg_ = base::Context::Background();
  std::shared_ptr<base::TestClock> clock_ = std::make_shared<base::TestClock>(T(1'000'000'000));
  std::unique_ptr<PrivacyTokens> tokens_;
  std::atomic<bool> reject_{false};
};

TEST_F(TCTokenTest, TokensAreFoundUnderTheLIDOnceItIsKnown) {
  Start();
  auto& t = *tokens_;
  // Unknown LID: the phone number without device is the storage address.
  EXPECT_EQ(t.resolveTCTokenStorageLID(ctx_, kPNDevice), kPN);
  EXPECT_EQ(t.resolveTCTokenStorageLID(ctx_, kLIDDevice), kLID);
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{kPN, Bytes{1, 1}, T(999'000'000), {}}}).has_value());
  auto got = t.ensureTCToken(ctx_, kPNDevice);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Bytes({1, 1}));

  ASSERT_TRUE(client_ptr_->Store->LIDs->PutLIDMapping(ctx_, kLID, kPN).has_value());
  EXPECT_EQ(t.resolveTCTokenStorageLID(ctx_, kPNDevice), kLID);
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{kLID, Bytes{2, 2}, T(999'500'000), {}}}).has_value());
  got = t.ensureTCToken(ctx_, kPN);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes({2, 2}));

  // A token older than the cutoff is no longer handed out; one exactly at it still is.
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{kLID, Bytes{3}, T(997'920'000), {}}}).has_value());
  const JID other_lid{"200000000000009", 0, 0, 0, "lid"};
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{other_lid, Bytes{4}, T(997'919'999), {}}}).has_value());
  got = t.ensureTCToken(ctx_, other_lid);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  got = t.ensureTCToken(ctx_, JID{"200000000000077", 0, 0, 0, "lid"});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(TCTokenTest, EnsureNeedsAnOwnAddress) {
  testkit::ScriptedService service;
  auto c = MakeClient(service, /*paired=*/false);
  PrivacyTokens t(Internals(*c).core(), bg_, clock_);
  auto got = t.ensureTCToken(ctx_, kPN);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNotLoggedIn));
}

TEST_F(TCTokenTest, ValidateAndSetSenderTimestamp) {
  Start();
  auto& t = *tokens_;
  EXPECT_FALSE(t.validateAndSetTCTokenSenderTS(kLID, T(997'919'999)));  // before the cutoff
  EXPECT_TRUE(t.getTCTokenSenderTS(kLID).IsZero());
  EXPECT_FALSE(t.validateAndSetTCTokenSenderTS(kLID, base::Time{}));
  EXPECT_TRUE(t.getTCTokenSenderTS(kLID).IsZero());
  EXPECT_TRUE(t.validateAndSetTCTokenSenderTS(kLIDDevice, T(998'000'000)));
  EXPECT_EQ(t.getTCTokenSenderTS(kLID).Unix(), 998'000'000);
  // Already known: yes, whatever the stored time, and nothing changes.
  EXPECT_TRUE(t.validateAndSetTCTokenSenderTS(kLID, base::Time{}));
  EXPECT_EQ(t.getTCTokenSenderTS(kLID).Unix(), 998'000'000);

  // The map is pruned at most once a week: the first change pruned (nothing), the next week's change drops what
  // has fallen behind the cutoff by then.
  t.setTCTokenSenderTS(kPN, T(999'900'000));
  clock_->Advance(std::chrono::hours(24 * 6));
  t.setTCTokenSenderTS(JID{"15550005", 0, 0, 0, "s.whatsapp.net"}, clock_->Now());
  EXPECT_EQ(t.getTCTokenSenderTS(kLID).Unix(), 998'000'000);
  // Twenty days on the cutoff is 999,734,400: the entry of 998,000,000 goes, the one of 999,900,000 stays.
  clock_->Advance(std::chrono::hours(24 * 14));
  t.setTCTokenSenderTS(JID{"15550006", 0, 0, 0, "s.whatsapp.net"}, clock_->Now());
  EXPECT_TRUE(t.getTCTokenSenderTS(kLID).IsZero());
  EXPECT_EQ(t.getTCTokenSenderTS(kPN).Unix(), 999'900'000);
}

TEST_F(TCTokenTest, IssuingSendsTheIQAndRemembersTheTime) {
  Start();
  auto& t = *tokens_;
  // No stored record: the IQ goes out and the time lives in memory only.
  t.issuePrivacyTokenAndSave(kLIDDevice, T(999'800'000));
  auto iq = service_.WaitFor([](const Node& n) { return n.Tag == "iq" && !n.GetChildrenByTag("tokens").empty(); });
  ASSERT_TRUE(iq.has_value());
  auto ag = iq->AttrGetter();
  EXPECT_EQ(ag.OptionalString("xmlns"), "privacy");
  EXPECT_EQ(ag.OptionalString("type"), "set");
  EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), types::ServerJID);
  const auto& tokens = iq->GetChildByTag({"tokens"});
  ASSERT_EQ(tokens.GetChildren().size(), 1u);
  const auto& token = tokens.GetChildren()[0];
  EXPECT_EQ(token.Tag, "token");
  EXPECT_EQ(token.Attrs.size(), 3u);
  EXPECT_EQ(token.AttrGetter().OptionalJIDOrEmpty("jid"), kLID);
  EXPECT_EQ(token.AttrGetter().OptionalString("t"), "999800000");
  EXPECT_EQ(token.AttrGetter().OptionalString("type"), "trusted_contact");
  EXPECT_EQ(t.getTCTokenSenderTS(kLID).Unix(), 999'800'000);
  EXPECT_FALSE(Stored(kLID).has_value());

  // With a stored token the sender time is written beside it.
  const JID peer{"200000000000002", 0, 0, 0, "lid"};
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{peer, Bytes{9}, T(999'000'000), {}}}).has_value());
  t.issuePrivacyTokenAndSave(peer, T(999'800'001));
  auto stored = Stored(peer);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->SenderTimestamp.Unix(), 999'800'001);
  EXPECT_EQ(stored->Token, Bytes{9});

  // A refused IQ changes nothing.
  reject_ = true;
  const JID refused{"200000000000003", 0, 0, 0, "lid"};
  t.issuePrivacyTokenAndSave(refused, T(999'800'002));
  EXPECT_TRUE(t.getTCTokenSenderTS(refused).IsZero());
  EXPECT_EQ(lines_->Count("Failed to issue privacy token for 200000000000003@lid"), 1);
}

// Holds SQLite's write lock on the store file, so a pruning started meanwhile cannot finish.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    if (ok_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

TEST_F(TCTokenTest, StorePruningAtMostDailyAndOneAtATime) {
  Start();
  auto& t = *tokens_;
  const JID old_peer{"200000000000010", 0, 0, 0, "lid"};
  const JID fresh_peer{"200000000000011", 0, 0, 0, "lid"};
  ASSERT_TRUE(Store().PutPrivacyTokens(ctx_, {{old_peer, Bytes{1}, T(997'919'999), {}},
                                              {fresh_peer, Bytes{2}, T(997'920'000), {}}})
                  .has_value());
  // The first call prunes, in the background: the caller gets its answer at once.
  auto got = t.ensureTCToken(ctx_, fresh_peer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes{2});
  ASSERT_TRUE(testkit::Eventually([&] { return !Stored(old_peer).has_value(); }));
  EXPECT_TRUE(Stored(fresh_peer).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Removed 1 expired tctokens from DB") == 1; }));

  // Within 24 hours: none.
  clock_->Advance(std::chrono::hours(23));
  EXPECT_FALSE(t.deleteExpiredPrivacyTokens());

  // After a day one starts; while it cannot finish, another call does not start a second.
  clock_->Advance(std::chrono::hours(2));
  {
    WriteLock lock(dir_.File("store.db"));
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(t.deleteExpiredPrivacyTokens());
    clock_->Advance(std::chrono::hours(25));
    EXPECT_FALSE(t.deleteExpiredPrivacyTokens());
  }
  // Once it has ended the next one may start.
  EXPECT_TRUE(testkit::Eventually([&] { return t.deleteExpiredPrivacyTokens(); }));
}

TEST_F(TCTokenTest, LoginPrunesExpiredTokens) {
  auto c = MakeClient(service_);
  const JID old_peer{"200000000000020", 0, 0, 0, "lid"};
  ASSERT_TRUE(c->Store->PrivacyTokens->PutPrivacyTokens(ctx_, {{old_peer, Bytes{1}, T(1'000), {}}}).has_value());
  ConnectAndLogin(*c);
  EXPECT_TRUE(testkit::Eventually([&] {
    auto r = c->Store->PrivacyTokens->GetPrivacyToken(ctx_, old_peer);
    return r.has_value() && !r->has_value();
  }));
}

// Computed by testdata/cs_token_vector.py.
constexpr std::string_view kSalt = "101112131415161718191a1b1c1d1e1f2021222324252627";
constexpr std::string_view kToken = "4f0fdf4448eb6ed7e2c1e9a94bcef9723611b354cb434e282c57dd3ea790ae14";

TEST_F(TCTokenTest, CSTokenIsTheHMACOfTheRecipientsLID) {
  Start();
  auto& cs = Internals(*client_ptr_).csTokens();
  // No salt: no token, and nothing logged.
  EXPECT_FALSE(cs.generateCsToken(ctx_, kLID).has_value());
  EXPECT_EQ(lines_->Count("NCT salt"), 0);
  EXPECT_EQ(lines_->Count("cstoken"), 0);

  ASSERT_TRUE(cs.storeNCTSalt(ctx_, *FromHex(kSalt)).has_value());
  EXPECT_EQ(lines_->Count("Stored new NCT salt"), 1);
  struct Case {
    JID recipient;
    std::optional<std::string_view> token;
  };
  const std::vector<Case> before_mapping = {
      {kLID, kToken},
      {kLIDDevice, kToken},
      {kPN, std::nullopt},  // its LID is not known yet
      {JID{"0", 0, 0, 0, "s.whatsapp.net"}, std::nullopt},
      {JID{"867051314767696", 0, 0, 0, "bot"}, std::nullopt},
      {JID{"120363000000000001", 0, 0, 0, "g.us"}, std::nullopt},
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto got = cs.generateCsToken(ctx_, c.recipient);
      ASSERT_EQ(got.has_value(), c.token.has_value()) << c.recipient.String();
      if (got) {
        EXPECT_EQ(Hex(*got), *c.token) << c.recipient.String();
      }
    }
  };
  check(before_mapping);
  ASSERT_TRUE(client_ptr_->Store->LIDs->PutLIDMapping(ctx_, kLID, kPN).has_value());
  check({{kPN, kToken}, {kPNDevice, kToken}});

  // An empty salt keeps the stored one; clearing removes it, and clearing again succeeds.
  ASSERT_TRUE(cs.storeNCTSalt(ctx_, {}).has_value());
  check({{kLID, kToken}});
  ASSERT_TRUE(cs.clearNCTSalt(ctx_).has_value());
  check({{kLID, std::nullopt}});
  ASSERT_TRUE(cs.clearNCTSalt(ctx_).has_value());
}

}  // namespace
}  // namespace pellix::testing
