// Media transfers through a logged-in client against the loopback HTTPS media host, beside a floor that does the
// same required work in the plainest way, in the same run: OpenSSL encrypts and MACs the bytes (AES-256-CBC,
// HMAC-SHA256) and a bare libcurl handle POSTs the result to the same host on a kept connection; a download is a bare
// GET of that blob on the same connection, then the MAC check and the decryption. Uploads and downloads of 1 MB go
// through the in-memory forms; 256 MB through the streamed forms (UploadReader, DownloadToFile), whose resident-set
// growth is reported beside its bound of 32 MB.
//
// `--ratios` prints one line per row: ratio <name> <ours MB/s> <floor MB/s> <ours/floor> <goal>, and for the memory
// row ratio <name> <growth MB> <bound MB> <bound/growth> 1. Beside each transfer row a plain line gives the floor's
// two parts, its cryptography alone (what the floor used to be) and its transfer alone. One more row times the
// upload's cryptography alone (EncryptStream into a writer that drops the bytes) beside OpenSSL's, to tell the
// cipher work from the transfer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/client.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/testing/service_override.h"
#include "testkit/pellix/media_host.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/test_ca.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace pellix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMB = 1 << 20;

// Plaintext made on the fly, so a 256 MB upload holds no 256 MB buffer. Byte i is (i * 131 >> 3) mod 256, which
// repeats every 2048 bytes: pieces are copied from one period, so that making the bytes costs next to nothing
// beside the upload that reads them (the floor reads a ready buffer too).
class PatternReader final : public media::Reader {
 public:
  explicit PatternReader(uint64_t size) : left_(size) {
    for (size_t i = 0; i < period_.size(); ++i) period_[i] = static_cast<uint8_t>(i * 131 >> 3);
  }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    for (size_t done = 0; done < n;) {
      const size_t at = static_cast<size_t>((pos_ + done) % kPeriod);
      const size_t k = std::min(n - done, kPeriod - at);
      std::memcpy(out.data() + done, period_.data() + at, k);
      done += k;
    }
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  static constexpr size_t kPeriod = 2048;
  std::array<uint8_t, kPeriod> period_;
  uint64_t left_;
  uint64_t pos_ = 0;
};

// A logged-in client on a throw-away store whose media connection names the media host. Downloaded files go into
// the store's folder, under parent.
struct Rig {
  // Declared first, so that it goes last: the client below uses the store.
  bench::PellixBenchStore storage;
  testkit::ScriptedService service;
  testkit::MediaHost host;
  base::TaskGroup endings;  // outlives the client
  std::shared_ptr<Client> client;

  explicit Rig(const std::string& parent = "/tmp") : storage{"pellix-media-bench", parent} {
    auto device = storage.PairedDevice(types::JID{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)});
    service.SetServerPreKeyCount(WantedPreKeyCount);
    std::string hostname = host.Hostname();
    service.Route({"w:m", "set", "media_conn"}, [hostname](testkit::ScriptedSession& s, const binary::Node& n) {
      s.Send(testkit::ScriptedService::Result(
          n, binary::NodeList{binary::Node{"media_conn",
                                           {{"auth", std::string("a")}, {"ttl", std::string("3600")},
                                            {"auth_ttl", std::string("3600")}, {"max_buckets", std::string("1")}},
                                           binary::NodeList{binary::Node{"host", {{"hostname", hostname}}, {}}}}}));
    });
    client = Client::NewClient(device, nullptr, endings);
    auto endpoint = service.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    testing::SetService(*client, endpoint);
    if (!client->Connect() || !client->WaitForConnection(std::chrono::seconds(60))) {
      std::fprintf(stderr, "client did not log in\n");
      std::exit(1);
    }
  }
  ~Rig() { client->Disconnect(); }
};

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The floor: the blob's cryptography alone, encrypt + MAC (upload) or MAC + decrypt (download), in 32 KB pieces.
double OpenSSLPass(uint64_t size, bool encrypt) {
  std::vector<uint8_t> key(32, 1), iv(16, 2), mac_key(32, 3);
  std::vector<uint8_t> in(32 * 1024, 0x5a), out(32 * 1024 + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  auto start = Clock::now();
  EVP_MAC_init(m, mac_key.data(), mac_key.size(), params);
  EVP_MAC_update(m, iv.data(), iv.size());
  for (uint64_t done = 0; done < size; done += in.size()) {
    int len = 0;
    if (!encrypt) EVP_MAC_update(m, in.data(), in.size());
    EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
    if (encrypt) EVP_MAC_update(m, out.data(), static_cast<size_t>(len));
  }
  uint8_t tag[32];
  size_t tag_len = 0;
  EVP_MAC_final(m, tag, &tag_len, sizeof tag);
  double s = Seconds(start);
  benchmark::DoNotOptimize(tag);
  EVP_MAC_CTX_free(m);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(c);
  return s;
}

// The floor of one blob size: OpenSSL's cryptography over ready buffers and a bare libcurl handle that keeps its
// connection to the host between requests, one step after the other in this thread. The buffers are made (and their
// pages touched) once, so that a round pays for the work, not for fresh memory.
class Floor {
 public:
  struct Times {
    double crypto_s = 0, transfer_s = 0;
    bool ok = false;
    double total() const { return crypto_s + transfer_s; }
  };

  Floor(testkit::MediaHost& host, uint64_t size)
      : host_(host), size_(size), plain_(size + 16), blob_(size + 16 + kMacSize), curl_(curl_easy_init()) {
    for (size_t i = 0; i < size; ++i) plain_[i] = static_cast<uint8_t>(i * 131 >> 3);
    const std::string& anchor = testkit::TestCA().ca_pem;
    curl_blob ca{const_cast<char*>(anchor.data()), anchor.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    // A body over 1 MB would otherwise wait for a "100 Continue" the host never sends.
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
  ~Floor() {
    Forget();
    EVP_MAC_free(mac_);
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Encrypt + MAC of the plaintext, then the POST of the blob; the host's answer names nothing the GET needs, the
  // path of the stored blob is taken from the host.
  Times Upload() {
    Forget();
    Times t;
    auto start = Clock::now();
    blob_size_ = Cipher(true);
    t.crypto_s = Seconds(start);
    if (blob_size_ == 0) return t;
    const std::string url = "https://" + host_.Hostname() + "/mms/document/floor";
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, blob_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(blob_size_));
    received_ = 0;  // the host's short answer lands in the buffer; the next step overwrites it
    start = Clock::now();
    const bool sent = Perform();
    t.transfer_s = Seconds(start);
    if (!sent || host_.Stored().empty()) return t;
    path_ = host_.Stored().back();
    t.ok = true;
    return t;
  }

  // The GET of the uploaded blob into the buffer, then the MAC check and the decryption.
  Times Download() {
    Times t;
    if (!path_) return t;
    const std::string url = "https://" + host_.Hostname() + *path_;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    received_ = 0;
    auto start = Clock::now();
    const bool got = Perform() && received_ == blob_size_;
    t.transfer_s = Seconds(start);
    if (!got) return t;
    start = Clock::now();
    t.ok = Cipher(false) == size_;
    t.crypto_s = Seconds(start);
    return t;
  }

  // Deletes the uploaded blob from the host.
  void Forget() {
    if (path_) host_.Remove(*path_);
    path_.reset();
  }

 private:
  static constexpr size_t kMacSize = 10;  // the blob ends with the first 10 bytes of its HMAC
  static constexpr size_t kPiece = 64 * 1024;

  static size_t OnBody(char* data, size_t, size_t n, void* self) {
    auto* f = static_cast<Floor*>(self);
    const size_t room = f->blob_.size() - std::min(f->received_, f->blob_.size());
    std::memcpy(f->blob_.data() + f->received_, data, std::min(n, room));
    f->received_ += n;  // an answer longer than the buffer shows as a wrong size
    return n;
  }

  bool Perform() {
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

  // Encrypts plain_ into blob_ (padded, MAC appended) and returns the blob's size, or checks blob_'s MAC while
  // decrypting it into plain_ and returns the plaintext's size; 0 on failure. In pieces, each MACed while in cache.
  size_t Cipher(bool encrypt) {
    static const std::vector<uint8_t> key(32, 1), iv(16, 2), mac_key(32, 3);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* m = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_MAC_init(m, mac_key.data(), mac_key.size(), params);
    EVP_MAC_update(m, iv.data(), iv.size());
    const uint8_t* in = encrypt ? plain_.data() : blob_.data();
    uint8_t* out = encrypt ? blob_.data() : plain_.data();
    const size_t in_size = encrypt ? size_ : blob_size_ - kMacSize;
    size_t written = 0;
    bool ok = true;
    for (size_t done = 0; ok && done < in_size; done += kPiece) {
      const size_t n = std::min(kPiece, in_size - done);
      int len = 0;
      if (!encrypt) ok = EVP_MAC_update(m, in + done, n) == 1;
      ok = ok && EVP_CipherUpdate(c, out + written, &len, in + done, static_cast<int>(n)) == 1;
      if (ok && encrypt) ok = EVP_MAC_update(m, out + written, static_cast<size_t>(len)) == 1;
      written += static_cast<size_t>(len);
    }
    int len = 0;
    ok = ok && EVP_CipherFinal_ex(c, out + written, &len) == 1;
    if (ok && encrypt) ok = EVP_MAC_update(m, out + written, static_cast<size_t>(len)) == 1;
    written += static_cast<size_t>(len);
    uint8_t tag[32];
    size_t tag_len = 0;
    ok = ok && EVP_MAC_final(m, tag, &tag_len, sizeof tag) == 1;
    if (ok && encrypt) {
      std::memcpy(blob_.data() + written, tag, kMacSize);
      written += kMacSize;
    } else if (ok) {
      ok = CRYPTO_memcmp(tag, blob_.data() + blob_size_ - kMacSize, kMacSize) == 0;
    }
    EVP_MAC_CTX_free(m);
    EVP_CIPHER_CTX_free(c);
    return ok ? written : 0;
  }

  testkit::MediaHost& host_;
  const uint64_t size_;
  std::vector<uint8_t> plain_, blob_;
  size_t blob_size_ = 0, received_ = 0;
  std::optional<std::string> path_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  EVP_MAC* mac_ = nullptr;
};

struct Pass {
  double upload_s = 0, download_s = 0;
  bool ok = false;
};

Pass InMemory(Rig& rig, uint64_t size) {
  Bytes plain(size);
  for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 131 >> 3);
  Pass p;
  auto start = Clock::now();
  auto up = rig.client->Upload({}, plain, media::MediaDocument);
  p.upload_s = Seconds(start);
  if (!up) return p;
  WAWebProtobufsE2E::DocumentMessage doc;
  doc.set_directpath(up->DirectPath);
  doc.set_mediakey(ToString(up->MediaKey));
  doc.set_filesha256(ToString(up->FileSHA256));
  doc.set_fileencsha256(ToString(up->FileEncSHA256));
  start = Clock::now();
  auto down = rig.client->Download({}, media::ProtoDownloadable(doc));
  p.download_s = Seconds(start);
  p.ok = down.has_value() && down->size() == size;
  return p;
}

Pass Streamed(Rig& rig, uint64_t size) {
  Pass p;
  PatternReader reader(size);
  auto start = Clock::now();
  auto up = rig.client->UploadReader({}, reader, nullptr, media::MediaDocument);
  p.upload_s = Seconds(start);
  if (!up) return p;
  WAWebProtobufsE2E::DocumentMessage doc;
  doc.set_directpath(up->DirectPath);
  doc.set_mediakey(ToString(up->MediaKey));
  doc.set_filesha256(ToString(up->FileSHA256));
  doc.set_fileencsha256(ToString(up->FileEncSHA256));
  auto file = media::OSFile::Open(rig.storage.dir() + "/download", true);
  if (!file) return p;
  (void)file->Truncate(0);
  start = Clock::now();
  auto down = rig.client->DownloadToFile({}, media::ProtoDownloadable(doc), *file);
  p.download_s = Seconds(start);
  p.ok = down.has_value() && *file->Size() == size;
  (void)file->Truncate(0);
  std::filesystem::remove(rig.storage.dir() + "/download");
  return p;
}

// The blob's cryptography as the upload does it, without the transfer: EncryptStream (AES-CBC, HMAC and both
// SHA-256 hashes) from a reader into a writer that drops the bytes.
double EncryptStreamPass(uint64_t size) {
  class Drop final : public media::Writer {
   public:
    base::Status Write(ByteView) override { return base::Ok(); }
  } out;
  PatternReader in(size);
  auto start = Clock::now();
  auto r = media::EncryptStream(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), in, out);
  double s = Seconds(start);
  return r ? s : 1e9;
}

// The process's peak resident set, in MB.
double PeakRSSMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

using bench::Median;

// Deletes every blob the host holds: a 256 MB round would otherwise leave half a gigabyte in memory.
void ForgetBlobs(testkit::MediaHost& host) {
  for (const auto& path : host.Stored()) host.Remove(path);
}

int PrintRatios() {
  // The downloaded files lie on /dev/shm here: the floor writes no file, and the disk's write-back (busy while the
  // ingest rows of bench/ratios run beside this one) is a property of the machine, not of our code. The
  // Google Benchmark runs keep them on the disk.
  Rig rig("/dev/shm");
  int failed = 0;
  // The resident-set growth of one streamed 256 MB upload and download, before any floor buffer exists.
  const double rss_before = PeakRSSMB();
  if (!Streamed(rig, 256 * kMB).ok) ++failed;
  const double growth = std::max(PeakRSSMB() - rss_before, 0.1);
  ForgetBlobs(rig.host);
  struct Row {
    const char* up;
    const char* down;
    uint64_t size;
    int rounds;
    double goal;
    Pass (*ours)(Rig&, uint64_t);
  } rows[] = {
      // Five rounds: on this shared machine one 256 MB transfer swings by a fifth from one round to the next, and
      // the median of three still swung by a tenth between runs. Ours overlaps its hashing with the transfer, which
      // the floor does not: at 256 MB it must reach the floor, at 1 MB (where the fixed costs of a request weigh)
      // 0.8 of it.
      {"pellix_media_upload_256m", "pellix_media_download_256m", 256 * kMB, 5, 1.0, Streamed},
      {"pellix_media_upload_1m", "pellix_media_download_1m", kMB, 15, 0.8, InMemory},
  };
  for (const auto& row : rows) {
    Floor floor(rig.host, row.size);
    // One untimed pass each, so that both hold a kept connection before the first round.
    if (!row.ours(rig, row.size).ok) ++failed;
    if (!floor.Upload().ok || !floor.Download().ok) ++failed;
    ForgetBlobs(rig.host);
    bench::Rounds up, down;
    std::vector<double> up_crypto, up_transfer, down_crypto, down_transfer;
    const double mb = static_cast<double>(row.size) / kMB;
    for (int r = 0; r < row.rounds; ++r) {
      const Pass p = row.ours(rig, row.size);
      const Floor::Times fu = floor.Upload(), fd = floor.Download();
      ForgetBlobs(rig.host);
      if (!p.ok || !fu.ok || !fd.ok) {
        ++failed;
        continue;
      }
      up.Add(mb / p.upload_s, mb / fu.total());
      down.Add(mb / p.download_s, mb / fd.total());
      up_crypto.push_back(mb / fu.crypto_s);
      up_transfer.push_back(mb / fu.transfer_s);
      down_crypto.push_back(mb / fd.crypto_s);
      down_transfer.push_back(mb / fd.transfer_s);
    }
    if (up.empty()) continue;
    std::printf("%s floor: OpenSSL encrypt + MAC alone %.1f MB/s, libcurl POST alone %.1f MB/s\n", row.up,
                Median(up_crypto), Median(up_transfer));
    std::printf("%s floor: libcurl GET alone %.1f MB/s, OpenSSL MAC check + decrypt alone %.1f MB/s\n", row.down,
                Median(down_transfer), Median(down_crypto));
    bench::PrintThroughputRatio(row.up, up, row.goal);
    bench::PrintThroughputRatio(row.down, down, row.goal);
  }
  bench::Rounds enc;
  for (int r = 0; r < 5; ++r) {
    const double o = 64.0 / EncryptStreamPass(64 * kMB);
    enc.Add(o, 64.0 / OpenSSLPass(64 * kMB, true));
  }
  bench::PrintThroughputRatio("pellix_media_encrypt_stream_64m", enc, 0.5);
  std::printf("ratio pellix_media_256m_rss_growth_mb %.1f 32 %.3f 1\n", growth, 32 / growth);
  return failed == 0 ? 0 : 1;
}

void BM_UploadDownload1MB(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    if (!InMemory(rig, kMB).ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kMB));
}
BENCHMARK(BM_UploadDownload1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLCbcHmac1MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenSSLPass(kMB, true) + OpenSSLPass(kMB, false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kMB));
}
BENCHMARK(BM_OpenSSLCbcHmac1MB)->Unit(benchmark::kMillisecond);

void BM_FloorUploadDownload1MB(benchmark::State& state) {
  testkit::MediaHost host;
  Floor floor(host, kMB);
  for (auto _ : state) {
    if (!floor.Upload().ok || !floor.Download().ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kMB));
}
BENCHMARK(BM_FloorUploadDownload1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, pellix::PrintRatios); }
