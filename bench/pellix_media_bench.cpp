// Media transfers through a logged-in client against the loopback HTTPS media host, beside OpenSSL doing the blob's
// cryptography alone (AES-256-CBC and HMAC-SHA256 over the same bytes) in the same run. Uploads and downloads of
// 1 MB go through the in-memory forms; 256 MB through the streamed forms (UploadReader, DownloadToFile), whose
// resident-set growth is reported beside its bound of 32 MB.
//
// `--ratios` prints one line per row: ratio <name> <ours MB/s> <OpenSSL MB/s> <ours/peer> <goal>, and for the memory
// row ratio <name> <growth MB> <bound MB> <bound/growth> 1. One more row times the upload's cryptography alone
// (EncryptStream into a writer that drops the bytes) beside the same floor, to tell the cipher work from the transfer.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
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
    client = Client::NewClient(device, nullptr);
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

int PrintRatios() {
  // The downloaded files lie on /dev/shm here: the floor writes no file, and the disk's write-back (busy while the
  // ingest rows of bench/ratios run beside this one) is a property of the machine, not of our code. The
  // Google Benchmark runs keep them on the disk.
  Rig rig("/dev/shm");
  int failed = 0;
  struct Row {
    const char* up;
    const char* down;
    uint64_t size;
    int rounds;
    Pass (*ours)(Rig&, uint64_t);
  } rows[] = {
      // The streamed rows first, so the peak resident set before them is only the client's own. Three rounds: on
      // this shared machine one 256 MB transfer swings by a fifth from one run to the next; the median holds.
      {"pellix_media_upload_256m", "pellix_media_download_256m", 256 * kMB, 3, Streamed},
      {"pellix_media_upload_1m", "pellix_media_download_1m", kMB, 7, InMemory},
  };
  double rss_before = 0, rss_after = 0;
  for (const auto& row : rows) {
    bench::Rounds up, down;
    if (row.size > kMB) rss_before = PeakRSSMB();
    for (int r = 0; r < row.rounds; ++r) {
      Pass p = row.ours(rig, row.size);
      if (!p.ok) ++failed;
      double mb = static_cast<double>(row.size) / kMB;
      up.Add(mb / p.upload_s, mb / OpenSSLPass(row.size, true));
      down.Add(mb / p.download_s, mb / OpenSSLPass(row.size, false));
    }
    if (row.size > kMB) rss_after = PeakRSSMB();
    bench::PrintThroughputRatio(row.up, up, 0.5);
    bench::PrintThroughputRatio(row.down, down, 0.5);
  }
  bench::Rounds enc;
  for (int r = 0; r < 5; ++r) {
    const double o = 64.0 / EncryptStreamPass(64 * kMB);
    enc.Add(o, 64.0 / OpenSSLPass(64 * kMB, true));
  }
  bench::PrintThroughputRatio("pellix_media_encrypt_stream_64m", enc, 0.5);
  double growth = std::max(rss_after - rss_before, 0.1);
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

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, pellix::PrintRatios); }
