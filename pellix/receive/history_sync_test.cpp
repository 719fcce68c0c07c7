// History sync: the own phone announces chunks in protocol messages; the client receipts them, works them off in
// order on one loop task, stores what it needs from them and delivers each as an event.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/manual_reset_event.h"
#include "pellix/proto/proto_util.h"
#include "pellix/receive/receiver.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/app_state_crypto.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/history_blob.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"
#include "testkit/thread_count.h"

namespace pellix::testing {
namespace {

using binary::Node;
using types::JID;
using History = WAWebProtobufsHistorySync::HistorySync;

// zlib's own compressor, so the client's inflate is checked against bytes it did not make.
std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     data.size()),
            Z_OK);
  out.resize(size);
  return out;
}

History Chunk(uint32_t order) {
  History h;
  h.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  h.set_chunkorder(order);
  return h;
}

std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> Inline(const History& h) {
  auto n = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  n->set_initialhistbootstrapinlinepayload(Deflate(h.SerializeAsString()));
  n->set_chunkorder(h.chunkorder());
  return n;
}

class HistorySyncTest : public ClientTest {
 protected:
  Client& Start(const std::function<void(Client&)>& configure = {}) {
    auto& c = *MakeClient(service_);
    c.Timing.HistorySyncIdle = std::chrono::milliseconds(200);
    if (configure) configure(c);
    ConnectAndLogin(c);
    me_ = c.Store->GetJID();
    return c;
  }

  // The same, with the blobs served from a media host the client trusts.
  Client& StartWithMedia(testkit::MediaHost& media, const std::function<void(Client&)>& configure = {}) {
    testkit::ServeMediaConn(service_, media.Hostname());
    return Start([&](Client& c) {
      auto endpoint = service_.Endpoint();
      endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
      SetService(c, endpoint);
      if (configure) configure(c);
    });
  }

  // The own primary phone with a session to the client.
  std::shared_ptr<testkit::FakeDevice> Phone(Client& c) {
    auto phone = testkit::FakeDevice::New(JID{me_.User, 0, 0, 0, std::string(types::DefaultUserServer)});
    EXPECT_TRUE(phone.has_value());
    auto one_time = c.Store->PreKeys->GenOnePreKey(ctx_);
    EXPECT_TRUE((*phone)->StartSession(me_, testkit::BundleOf(*c.Store, me_.Device, *one_time)).has_value());
    return *phone;
  }

  Node Protocol(testkit::FakeDevice& phone, const WAWebProtobufsE2E::ProtocolMessage& pm, const std::string& id) {
    WAWebProtobufsE2E::Message m;
    *m.mutable_protocolmessage() = pm;
    auto node = phone.Message(me_, AsBytes(m.SerializeAsString()), id);
    EXPECT_TRUE(node.has_value());
    return *node;
  }

  std::vector<uint32_t> Chunks() {
    std::vector<uint32_t> out;
    for (const auto& e : events_->All()) {
      if (auto* h = e.As<events::HistorySync>()) out.push_back(h->Data->chunkorder());
    }
    return out;
  }

  testkit::ScriptedService service_;
  JID me_;
};

TEST_F(HistorySyncTest, AnInlineChunkFromThePhoneIsReceiptedStoredAndDelivered) {
  auto& c = Start();
  auto phone = Phone(c);
  History h = Chunk(1);
  h.set_nctsalt("salt-bytes");
  auto* mapping = h.add_phonenumbertolidmappings();
  mapping->set_pnjid("15550077@c.us");
  mapping->set_lidjid("88880077@lid");
  auto* bad = h.add_phonenumbertolidmappings();
  bad->set_pnjid("15550078@s.whatsapp.net");
  bad->set_lidjid("1.2.3:x@");
  auto* conv = h.add_conversations();
  conv->set_id("15550077@s.whatsapp.net");
  auto* msg = conv->add_messages()->mutable_message();
  msg->mutable_key()->set_id("OLD1");
  msg->mutable_key()->set_fromme(false);
  msg->set_messagesecret(std::string(32, 's'));
  WAWebProtobufsE2E::ProtocolMessage pm;
  pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm.mutable_historysyncnotification() = *Inline(h);
  ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HS1")));

  auto hist = service_.WaitFor([](const Node& n) {
    return n.Tag == "receipt" && n.AttrGetter().OptionalString("type") == "hist_sync";
  });
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ(hist->AttrGetter().OptionalString("id"), "HS1");
  EXPECT_EQ(hist->AttrGetter().OptionalJIDOrEmpty("to"), me_.ToNonAD());
  EXPECT_EQ(hist->Attrs.size(), 3u);
  auto receipt = service_.WaitFor([](const Node& n) {
    return n.Tag == "receipt" && n.AttrGetter().OptionalString("type") == "sender";
  });
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->AttrGetter().OptionalString("id"), "HS1");
  ASSERT_TRUE(testkit::Eventually([&] { return Chunks() == std::vector<uint32_t>{1}; }));

  // The stored parts: the salt, the mapping (legacy server moved, the unparsable one skipped) and the secret.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = c.Store->MsgSecrets->GetMessageSecret(ctx_, types::ParseJID("15550077@s.whatsapp.net").value(),
                                                   types::ParseJID("15550077@s.whatsapp.net").value(), "OLD1");
    return s.has_value() && s->Secret == Bytes(32, 's');
  }));
  EXPECT_EQ(c.Store->NCTSalt->GetNCTSalt(ctx_).value(), ToBytes("salt-bytes"));
  EXPECT_EQ(c.Store->LIDs->GetLIDForPN(ctx_, types::ParseJID("15550077@s.whatsapp.net").value()).value(),
            types::ParseJID("88880077@lid").value());
  EXPECT_EQ(lines_->Count("Failed to parse LID from history sync"), 1);
  // The loop ends once idle.
  auto& q = Internals(c).receiver().historySync();
  EXPECT_TRUE(testkit::Eventually([&] { return !q.LoopRunning(); }));
}

// A blob is fetched from the media host and deleted there after its event; one larger than the ceiling is refused,
// gives no event and stays on the host.
TEST_F(HistorySyncTest, ABlobIsDownloadedFromTheMediaHostAndDeletedThereAfterTheEvent) {
  testkit::MediaHost media;
  testkit::ServeMediaConn(service_, media.Hostname());
  auto& c = Start([&](Client& c) {
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    SetService(c, endpoint);
    Internals(c).receiver().historySync().SetMaxBlobSize(4096);
  });
  auto phone = Phone(c);
  struct Case {
    std::string path;
    size_t padding;  // bytes of push names that make the chunk (and its blob) large
    bool fits;
  };
  const std::vector<Case> cases = {{"/v/t62.history/big", 16384, false}, {"/v/t62.history/blob", 0, true}};
  uint32_t order = 0;
  for (const auto& tc : cases) {
    History h = Chunk(++order);
    if (tc.padding > 0) {
      // Hex digits of random bytes: about half of them survive compression.
      std::mt19937 random(order);
      std::string noise;
      for (size_t i = 0; i < tc.padding; ++i) noise.push_back("0123456789abcdef"[random() % 16]);
      h.add_pushnames()->set_pushname(noise);
    }
    auto blob = testkit::app_state_crypto::EncryptMedia(AsBytes(Deflate(h.SerializeAsString())),
                                                        "WhatsApp History Keys");
    media.Put(tc.path, blob.blob);
    WAWebProtobufsE2E::ProtocolMessage pm;
    auto* n = pm.mutable_historysyncnotification();
    n->set_directpath(tc.path + "?ccb=11-4");  // direct paths carry a query, which the client extends
    n->set_mediakey(ToString(blob.media_key));
    n->set_filesha256(ToString(blob.file_sha256));
    n->set_fileencsha256(ToString(blob.file_enc_sha256));
    n->set_filelength(blob.blob.size());
    n->set_enchandle("handle-" + std::to_string(order));
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HSB" + std::to_string(order))));
  }
  auto deletes = [&] {
    std::vector<testkit::MediaHost::Request> out;
    for (const auto& r : media.Requests()) {
      if (r.method == "DELETE") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return deletes().size() == 1; }));
  EXPECT_EQ(Chunks(), std::vector<uint32_t>{2});
  EXPECT_EQ(lines_->Count("Failed to download history sync"), 1);
  // Logged as the failure, and again as the reason the chunk is given up.
  EXPECT_EQ(lines_->Count("media is larger than the download limit"), 2);
  EXPECT_EQ(lines_->Count("Giving up history sync chunk of message HSB1: "), 1);
  const auto del = deletes()[0];
  EXPECT_TRUE(del.target.starts_with("/mms/md-msg-hist/")) << del.target;
  EXPECT_NE(del.target.find("e_handle=handle-2"), std::string::npos) << del.target;
  EXPECT_NE(del.target.find("d_md="), std::string::npos) << del.target;
}

// A chunk that no later try can fetch (the host no longer has the blob, or its bytes are corrupt) is given up: its
// message is answered and the chunk logged with the message id and the reason. One that a host failing for now
// kept from coming stays unanswered, so that the service delivers it again.
TEST_F(HistorySyncTest, AChunkThatCanNeverBeFetchedIsGivenUpAndItsMessageAnswered) {
  testkit::MediaHost media;
  auto& c = StartWithMedia(media);
  auto phone = Phone(c);
  using Fault = testkit::MediaHost::Fault;
  auto status = [](int code) {
    Fault f;
    f.status = code;
    f.retry_after = "0";
    return f;
  };
  Fault flipped;
  flipped.flip = 5;  // inside the ciphertext of even the smallest chunk
  std::vector<Fault> busy(5, status(503));
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string reason;  // in the give-up line; empty when the chunk must come again
  };
  const std::vector<Case> cases = {
      {"host failing for now", busy, ""},
      {"gone", {status(404)}, "failed to download: download failed with status code 404"},
      {"gone for good", {status(410)}, "failed to download: download failed with status code 410"},
      {"corrupt bytes", {flipped}, "failed to download: "},
  };
  uint32_t order = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = "/v/t62.history/case-" + std::to_string(++order);
    const std::string id = "HSG" + std::to_string(order);
    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm.mutable_historysyncnotification() = testkit::HistoryBlob(media, path, Chunk(order));
    media.Script(path, tc.faults);
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, id)));
    if (tc.reason.empty()) {
      ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Failed to download history sync") == 1; }));
      continue;
    }
    auto answered = [&](const std::string& type) {
      return service_.WaitFor([&](const Node& n) {
        return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == id &&
               n.AttrGetter().OptionalString("type") == type;
      });
    };
    EXPECT_TRUE(answered("sender").has_value());
    EXPECT_TRUE(answered("hist_sync").has_value());
    EXPECT_EQ(lines_->Count("Giving up history sync chunk of message " + id + ": " + tc.reason), 1);
  }
  // No chunk was delivered, no blob deleted, and only the one a later try may fetch waits for its redelivery.
  EXPECT_TRUE(Chunks().empty());
  for (const auto& r : media.Requests()) EXPECT_NE(r.method, "DELETE") << r.target;
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{"HSG1"});
  EXPECT_EQ(lines_->Count("Giving up history sync chunk of message HSG1"), 0);
}

// Throws from a frame of its own, so a log line can be seen to name the function that threw.
[[gnu::noinline]] base::Result<Bytes> LoseTheMediaHost() { throw std::runtime_error("media host gone"); }

// A panic inside the loop's work ends the loop with one line, which carries the stack the panic was thrown from.
TEST_F(HistorySyncTest, APanicInTheLoopIsLoggedWithTheStackOfItsThrow) {
  auto& c = Start([&](Client& c) {
    // Called by the loop itself, for a chunk that is not inline.
    Internals(c).receiver().historySync().hooks().download = [](const base::Context&, const receive::Notification&,
                                                                uint64_t) { return LoseTheMediaHost(); };
  });
  auto phone = Phone(c);
  WAWebProtobufsE2E::ProtocolMessage pm;
  pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  auto* blob = pm.mutable_historysyncnotification();
  blob->set_directpath("/v/t62.hist/1");
  blob->set_filelength(100);
  blob->set_chunkorder(1);
  ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HS-PANIC")));
  ASSERT_TRUE(
      testkit::Eventually([&] { return lines_->Count("History sync handler panicked: media host gone\n") == 1; }));
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps the throw to itself: the catch's stack is logged
  EXPECT_EQ(lines_->ThrowingFrame("History sync handler panicked: "),
            "pellix::testing::(anonymous namespace)::LoseTheMediaHost()");
#endif
}

// The service delivers the messages that announced chunks again after a cut connection, while their chunks still
// wait in the history loop (the first one in its handler). Each copy waits for its chunk's handling and takes its
// outcome instead of queueing the chunk again: every chunk is fetched and delivered once, and every message is
// answered on the new connection. The copies hold none of the nodes behind them meanwhile.
TEST_F(HistorySyncTest, ChunksQueuedAtADropAreHandledOnceAndTheirCopiesTakeTheirOutcome) {
  testkit::MediaHost media;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto& c = StartWithMedia(media, [&](Client& c) {
    c.EnableDecryptedEventBuffer = true;
    c.AddEventHandler([&, released](const events::Event& e) {
      if (auto* h = e.As<events::HistorySync>(); h && h->Data->chunkorder() == 1) {
        holding = true;
        released.wait();
      }
    });
  });
  auto& q = Internals(c).receiver().historySync();
  auto phone = Phone(c);
  for (uint32_t order = 1; order <= 3; ++order) {
    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm.mutable_historysyncnotification() =
        testkit::HistoryBlob(media, "/v/t62.history/drop-" + std::to_string(order), Chunk(order));
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HSD" + std::to_string(order))));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return holding.load() && q.Queued() == 2; }));
  service_.Session(0)->Close(1000);
  // Every copy has come and either waits for its chunk or (had it not waited) queued the chunk again.
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("Waiting for the handling in progress of the same message") == 3 || q.Queued() > 2;
  }));
  release.set_value();
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return service_.Unanswered().empty() && q.Queued() == 0 && !q.LoopRunning();
  }));
  EXPECT_EQ(Chunks(), (std::vector<uint32_t>{1, 2, 3}));
  int gets = 0;
  for (const auto& r : media.Requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 3);
  int messages = 0;
  for (const auto& e : events_->All()) messages += e.As<events::Message>() != nullptr;
  EXPECT_EQ(messages, 3);
  // Answered on the connection the copies came on.
  int answered = 0;
  for (const auto& n : service_.Session(1)->Received()) {
    answered += n.Tag == "receipt" && n.AttrGetter().OptionalString("id").starts_with("HSD") &&
                n.AttrGetter().OptionalString("type") == "sender";
  }
  EXPECT_EQ(answered, 3);
}

// A full history queue waits at a drop, and the service delivers all its messages again at once. Each copy waits on a
// lane of its own (the queue's size bounds how many claims are held, so it bounds those lanes too), and every one of
// those lanes ends once the chunks are handled: none is left behind for the client's lifetime.
TEST_F(HistorySyncTest, CopiesOfAFullQueueWaitOnLanesThatEndOnceTheChunksAreHandled) {
  constexpr uint32_t kChunks = receive::kHistorySyncQueueSize + 1;  // one in its handler, a full queue behind it
  testkit::MediaHost media;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto& c = StartWithMedia(media, [&](Client& c) {
    c.EnableDecryptedEventBuffer = true;
    c.AddEventHandler([&, released](const events::Event& e) {
      if (auto* h = e.As<events::HistorySync>(); h && h->Data->chunkorder() == 1) {
        holding = true;
        released.wait();
      }
    });
  });
  auto& q = Internals(c).receiver().historySync();
  auto phone = Phone(c);
  for (uint32_t order = 1; order <= kChunks; ++order) {
    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm.mutable_historysyncnotification() =
        testkit::HistoryBlob(media, "/v/t62.history/many-" + std::to_string(order), Chunk(order));
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HSM" + std::to_string(order))));
  }
  ASSERT_TRUE(testkit::EventuallyWithin(60s, [&] { return holding.load() && q.Queued() == kChunks - 1; }));
  const int before = testkit::ProcessThreads();
  service_.Session(0)->Close(1000);
  ASSERT_TRUE(testkit::EventuallyWithin(60s, [&] {
    return lines_->Count("Waiting for the handling in progress of the same message") == kChunks;
  }));
  const int waiting = testkit::ProcessThreads();
  release.set_value();
  ASSERT_TRUE(testkit::EventuallyWithin(120s, [&] {
    return service_.Unanswered().empty() && q.Queued() == 0 && !q.LoopRunning();
  }));
  EXPECT_EQ(Chunks().size(), kChunks);
  EXPECT_LE(waiting - before, static_cast<int>(kChunks) + 4)
      << kChunks << " copies waiting at once took " << waiting - before << " threads more than before the drop";
  EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] { return testkit::ProcessThreads() <= before + 4; }))
      << testkit::ProcessThreads() - before << " threads more than before the drop once every chunk was handled";
}

// A blob the host refuses (403) is fetched once more on a fresh media connection, whose authorisation may be newer
// than the cached one's: refused once, the chunk comes; refused again, the refusal is the blob's own, and the chunk
// is given up and its message answered instead of being fetched again on every connection.
TEST_F(HistorySyncTest, ARefusedBlobIsFetchedOnceMoreOnAFreshMediaConnection) {
  testkit::MediaHost media;
  auto& c = StartWithMedia(media);
  auto phone = Phone(c);
  auto media_conns = [&] {
    int n = 0;
    for (size_t i = 0; i < service_.Sessions(); ++i) {
      for (const auto& node : service_.Session(i)->Received()) {
        n += node.Tag == "iq" && !node.GetChildren().empty() && node.GetChildren()[0].Tag == "media_conn";
      }
    }
    return n;
  };
  auto gets = [&](const std::string& path) {
    int n = 0;
    for (const auto& r : media.Requests()) n += r.method == "GET" && r.target.starts_with(path);
    return n;
  };
  testkit::MediaHost::Fault refused;
  refused.status = 403;
  struct Case {
    std::string name;
    int refusals;
    bool delivered;
  };
  const std::vector<Case> cases = {{"refused once", 1, true}, {"refused on the fresh connection too", 2, false}};
  uint32_t order = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = "/v/t62.history/refused-" + std::to_string(++order);
    const std::string id = "HSR" + std::to_string(order);
    const int conns_before = media_conns();
    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm.mutable_historysyncnotification() = testkit::HistoryBlob(media, path, Chunk(order));
    media.Script(path, std::vector<testkit::MediaHost::Fault>(tc.refusals, refused));
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, id)));
    ASSERT_TRUE(service_.WaitFor([&](const Node& n) {
      return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == id &&
             n.AttrGetter().OptionalString("type") == "hist_sync";
    }).has_value());
    EXPECT_EQ(gets(path), 2);
    // The first download of the run asks for a connection anyway; the refusal asks for a fresh one.
    EXPECT_EQ(media_conns() - conns_before, order == 1 ? 2 : 1);
    EXPECT_EQ(lines_->Count("Giving up history sync chunk of message " + id +
                            ": failed to download: download failed with status code 403"),
              tc.delivered ? 0 : 1);
  }
  ASSERT_TRUE(testkit::Eventually([&] { return Chunks() == std::vector<uint32_t>{1}; }));
  EXPECT_TRUE(service_.Unanswered().empty());
}

// The host refuses the blob (403) and every fresh media connection the client asks for after that is refused too:
// the chunk is tried once on the cached connection and once the refresh has failed it stops, its message left
// unanswered for a later connection, instead of asking for media connections or the blob again and again.
TEST_F(HistorySyncTest, ARefusedBlobWhoseFreshMediaConnectionIsRefusedTooIsNotTriedOnAndOn) {
  testkit::MediaHost media;
  auto& c = StartWithMedia(media);
  std::atomic<int> conn_queries{0};
  service_.Route({"w:m", "set", "media_conn"}, [&, host = media.Hostname()](testkit::ScriptedSession& s, const Node& n) {
    if (++conn_queries > 1) {
      s.Send(testkit::ScriptedService::ErrorAnswer(n, 403, "forbidden"));
      return;
    }
    s.Send(testkit::ScriptedService::Result(
        n, binary::NodeList{Node{"media_conn",
                                 {{"auth", std::string("AUTH")}, {"ttl", std::string("3600")},
                                  {"auth_ttl", std::string("21600")}, {"max_buckets", std::string("12")}},
                                 binary::NodeList{Node{"host", {{"hostname", host}}, {}}}}}));
  });
  auto& q = Internals(c).receiver().historySync();
  auto phone = Phone(c);
  const std::string path = "/v/t62.history/refused-forever";
  testkit::MediaHost::Fault refused;
  refused.status = 403;
  media.Script(path, std::vector<testkit::MediaHost::Fault>(50, refused));
  WAWebProtobufsE2E::ProtocolMessage pm;
  pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm.mutable_historysyncnotification() = testkit::HistoryBlob(media, path, Chunk(1));
  ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HSF1")));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("failed to refresh media connection") >= 1 && q.Queued() == 0 && !q.LoopRunning();
  }));
  int gets = 0;
  for (const auto& r : media.Requests()) gets += r.method == "GET" && r.target.starts_with(path);
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(conn_queries.load(), 2);
  EXPECT_EQ(service_.Unanswered().size(), 1u);
  EXPECT_TRUE(Chunks().empty());
}

// The owner lets go of the client while the history loop is sending a chunk's answer (synchronous acks: the
// answer and what follows it run on the loop's own thread, which holds the client meanwhile). The client ends on
// the owner's thread, before the release returns, and never on the loop's, where its end would stop the loop's own
// task group from inside and leave the loop running in freed memory.
TEST_F(HistorySyncTest, TheOwnerLettingGoWhileAChunksAnswerIsSentEndsTheClientOnItsOwnThread) {
  std::weak_ptr<Client> held;  // the client as its own threads hold it
  std::atomic<bool> answering = false;
  base::ManualResetEvent checked;
  auto& c = Start([&](Client& c) {
    c.SynchronousAck = true;
    // Runs right after the chunk's answer has left, on the thread that sent it.
    Internals(c).receiver().historySync().hooks().deleteMedia =
        [&](const base::Context& ctx, std::string_view, const std::string&, const std::string&,
            const std::string&) -> base::Status {
      answering = true;
      // Until the owner has let go, or the loop is told to stop (its owner ends it before letting go).
      testkit::EventuallyWithin(std::chrono::seconds(20), [&] { return ctx.Done() || held.use_count() == 1; });
      if (!ctx.Done()) {
        auto [bounded, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(20));
        (void)checked.Wait().Recv(bounded);
      }
      return base::Ok();
    };
  });
  held = c.weak_from_this();
  auto phone = Phone(c);
  WAWebProtobufsE2E::ProtocolMessage pm;
  pm.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm.mutable_historysyncnotification() = *Inline(Chunk(1));
  ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, "HS-GO")));
  ASSERT_TRUE(testkit::Eventually([&] { return answering.load(); }));
  ASSERT_TRUE(service_.WaitFor([](const Node& n) {
    return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == "HS-GO";
  }).has_value());

  client_.reset();  // the only reference NewClient gave out
  EXPECT_TRUE(held.expired()) << "the client outlived its owner's release, held by its history loop";
  checked.Set();
  // Whatever thread ends it, the client ends.
  EXPECT_TRUE(testkit::Eventually([&] { return held.expired(); }));
}

// One loop works the queue off in order; a full queue of 32 holds the producer until the loop takes one; a bad chunk
// is skipped; the loop ends when idle and a later notification starts it again.
TEST_F(HistorySyncTest, ChunksArriveInOrderAndAFullQueueBlocksTheProducer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto& c = Start([&](Client& c) {
    c.AddEventHandler([&, released](const events::Event& e) {
      if (auto* h = e.As<events::HistorySync>(); h && h->Data->chunkorder() == 1) {
        holding = true;
        released.wait();
      }
    });
  });
  auto& q = Internals(c).receiver().historySync();
  std::atomic<int> queued{0};
  // Bounded, so that a broken loop fails the test instead of hanging it.
  auto [bounded, cancel] = ctx_.WithTimeout(std::chrono::seconds(30));
  std::jthread producer([&, bounded] {
    for (uint32_t i = 1; i <= 34; ++i) {
      auto n = Inline(Chunk(i));
      if (i == 2) n->set_initialhistbootstrapinlinepayload("not zlib at all");
      ASSERT_TRUE(q.Enqueue(bounded, n).has_value());
      ++queued;
    }
  });
  ASSERT_TRUE(testkit::Eventually([&] { return holding.load() && q.Queued() == 32; }));
  // Chunk 1 is in the handler and 2..33 fill the queue: the 34th cannot have been queued.
  EXPECT_EQ(queued.load(), 33);
  release.set_value();
  producer.join();
  ASSERT_TRUE(testkit::Eventually([&] { return Chunks().size() == 33; }));
  std::vector<uint32_t> expected{1};
  for (uint32_t i = 3; i <= 34; ++i) expected.push_back(i);
  EXPECT_EQ(Chunks(), expected);
  EXPECT_EQ(lines_->Count("Failed to download history sync: failed to prepare to decompress"), 1);

  ASSERT_TRUE(testkit::Eventually([&] { return !q.LoopRunning(); }));
  ASSERT_TRUE(q.Enqueue(ctx_, Inline(Chunk(35))).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return Chunks().size() == 34 && Chunks().back() == 35; }));
  cancel();
}

TEST_F(HistorySyncTest, ALIDSyncMessageStoresThePairsAndTheMigrationTimeOnce) {
  auto& c = Start();
  auto phone = Phone(c);
  for (uint64_t ts : {1700000000u, 1800000000u}) {
    WAWebProtobufsE2E::ProtocolMessage pm;
    pm.set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
    std::string payload;
    // LIDMigrationMappingSyncPayload{pnToLidMappings: [{pn: 456, assignedLid: 123}], chatDbMigrationTimestamp: ts},
    // written field by field.
    payload += '\x0a';
    payload += '\x05';
    payload += std::string("\x08\xc8\x03\x10\x7b", 5);
    payload += '\x10';
    for (uint64_t v = ts; ; v >>= 7) {
      if (v < 0x80) {
        payload += static_cast<char>(v);
        break;
      }
      payload += static_cast<char>((v & 0x7f) | 0x80);
    }
    pm.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(payload);
    const std::string id = "L" + std::to_string(ts);
    ASSERT_TRUE(service_.Inject(Protocol(*phone, pm, id)));
    ASSERT_TRUE(service_.WaitFor([&](const Node& n) {
      return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == id;
    }).has_value());
  }
  EXPECT_EQ(c.Store->LIDs->GetLIDForPN(ctx_, types::ParseJID("456@s.whatsapp.net").value()).value(),
            types::ParseJID("123@lid").value());
  EXPECT_EQ(c.Store->Identity()->LIDMigrationTimestamp, 1700000000);
}

// A blob's download may take what its announced size needs at the floor rate, on top of the fixed part: a large
// chunk on a slow link is not cut, and one of unknown size still gets the fixed part.
TEST(HistorySyncDownloadTimeoutTest, FollowsTheAnnouncedSize) {
  const Timings timings;
  for (const uint64_t size : {uint64_t{0}, uint64_t{1} << 20, uint64_t{100} << 20, uint64_t{256} << 20}) {
    SCOPED_TRACE(size);
    const auto timeout = receive::HistorySyncDownloadTimeout(timings, size);
    const auto at_floor = std::chrono::milliseconds(size * 1000 / receive::kHistorySyncFloorRate);
    EXPECT_GE(timeout, timings.HistorySyncDownload + at_floor);
    EXPECT_LT(timeout, timings.HistorySyncDownload + at_floor + std::chrono::seconds(1));
  }
  // 256 MiB at 64 KiB/s: more than an hour, where one fixed figure of two minutes cut it.
  EXPECT_GT(receive::HistorySyncDownloadTimeout(timings, uint64_t{256} << 20), std::chrono::hours(1));
}

}  // namespace
}  // namespace pellix::testing
