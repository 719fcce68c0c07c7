// The facade's download steps against a loopback media host serving a blob computed by an independent tool: one
// try in memory or into a file, the retry step with its waits, and the blob checks of one host.
#include <gtest/gtest.h>

#include "pellix/errors.h"
#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/media/errors.h"
#include "pellix/media/media.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"

namespace pellix::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Fault = testkit::MediaHost::Fault;

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

// A video blob of the five plaintext bytes 07 26 45 64 83 (byte i = i*31+7), from pellix/media/testdata: sixteen
// bytes of ciphertext, then the ten-byte MAC.
const Bytes kMediaKey = H("0613202d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e4b5865727f8c99");
const Bytes kBlob = H("463f00450003b31e40d91f9e9c4b650cd91727522ad89547c180");
const Bytes kCiphertext = H("463f00450003b31e40d91f9e9c4b650c");
const Bytes kMAC = H("d91727522ad89547c180");
const Bytes kFileSHA256 = H("a7fed79902b79407088f9cc6584f7506f82d8be43dc419ff5ab1969dfdd245f5");
const Bytes kFileEncSHA256 = H("87590ed6748e7f9aa9e647fe43e0561ba6bdb29c001b19d9ec10be6e342351c2");
const Bytes kPlaintext = {0x07, 0x26, 0x45, 0x64, 0x83};
// The SHA-256 of the blob taken as plain media is its encrypted file hash.
const Bytes& kBlobSHA256 = kFileEncSHA256;

Fault St(int status, std::string retryAfter = "") {
  Fault f;
  f.status = status;
  f.retry_after = std::move(retryAfter);
  return f;
}

class FacadeDownloadTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto c = MakeClient(service_);
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    SetService(*c, endpoint);
    Internals(*c).media().SetSleep([this](const base::Context&, milliseconds d) {
      std::lock_guard g(mu_);
      waits_.push_back(d);
      return true;
    });
    host_.Put("/v/golden", kBlob);
    url_ = "https://" + host_.Hostname() + "/v/golden?ccb=11-4";
  }

  facade::DangerousInternalClient Facade() { return client_->DangerousInternals(); }
  std::vector<milliseconds> Waits() {
    std::lock_guard g(mu_);
    return waits_;
  }
  // The whole content of a file.
  static Bytes Content(media::File& file) {
    Bytes out(static_cast<size_t>(file.Size().value()));
    EXPECT_EQ(file.ReadAt(out, 0).value(), out.size());
    return out;
  }
  // A file that already holds more bytes than the blob, rewound, as a reused target is.
  media::OSFile StaleFile(const std::string& name) {
    auto f = media::OSFile::Open(dir_.File(name), true);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(f->Write(Bytes(100, 0xee)).has_value());
    EXPECT_TRUE(f->Seek(0, SEEK_SET).has_value());
    return std::move(*f);
  }

  testkit::ScriptedService service_;
  testkit::MediaHost host_;
  std::string url_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;  // guarded by mu_
};

TEST_F(FacadeDownloadTest, OneHostOpensTheBlobByItsKeysAndHashes) {
  struct Case {
    std::string name;
    Bytes key;
    media::MediaType type;
    Bytes encSHA256, fileSHA256;
    std::optional<Bytes> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"encrypted", kMediaKey, media::MediaVideo, kFileEncSHA256, kFileSHA256, kPlaintext, ""},
      {"keys of another media type", kMediaKey, media::MediaImage, kFileEncSHA256, kFileSHA256, std::nullopt,
       "invalid media hmac"},
      {"no plaintext hash", kMediaKey, media::MediaVideo, kFileEncSHA256, {}, std::nullopt,
       "hash of media plaintext doesn't match"},
      {"key without encrypted hash: no MAC split off", kMediaKey, media::MediaVideo, {}, kFileSHA256, std::nullopt,
       "invalid media hmac"},
      {"plain with its hash", {}, media::MediaVideo, {}, kBlobSHA256, kBlob, ""},
      {"plain without a hash", {}, media::MediaVideo, {}, {}, kBlob, ""},
      {"plain with another hash", {}, media::MediaVideo, {}, kFileSHA256, std::nullopt,
       "hash of unencrypted media doesn't match"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Facade().DownloadAndDecrypt(ctx_, url_, tc.key, tc.type, tc.encSHA256, tc.fileSHA256);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.error);
    }
    EXPECT_EQ(host_.Requests().back().target, "/v/golden?ccb=11-4");
  }
  EXPECT_EQ(host_.Requests().size(), cases.size());
  EXPECT_EQ(Waits(), std::vector<milliseconds>{});
}

TEST_F(FacadeDownloadTest, SingleTriesInMemory) {
  auto d = Facade();
  auto whole = d.DownloadMedia(ctx_, url_);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(*whole, kBlob);

  auto split = d.DownloadEncryptedMedia(ctx_, url_, kFileEncSHA256);
  ASSERT_TRUE(split.has_value()) << split.error().Text();
  EXPECT_EQ(split->first, kCiphertext);
  EXPECT_EQ(split->second, kMAC);

  Bytes otherHash = kFileEncSHA256;
  otherHash[0] ^= 1;
  auto mismatch = d.DownloadEncryptedMedia(ctx_, url_, otherHash);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().Is(ErrInvalidMediaEncSHA256));

  // A checksum of the wrong length fails before any request.
  const size_t before = host_.Requests().size();
  auto shortSum = d.DownloadEncryptedMedia(ctx_, url_, ByteView(kFileEncSHA256).first(31));
  ASSERT_FALSE(shortSum.has_value());
  EXPECT_EQ(shortSum.error().Text(), "invalid checksum length: expected 32, got 31");
  EXPECT_EQ(host_.Requests().size(), before);

  // One try is one request: a retryable answer is returned, not retried.
  host_.Script("/v/golden", {St(503)});
  auto busy = d.DownloadMedia(ctx_, url_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), "download failed with status code 503");
  EXPECT_EQ(host_.Requests().size(), before + 1);
  EXPECT_EQ(Waits(), std::vector<milliseconds>{});
}

TEST_F(FacadeDownloadTest, TheRetryStepWaitsBetweenTries) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    Bytes checksum;
    std::vector<milliseconds> waits;
    std::pair<Bytes, Bytes> want;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"encrypted after two busy answers", {St(503), St(429, "7")}, kFileEncSHA256, {seconds(1), seconds(7)},
       {kCiphertext, kMAC}, ""},
      {"plain: no MAC", {St(502)}, {}, {seconds(1)}, {kBlob, {}}, ""},
      {"not found is not retried", {St(404)}, kFileEncSHA256, {}, {}, "download failed with status code 404"},
      {"five busy answers", std::vector<Fault>(5, St(503)), kFileEncSHA256,
       {seconds(1), seconds(2), seconds(3), seconds(4)}, {}, "download failed with status code 503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard g(mu_);
      waits_.clear();
    }
    host_.Script("/v/golden", tc.faults);
    const size_t before = host_.Requests().size();
    auto got = Facade().DownloadPossiblyEncryptedMediaWithRetries(ctx_, url_, tc.checksum);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
      EXPECT_EQ(host_.Requests().size(), before + tc.faults.size() + 1);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.error);
      EXPECT_EQ(host_.Requests().size(), before + tc.faults.size());
    }
    EXPECT_EQ(Waits(), tc.waits);
  }
}

TEST_F(FacadeDownloadTest, FileStepsLeaveExactlyTheirPart) {
  auto d = Facade();

  // Into a plain writer: the byte count and the hash of what was written.
  media::BytesWriter writer;
  auto counted = d.DownloadMediaToFile(ctx_, url_, writer);
  ASSERT_TRUE(counted.has_value()) << counted.error().Text();
  EXPECT_EQ(counted->first, static_cast<int64_t>(kBlob.size()));
  EXPECT_EQ(counted->second, kBlobSHA256);
  EXPECT_EQ(writer.out, kBlob);

  // The encrypted try leaves the ciphertext alone in the file, whatever was there before.
  auto encFile = StaleFile("enc");
  auto mac = d.DownloadEncryptedMediaToFile(ctx_, url_, kFileEncSHA256, encFile);
  ASSERT_TRUE(mac.has_value()) << mac.error().Text();
  EXPECT_EQ(*mac, kMAC);
  EXPECT_EQ(Content(encFile), kCiphertext);

  // With retries: rewound before the second try.
  host_.Script("/v/golden", {St(503)});
  auto retried = StaleFile("retried");
  auto retriedMAC = d.DownloadPossiblyEncryptedMediaWithRetriesToFile(ctx_, url_, kFileEncSHA256, retried);
  ASSERT_TRUE(retriedMAC.has_value()) << retriedMAC.error().Text();
  EXPECT_EQ(*retriedMAC, kMAC);
  EXPECT_EQ(Content(retried), kCiphertext);
  EXPECT_EQ(Waits(), std::vector<milliseconds>{seconds(1)});

  auto plainFile = StaleFile("plain");
  auto noMAC = d.DownloadPossiblyEncryptedMediaWithRetriesToFile(ctx_, url_, {}, plainFile);
  ASSERT_TRUE(noMAC.has_value()) << noMAC.error().Text();
  EXPECT_TRUE(noMAC->empty());
  EXPECT_EQ(Content(plainFile), kBlob);

  // One host, decrypted in place.
  auto opened = StaleFile("opened");
  auto s = d.DownloadAndDecryptToFile(ctx_, url_, kMediaKey, media::MediaVideo, kFileEncSHA256, kFileSHA256, opened);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(Content(opened), kPlaintext);

  // A check that fails after the file took the plaintext leaves nothing behind, stale bytes included; the next
  // host's try on the rewound file leaves exactly the plaintext.
  auto reused = StaleFile("reused");
  auto macFailed =
      d.DownloadAndDecryptToFile(ctx_, url_, kMediaKey, media::MediaImage, kFileEncSHA256, kFileSHA256, reused);
  ASSERT_FALSE(macFailed.has_value());
  EXPECT_TRUE(macFailed.error().Is(ErrInvalidMediaHMAC)) << macFailed.error().Text();
  EXPECT_EQ(Content(reused), Bytes{});
  ASSERT_TRUE(reused.Seek(0, SEEK_SET).has_value());
  auto hashFailed =
      d.DownloadAndDecryptToFile(ctx_, url_, kMediaKey, media::MediaVideo, kFileEncSHA256, Bytes(32, 1), reused);
  ASSERT_FALSE(hashFailed.has_value());
  EXPECT_TRUE(hashFailed.error().Is(ErrInvalidMediaSHA256)) << hashFailed.error().Text();
  EXPECT_EQ(Content(reused), Bytes{});
  ASSERT_TRUE(reused.Seek(0, SEEK_SET).has_value());
  auto next = d.DownloadAndDecryptToFile(ctx_, url_, kMediaKey, media::MediaVideo, kFileEncSHA256, kFileSHA256, reused);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(Content(reused), kPlaintext);

  auto keyOnly = StaleFile("key-only");
  auto refused = d.DownloadAndDecryptToFile(ctx_, url_, kMediaKey, media::MediaVideo, {}, kFileSHA256, keyOnly);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInvalidMediaHMAC));
}

}  // namespace
}  // namespace pellix::testing
