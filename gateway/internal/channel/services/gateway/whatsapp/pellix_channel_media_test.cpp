// Received media through the channel's own client: downloaded from a loopback HTTPS media host, decrypted and kept in
// the media store; what cannot be kept is a warning and an empty path.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "pellix/media/blob.h"
#include "pellix/media/media_type.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

using pellix::binary::Node;
using pellix::binary::NodeList;

// Runs LocateMedia on a connected channel whose media really travels over loopback. SetUp fills
// deps_ before a test builds its channel: the scripted service answers the media connection query
// with the name of host_, and Image puts an encrypted blob on that same host and returns the
// message that describes it. The one test then goes through a kept download, a refused size and a
// stopped connection, in that order, because its last log count covers all three.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ChannelMediaTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    auto media = newMediaStoreBeside(dir_.File("gateway.db"));
    ASSERT_TRUE(media) << media.error().Text();
    deps_.mediaStore = *media;
    service_.Route({"w:m", "set", "media_conn"}, [this](testkit::ScriptedSession& s, const Node& n) {
      s.Send(testkit::ScriptedService::Result(
          n, NodeList{Node{"media_conn",
                           {{"auth", std::string("AUTH")}, {"ttl", std::string("3600")},
                            {"auth_ttl", std::string("21600")}, {"max_buckets", std::string("12")}},
                           NodeList{Node{"host", {{"hostname", host_.Hostname()}}, {}}}}}));
    });
    // Set on deps_ before Channel() runs, so that the client gets the scripted endpoint, the test
    // CA as trust anchor and the short timings before it connects.
    deps_.clientSetup = [this](pellix::Client& c) {
      auto endpoint = service_.Endpoint();
      endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
      pellix::testing::SetService(c, endpoint);
      c.Timing = FastTimings();
    };
  }

  // An image another device sent: its blob on the media host, its record in a message.
  WAWebProtobufsE2E::Message Image(const std::string& plain, uint64_t declaredLength) {
    auto enc = pellix::media::encryptMedia(pellix::Bytes(plain.begin(), plain.end()), pellix::media::MediaImage);
    EXPECT_TRUE(enc.has_value());
    host_.Put("/v/t62.7118-24/inbound", enc->Blob);
    WAWebProtobufsE2E::Message msg;
    auto* image = msg.mutable_imagemessage();
    // The blob was put under the bare path, while the message's path carries a query, so the
    // download works only if the query does not take part in finding the blob.
    image->set_directpath("/v/t62.7118-24/inbound?ccb=11-4");
    image->set_mediakey(std::string(enc->MediaKey.begin(), enc->MediaKey.end()));
    image->set_filesha256(std::string(enc->FileSHA256.begin(), enc->FileSHA256.end()));
    image->set_fileencsha256(std::string(enc->FileEncSHA256.begin(), enc->FileEncSHA256.end()));
    image->set_mimetype("image/jpeg");
    // Taken from the caller and not from plain, so a message can declare a size that its blob does
    // not have.
    image->set_filelength(declaredLength);
    return msg;
  }

  testkit::MediaHost host_;
};

TEST_F(ChannelMediaTest, LocateMediaKeepsTheDecryptedImageInTheStore) {
  auto channel = Channel(StoredDevice(PN("5511999990000", 3), /*keys_ready=*/true), "5511999990000@s.whatsapp.net");
  ASSERT_TRUE(channel->Connect(ctx_));
  // A successful Connect does not yet mean CONNECTED; the status follows the client's own event,
  // so the test waits for it.
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));

  const std::string plain(70'000, 'j');
  auto msg = Image(plain, plain.size());
  const std::string path = channel->LocateMedia(&msg);
  ASSERT_FALSE(path.empty()) << (Logged("inbound media download failed").empty()
                                     ? "no warning"
                                     : AttrText(Logged("inbound media download failed")[0], "error"));
  EXPECT_TRUE(path.ends_with(".jpg")) << path;
  EXPECT_TRUE(path.starts_with(deps_.mediaStore->Dir())) << path;
  EXPECT_EQ(ReadFile(path), plain);

  // A sender that declares more than the store keeps: nothing is fetched.
  const size_t requests = host_.Requests().size();
  // 65 << 20 is 68,157,440 declared bytes, while the blob still encrypts only 70,000, so the
  // refusal can come only from the declared length.
  auto huge = Image(plain, uint64_t{65} << 20);
  EXPECT_EQ(channel->LocateMedia(&huge), "");
  EXPECT_EQ(Logged("inbound media skipped: too large").size(), 1u);
  // Compared with the count taken just before, since the first download has already made requests.
  EXPECT_EQ(host_.Requests().size(), requests);

  // After a disconnect the download ends with the connection's stop context.
  ASSERT_TRUE(channel->Disconnect());
  auto late = Image(plain, plain.size());
  EXPECT_EQ(channel->LocateMedia(&late), "");
  auto failed = Logged("inbound media download failed");
  // Exactly one entry for the whole test: neither the first download nor the size refusal may have
  // logged this warning.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(AttrText(failed[0], "error").find("context canceled"), std::string::npos) << AttrText(failed[0], "error");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
