// The facade's message-content calls answer as the client does for the message that content came in: the protocol
// receipts go once the history chunk they queued is stored, and the chunk's blob is deleted after them; a failed
// handler sends neither.
#include <gtest/gtest.h>

#include <atomic>

#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/history_blob.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"

namespace pellix::facade {
namespace {

using binary::Node;
using History = WAWebProtobufsHistorySync::HistorySync;

class FacadeAnswersTest : public testing::ClientTest {};

// All cases share one client, one session and one media host, so what earlier cases left behind
// stays visible and each case must be told apart by its own ID and handle.
TEST_F(FacadeAnswersTest, ContentCallsSendTheProtocolReceiptsAndDeleteTheChunksBlob) {
  enum class Call { kHandleProtocolMessage, kProcessProtocolParts, kHandleDecryptedMessage };
  struct Case {
    std::string name;
    Call call;
    bool handler_fails;
  };
  const std::vector<Case> cases = {
      {"HandleProtocolMessage", Call::kHandleProtocolMessage, false},
      {"ProcessProtocolParts", Call::kProcessProtocolParts, false},
      {"HandleDecryptedMessage", Call::kHandleDecryptedMessage, false},
      {"HandleDecryptedMessage with a failing handler", Call::kHandleDecryptedMessage, true},
  };
  testkit::ScriptedService service;
  testkit::MediaHost media;
  testkit::ServeMediaConn(service, media.Hostname());
  auto c = MakeClient(service);
  auto endpoint = service.Endpoint();
  endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
  testing::SetService(*c, endpoint);
  c->Timing.HistorySyncIdle = std::chrono::milliseconds(200);
  // Atomic because the event handler may run on another thread than the loop that changes the flag
  // between cases.
  std::atomic<bool> fail_history = false;
  // Only history events can fail, and only while the flag is set; login and all other events are
  // reported as handled.
  c->AddEventHandlerWithSuccessStatus(
      [&](const events::Event& e) { return !(e.Is<events::HistorySync>() && fail_history.load()); });
  ConnectAndLogin(*c);
  auto d = c->DangerousInternals();
  auto session = service.Session(0);
  ASSERT_TRUE(session);
  const types::JID me = c->Store->GetJID();

  // Rereads the whole session on each call, so it can be polled, and keeps the order of arrival,
  // which the final comparison relies on.
  auto receipts = [&](const std::string& id) {
    std::vector<std::string> types;
    for (const auto& n : session->Received()) {
      if (n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == id) {
        types.push_back(n.AttrGetter().OptionalString("type"));
      }
    }
    return types;
  };
  // This is a substring match: "handle-1" would also count a request for "handle-10". With four
  // cases the numbers stay at one digit.
  auto deleted = [&](const std::string& handle) {
    int n = 0;
    for (const auto& r : media.Requests()) n += r.method == "DELETE" && r.target.find("e_handle=" + handle) != std::string::npos;
    return n;
  };

  // A running total over the whole test, which is why each case compares it with its own starting
  // count.
  auto chunks = [&] {
    int n = 0;
    for (const auto& e : events_->All()) n += e.Is<events::HistorySync>();
    return n;
  };

  int seq = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fail_history = tc.handler_fails;
    // The counter is raised before use, so the first case gets FACADE-1, handle-1, chunk order 1
    // and a blob path ending in facade-1.
    const std::string id = "FACADE-" + std::to_string(++seq);
    const std::string handle = "handle-" + std::to_string(seq);
    History history;
    history.set_synctype(History::RECENT);
    history.set_chunkorder(seq);
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* pm = msg->mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = testkit::HistoryBlob(media, "/v/t62.history/facade-" + std::to_string(seq), history);
    pm->mutable_historysyncnotification()->set_enchandle(handle);
    types::MessageInfo info;
    info.ID = id;
    info.Chat = me.ToNonAD();
    info.Sender = types::JID{me.User, 0, 0, 0, std::string(types::DefaultUserServer)};
    info.IsFromMe = true;
    info.Category = "peer";
    info.Type = "peer_msg";
    // Taken before the call, since the event may already have arrived when the call returns.
    const int chunks_before = chunks();
    switch (tc.call) {
      case Call::kHandleProtocolMessage:
        EXPECT_TRUE(d.HandleProtocolMessage(ctx_, info, *msg));
        break;
      case Call::kProcessProtocolParts:
        EXPECT_TRUE(d.ProcessProtocolParts(ctx_, info, *msg));
        break;
      case Call::kHandleDecryptedMessage:
        // False is expected with the succeeding and with the failing handler alike, so this result
        // does not tell the two apart; the receipts and the delete request do.
        EXPECT_FALSE(d.HandleDecryptedMessage(ctx_, info, msg, 0));
        break;
    }
    // The failing case must see its event as well: this shows that the handler was reached, and
    // that the missing receipts are not due to a chunk that never came.
    ASSERT_TRUE(testkit::Eventually([&] { return chunks() == chunks_before + 1; }));
    if (tc.handler_fails) {
      // Whatever a later moment brings, nothing of this message may go: settle on the loop having moved on.
      auto& q = testing::Internals(*c).receiver().historySync();
      ASSERT_TRUE(testkit::Eventually([&] { return !q.LoopRunning(); }));
      EXPECT_EQ(receipts(id), std::vector<std::string>{});
      EXPECT_EQ(deleted(handle), 0);
      continue;
    }
    ASSERT_TRUE(testkit::Eventually([&] { return deleted(handle) == 1; })) << deleted(handle);
    // The wait accepts two or more receipts, so a surplus one does not stall it but fails the
    // exact comparison below, which also checks the order.
    EXPECT_TRUE(testkit::Eventually([&] { return receipts(id).size() >= 2; }));
    EXPECT_EQ(receipts(id), (std::vector<std::string>{"hist_sync", "peer_msg"}));
  }
}

}  // namespace
}  // namespace pellix::facade
