// Remembered messages for retries (the ring, the alternate chat, the hook, the persistent store) and the limits on
// retries: the bounded per-device counter and the session-recreation history.
#include "pellix/delivery/recent_messages.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/signal_store.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using types::JID;
using WAWebProtobufsE2E::Message;

const JID kPN{"15550002", 0, 0, 0, "s.whatsapp.net"};
const JID kLID{"200000000000002", 0, 0, 0, "lid"};
const JID kRequester{"200000000000002", 0, 4, 0, "lid"};

std::shared_ptr<const Message> Text(std::string text) {
  auto m = std::make_shared<Message>();
  m->set_conversation(std::move(text));
  return m;
}

events::Receipt RetryFrom(JID chat, JID sender) {
  events::Receipt r;
  r.Chat = std::move(chat);
  r.Sender = std::move(sender);
  r.Type = types::ReceiptTypeRetry;
  return r;
}

class RecentMessagesTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client_ptr_ = MakeClient(service_);
    recent_ = std::make_unique<delivery::RecentMessages>(Internals(*client_ptr_).core(), use_store_, hook_, clock_);
  }

  testkit::ScriptedService service_;
  std::shared_ptr<Client> client_ptr_;
  bool use_store_ = false;
  GetMessageForRetryFunc hook_;
  std::shared_ptr<base::TestClock> clock_ = std::make_shared<base::TestClock>(base::Time::Unix(1'700'000'000));
  std::unique_ptr<delivery::RecentMessages> recent_;
};

TEST_F(RecentMessagesTest, RingKeepsTheLast256) {
  for (int i = 0; i <= 256; ++i) {
    ASSERT_TRUE(recent_->addRecentMessage(ctx_, kPN, "id" + std::to_string(i), Text("m" + std::to_string(i)), nullptr)
                    .has_value());
  }
  EXPECT_TRUE(recent_->getRecentMessage(kPN, "id0").IsEmpty());
  auto second = recent_->getRecentMessage(kPN, "id1");
  ASSERT_FALSE(second.IsEmpty());
  EXPECT_EQ(second.wa->conversation(), "m1");
  EXPECT_EQ(recent_->getRecentMessage(kPN, "id256").wa->conversation(), "m256");
  EXPECT_TRUE(recent_->getRecentMessage(kLID, "id1").IsEmpty());  // keyed by the address it was sent to
}

TEST_F(RecentMessagesTest, LookupOrder) {
  ASSERT_TRUE(client_ptr_->Store->LIDs->PutLIDMapping(ctx_, kLID, kPN).has_value());
  ASSERT_TRUE(recent_->addRecentMessage(ctx_, kPN, "sent-to-pn", Text("by phone number"), nullptr).has_value());
  // Asked for from the LID chat: found under the phone number.
  auto found = recent_->getMessageForRetry(ctx_, RetryFrom(kLID, kRequester), "sent-to-pn");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->wa->conversation(), "by phone number");
  EXPECT_EQ(lines_->Count("Found message in local cache with alternate chat JID 15550002@s.whatsapp.net"), 1);

  // Unknown to the ring: the hook, given the requester, the chat and the id.
  std::vector<std::string> asked;
  hook_ = [&](const JID& requester, const JID& chat, const std::string& id) {
    asked.push_back(requester.String() + " " + chat.String() + " " + id);
    auto m = std::make_shared<Message>();
    if (id == "known") m->set_conversation("from the hook");
    return id == "known" ? m : nullptr;
  };
  found = recent_->getMessageForRetry(ctx_, RetryFrom(kLID, kRequester), "known");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->wa->conversation(), "from the hook");
  found = recent_->getMessageForRetry(ctx_, RetryFrom(kLID, kRequester), "unknown");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"200000000000002:4@lid 200000000000002@lid known",
                                             "200000000000002:4@lid 200000000000002@lid unknown"}));
}

TEST_F(RecentMessagesTest, PersistentRetryStore) {
  use_store_ = true;
  ASSERT_TRUE(client_ptr_->Store->LIDs->PutLIDMapping(ctx_, kLID, kPN).has_value());
  ASSERT_TRUE(recent_->addRecentMessage(ctx_, kLID, "stored-wa", Text("kept"), nullptr).has_value());
  auto app = std::make_shared<WAMsgApplication::MessageApplication>();
  app->mutable_metadata()->set_frankingkey("fk");
  ASSERT_TRUE(recent_->addRecentMessage(ctx_, kLID, "stored-fb", nullptr, app).has_value());

  // A fresh ring (as after a restart) finds them in the store, under the chat or its alternate.
  recent_ = std::make_unique<delivery::RecentMessages>(Internals(*client_ptr_).core(), use_store_, hook_, clock_);
  auto wa = recent_->getMessageForRetry(ctx_, RetryFrom(kPN, kRequester), "stored-wa");
  ASSERT_TRUE(wa.has_value()) << wa.error().Text();
  ASSERT_TRUE(wa->has_value() && (*wa)->wa);
  EXPECT_EQ((*wa)->wa->conversation(), "kept");
  auto fb = recent_->getMessageForRetry(ctx_, RetryFrom(kLID, kRequester), "stored-fb");
  ASSERT_TRUE(fb.has_value()) << fb.error().Text();
  ASSERT_TRUE(fb->has_value() && (*fb)->fb);
  EXPECT_EQ((*fb)->fb->metadata().frankingkey(), "fk");

  auto missing = recent_->getMessageForRetry(ctx_, RetryFrom(kLID, kRequester), "never-sent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("failed to get message from retry store: ")) << missing.error().Text();
}

TEST(RecentMessageFormat, ParseTable) {
  auto wa = proto::Encode(*Text("hi")).value();
  struct Case {
    std::string format;
    Bytes data;
    std::string want;  // "wa", "fb" or the error's text
  };
  const std::vector<Case> cases = {
      {"wa", Bytes(wa.begin(), wa.end()), "wa"},
      {"fb", Bytes{}, "fb"},
      {"xx", Bytes{}, "unknown format in retry store: xx"},
  };
  for (const auto& tc : cases) {
    auto got = parseRecentMessage(tc.format, tc.data);
    std::string seen = got ? (got->wa ? "wa" : got->fb ? "fb" : "none") : got.error().Text();
    EXPECT_EQ(seen, tc.want) << tc.format;
  }
  EXPECT_FALSE(parseRecentMessage("wa", Bytes{0xff, 0xff}).has_value());
}

TEST(RetryCounter, CountsPerDeviceAndStaysBounded) {
  auto clock = std::make_shared<base::TestClock>(base::Time::Unix(1'700'000'000));
  delivery::RetryCounter counter(clock);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(counter.Increment(kRequester, "m1"), i);
  // Another device of the same user counts on its own.
  EXPECT_EQ(counter.Increment(JID{"200000000000002", 0, 5, 0, "lid"}, "m1"), 1);

  // A day without requests forgets the pair.
  clock->Advance(std::chrono::hours(25));
  EXPECT_EQ(counter.Increment(kRequester, "m2"), 1);
  EXPECT_EQ(counter.Size(), 1u);
  EXPECT_EQ(counter.Increment(kRequester, "m1"), 1);

  // Beyond the capacity the least recently asked pair goes.
  for (size_t i = 0; i < delivery::kRetryCounterCapacity + 5; ++i) counter.Increment(kRequester, "x" + std::to_string(i));
  EXPECT_EQ(counter.Size(), delivery::kRetryCounterCapacity);
  EXPECT_EQ(counter.Increment(kRequester, "x" + std::to_string(delivery::kRetryCounterCapacity + 4)), 2);
  EXPECT_EQ(counter.Increment(kRequester, "x0"), 1);
}

TEST_F(RecentMessagesTest, SessionRecreationHistory) {
  delivery::SessionRecreateHistory history(Internals(*client_ptr_).core(), clock_);
  // No session: rebuild, whatever the count.
  auto [reason, yes] = history.shouldRecreateSession(ctx_, 1, kRequester);
  EXPECT_TRUE(yes);
  EXPECT_EQ(reason, "we don't have a Signal session with them");

  ASSERT_TRUE(client_ptr_->Store->Sessions
                  ->PutSession(ctx_, store::SignalAddressOf(kRequester).String(), Bytes{1, 2, 3})
                  .has_value());
  struct Step {
    std::chrono::minutes advance;
    int count;
    bool want;
  };
  // The rebuild above was recorded: 30 minutes on, a second retry uses the session; 61 minutes on it rebuilds and
  // records the time again; a first retry never rebuilds an existing session.
  const Step steps[] = {{std::chrono::minutes(30), 2, false}, {std::chrono::minutes(31), 2, true},
                        {std::chrono::minutes(30), 3, false}, {std::chrono::minutes(120), 1, false}};
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    auto [why, rebuild] = history.shouldRecreateSession(ctx_, s.count, kRequester);
    EXPECT_EQ(rebuild, s.want) << s.advance.count() << " " << s.count;
    EXPECT_EQ(why, s.want ? "retry count > 1 and over an hour since last recreation" : "");
  }
  // A device never rebuilt before with a session and a second retry: rebuild.
  const JID other{"200000000000003", 0, 1, 0, "lid"};
  ASSERT_TRUE(client_ptr_->Store->Sessions->PutSession(ctx_, store::SignalAddressOf(other).String(), Bytes{1}).has_value());
  EXPECT_TRUE(history.shouldRecreateSession(ctx_, 2, other).second);
}

}  // namespace
}  // namespace pellix::testing
