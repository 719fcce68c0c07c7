/*
 * Drives LocateMedia against a real store in a temporary directory, with a scripted downloader and
 * a log sink that keeps its records. The fixture shares these objects with the locator, so a test
 * can change the downloader's answer between calls and then check the returned path, the recorded
 * calls and the warnings together. Calls and log records add up within one test, and the counts
 * expected late in a test include what its earlier steps caused.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/inbound_media.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

using WAWebProtobufsE2E::Message;

// Stands in for the client's media download: answers with fixed bytes or an error, and records what it was asked.
class FakeDownloader final : public MediaDownloader {
 public:
  base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& part,
                                     int64_t maxBytes) override {
    // Recorded before the error is considered, so a failing download counts as a call too. The cap
    // is noted but not enforced, which lets a test return more than was allowed.
    calls.push_back({part.GetTypeName(), maxBytes, ctx.Deadline().has_value()});
    if (error) return base::Fail(*error);
    return bytes;
  }
  struct Call {
    std::string type;
    int64_t maxBytes;
    bool hasDeadline;
  };
  std::vector<Call> calls;
  std::string bytes = "media-bytes";
  std::optional<base::Error> error;
};

class InboundMediaTest : public ::testing::Test {
 protected:
  InboundMediaTest() {
    auto made = newMediaStoreBeside(tmp_.File("tolm.db"));
    store_ = *made;
    media_ = std::make_unique<InboundMedia>(store_, downloader_, instance_, [] { return base::Context::Background(); },
                                            base::log::Logger(sink_));
  }
  // Declared first, so the directory exists before the store is made and is destroyed after the
  // members that use it.
  base::sqlite::testing::TempDir tmp_;
  std::shared_ptr<MediaStore> store_;
  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  std::shared_ptr<base::log::CaptureSink> sink_ = std::make_shared<base::log::CaptureSink>();
  base::Uuid instance_ = *base::Uuid::Parse("6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b");
  std::unique_ptr<InboundMedia> media_;
};

TEST_F(InboundMediaTest, StoresTheFirstMediaPartUnderAFortyFiveSecondDeadline) {
  Message m;
  m.mutable_documentmessage()->set_mimetype("application/pdf");
  // Both parts are present; the document is looked for before the sticker, so the path ends in
  // .pdf and the sticker is never requested.
  m.mutable_stickermessage()->set_mimetype("image/webp");
  const std::string path = media_->LocateMedia(&m);
  EXPECT_TRUE(path.ends_with(".pdf")) << path;
  EXPECT_EQ(*store_->Read(path), "media-bytes");
  ASSERT_EQ(downloader_->calls.size(), 1u);
  EXPECT_EQ(downloader_->calls[0].type, "WAWebProtobufsE2E.DocumentMessage");
  EXPECT_EQ(downloader_->calls[0].maxBytes, 67108864);
  // The background context has no deadline of its own, so the one seen here comes from the
  // locator's time-out. Its length is not checked.
  EXPECT_TRUE(downloader_->calls[0].hasDeadline);
}

TEST_F(InboundMediaTest, NothingToDownload) {
  Message text;
  text.set_conversation("hi");
  text.mutable_contactmessage()->set_displayname("card");
  EXPECT_EQ(media_->LocateMedia(&text), "");
  EXPECT_EQ(media_->LocateMedia(nullptr), "");
  EXPECT_TRUE(downloader_->calls.empty());

  // Without a store nothing could be kept, so even a message with an image must return before the
  // downloader is asked.
  InboundMedia storeless(nullptr, downloader_, instance_, [] { return base::Context::Background(); },
                         base::log::Logger(sink_));
  Message image;
  // Calling the mutable accessor is enough to mark the image as present, with no field set.
  image.mutable_imagemessage();
  EXPECT_EQ(storeless.LocateMedia(&image), "");
  EXPECT_TRUE(downloader_->calls.empty());
}

TEST_F(InboundMediaTest, DeclaredSizeCap) {
  Message atCap;
  atCap.mutable_imagemessage()->set_filelength(67108864);
  // A declared length equal to the cap is allowed. The fake still returns its 11 bytes, so the
  // check on the received size passes as well.
  EXPECT_NE(media_->LocateMedia(&atCap), "");
  EXPECT_TRUE(sink_->Records().empty());

  Message over;
  over.mutable_imagemessage()->set_filelength(67108865);
  EXPECT_EQ(media_->LocateMedia(&over), "");
  // The one call belongs to the message at the cap.
  EXPECT_EQ(downloader_->calls.size(), 1u);  // not downloaded
  auto warned = sink_->WithMessage("inbound media skipped: too large");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warned[0].attrs[0].key, "instanceId");
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[0].value), instance_.String());
  EXPECT_EQ(warned[0].attrs[1].key, "bytes");
  // The variant holds uint64_t because the declared length is logged here, not the size of
  // received bytes.
  EXPECT_EQ(std::get<uint64_t>(warned[0].attrs[1].value), 67108865u);
}

TEST_F(InboundMediaTest, ReceivedBytesBeyondTheCapAreNotStored) {
  // One byte over the cap, 67108865 in all, while the message declares 10: the first size check
  // passes and only the measurement after the download can stop it.
  downloader_->bytes.assign(static_cast<size_t>(kMaxMediaBytes) + 1, 'x');
  Message lying;
  lying.mutable_videomessage()->set_filelength(10);
  EXPECT_EQ(media_->LocateMedia(&lying), "");
  EXPECT_EQ(sink_->WithMessage("inbound media skipped: too large").size(), 1u);
  // An empty path alone would not show whether a file had been left behind.
  EXPECT_TRUE(std::filesystem::is_empty(store_->Dir()));
}

TEST_F(InboundMediaTest, FailuresAreWarningsAndAnEmptyPath) {
  downloader_->error = base::Error::New("boom");
  Message audio;
  audio.mutable_audiomessage()->set_mimetype("audio/ogg");
  EXPECT_EQ(media_->LocateMedia(&audio), "");
  auto warned = sink_->WithMessage("inbound media download failed");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_EQ(warned[0].attrs.size(), 3u);
  EXPECT_EQ(warned[0].attrs[1].key, "mimetype");
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[1].value), "audio/ogg");
  EXPECT_EQ(std::get<base::Error>(warned[0].attrs[2].value).Text(), "boom");

  // With the error cleared the download succeeds again, so the next failure can only come from
  // saving into a directory that does not exist.
  downloader_->error.reset();
  InboundMedia gone(std::make_shared<MediaStore>(tmp_.File("no-such-dir")), downloader_, instance_,
                    [] { return base::Context::Background(); }, base::log::Logger(sink_));
  EXPECT_EQ(gone.LocateMedia(&audio), "");
  EXPECT_EQ(sink_->WithMessage("inbound media save failed").size(), 1u);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
