// Send latency over HTTP: a text and a 5 MiB image from the media store sent to a peer through the real channel of the
// test build of tolm-gateway, each request timed until its answer; beside its floor, a Pellix client in this process
// against a scripted service of its own doing the same sends (SendMessage; for the image, Upload of the same bytes and
// SendMessage). With --ratios prints p50 and p99 rows for bench/ratios (latency rows: peer / ours, medians of
// alternating rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "gateway/tests/whatsapp/real_channel_rig.h"
#include "pellix/client.h"
#include "pellix/media/media_type.h"
#include "pellix/testing/service_override.h"
#include "testkit/pellix/placeholder_account.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::gateway::testing::RealChannelRig;

constexpr int kTexts = 100;  // per round
constexpr int kImages = 10;  // per round
constexpr int kRounds = 7;
constexpr size_t kImageBytes = 5u << 20;
const char* const kPeerUser = "5511977776666";
const char* const kPeerLID = "88776655443322";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "whatsapp_send_bench: %s\n", what.c_str());
  std::exit(1);
}

// The peer as the service knows it: its device under its LID, the LID paired with its phone number. The privacy
// token a client issues to a new contact is taken, as the service takes it, so that neither side logs a refusal
// per send.
void AddPeer(testkit::ScriptedService& service) {
  service.Route({"privacy", "set", "tokens"}, [](testkit::ScriptedSession& s, const pellix::binary::Node& n) {
    s.Send(testkit::ScriptedService::Result(n));
  });
  auto peer = testkit::FakeDevice::New(pellix::types::NewJID(kPeerLID, pellix::types::HiddenUserServer));
  if (!peer) Die("peer: " + peer.error().Text());
  service.AddDevice(*peer);
  service.Directory().SetLID(pellix::types::NewJID(kPeerUser, pellix::types::DefaultUserServer),
                             pellix::types::NewJID(kPeerLID, pellix::types::HiddenUserServer));
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The p-th percentile (0..100) of the samples, nearest rank.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// A PNG as the sniffer recognises it, kImageBytes long.
std::string Image() {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  png.reserve(kImageBytes);
  for (size_t i = png.size(); i < kImageBytes; ++i) png.push_back(static_cast<char>((i * 2654435761u) >> 13));
  return png;
}

// The gateway's side: one paired channel, a peer that decrypts what it gets, and the image in the media store.
class ThroughGateway : public RealChannelRig {
 public:
  ThroughGateway() {
    ServeMediaFrom(media_);
    gw_ = Start();
    if (port_ <= 0) Die("the gateway did not serve");
    auto id = PairChannel(*gw_, "send bench");
    if (!id) Die("pairing: " + id.error().Text());
    channel_ = *id;
    AddPeer(service_);
    image_path_ = dir_.File("data/media/bench-image.png");
    std::filesystem::create_directories(std::filesystem::path(image_path_).parent_path());
    std::ofstream(image_path_, std::ios::binary) << Image();
  }

  // Milliseconds of one text request and its answer.
  double Text(int i) {
    return Post("/api/messaging/messages/text", R"({"channelId":")" + channel_ + R"(","remoteId":")" + kPeerUser +
                                                    R"(","text":"Olá! Mensagem número )" + std::to_string(i) + R"("})");
  }
  // Milliseconds of one image request and its answer.
  double ImageSend(int) {
    return Post("/api/messaging/messages/image", R"({"channelId":")" + channel_ + R"(","remoteId":")" + kPeerUser +
                                                     R"(","mediaPath":")" + image_path_ + R"(","caption":"foto"})");
  }

 private:
  double Post(const std::string& path, const std::string& body) {
    const auto start = Clock::now();
    auto answer = testkit::HttpDo(port_, "POST", path, {}, body);
    const double ms = MillisSince(start);
    if (answer.status != 201) {
      (void)gw_->ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(200));
      for (const auto& line : gw_->Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (answer.status != 201) Die(path + " answered " + std::to_string(answer.status) + ": " + answer.body);
    // Keeps the gateway's log flowing, outside the timed part. Without waiting: a pause after every request, which
    // the floor's sends do not have, would let the processors fall idle and time their wake-up as ours.
    gw_->ReadAvailable();
    return ms;
  }

  testkit::MediaHost media_;
  std::unique_ptr<tolm::gateway::testing::GatewayProcess> gw_;
  std::string channel_;
  std::string image_path_;
};

// The floor: a logged-in Pellix client on its own SQLite file, against a scripted service and media host of its own,
// with the same peer.
class PellixAlone {
 public:
  PellixAlone() : image_(Image()) {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"),
                                           base::sqlite::Options{.journal_mode = "WAL",
                                                                 .busy_timeout = std::chrono::milliseconds(5000),
                                                                 .foreign_keys = true,
                                                                 .begin_mode = base::sqlite::BeginMode::kImmediate});
    if (!db) Die("store: " + db.error().Text());
    auto container = pellix::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
    if (!container) Die("container: " + container.error().Text());
    container_ = *container;
    if (auto up = container_->Upgrade(ctx_); !up) Die("upgrade: " + up.error().Text());
    auto device = container_->NewDevice();
    auto account = testkit::PlaceholderAccount();
    device->UpdateIdentity([&](pellix::store::DeviceIdentity& identity) {
      identity.ID = pellix::types::JID{"5511988887777", 0, 7, 0, std::string(pellix::types::DefaultUserServer)};
      identity.LID = pellix::types::JID{"99887766554433", 0, 7, 0, std::string(pellix::types::HiddenUserServer)};
      identity.Account = account;
    });
    if (auto saved = device->Save(ctx_); !saved) Die("save: " + saved.error().Text());
    (void)device->PreKeys->GetOrGenPreKeys(ctx_, pellix::MinPreKeyCount);
    (void)device->PreKeys->MarkPreKeysAsUploaded(ctx_, pellix::MinPreKeyCount);
    service_.SetServerPreKeyCount(pellix::WantedPreKeyCount);
    tolm::gateway::testing::ServeMedia(service_, media_);
    AddPeer(service_);
    client_ = pellix::Client::NewClient(device, nullptr, endings_);
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    pellix::testing::SetService(*client_, endpoint);
    if (!client_->Connect() || !client_->WaitForConnection(std::chrono::seconds(30))) Die("login");
  }
  ~PellixAlone() {
    client_->Disconnect();
    client_.reset();
    (void)container_->Close();
  }
  PellixAlone(const PellixAlone&) = delete;
  PellixAlone& operator=(const PellixAlone&) = delete;

  double Text(int i) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("Olá! Mensagem número " + std::to_string(i));
    const auto start = Clock::now();
    Send(m);
    return MillisSince(start);
  }

  double ImageSend(int) {
    const auto start = Clock::now();
    auto up = client_->Upload(ctx_, pellix::AsBytes(image_), pellix::media::MediaImage);
    if (!up) Die("upload: " + up.error().Text());
    WAWebProtobufsE2E::Message m;
    auto* im = m.mutable_imagemessage();
    im->set_url(up->URL);
    im->set_directpath(up->DirectPath);
    im->set_mediakey(pellix::ToString(up->MediaKey));
    im->set_filesha256(pellix::ToString(up->FileSHA256));
    im->set_fileencsha256(pellix::ToString(up->FileEncSHA256));
    im->set_filelength(up->FileLength);
    im->set_mimetype("image/png");
    im->set_caption("foto");
    Send(m);
    return MillisSince(start);
  }

 private:
  void Send(WAWebProtobufsE2E::Message& m) {
    auto [resp, err] = client_->SendMessage(ctx_, to_, m);
    if (!err) Die("pellix send: " + err.error().Text());
  }

  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  const std::string image_;
  const pellix::types::JID to_ = pellix::types::NewJID(kPeerUser, pellix::types::DefaultUserServer);
  testkit::ScriptedService service_;
  testkit::MediaHost media_;
  std::shared_ptr<pellix::sqlstore::Container> container_;
  base::TaskGroup endings_;  // outlives the client
  std::shared_ptr<pellix::Client> client_;
};

template <class Side>
void TextLatency(benchmark::State& state) {
  Side side;
  int i = 0;
  for (auto _ : state) state.SetIterationTime(side.Text(i++) / 1000);
}
template <class Side>
void ImageLatency(benchmark::State& state) {
  Side side;
  int i = 0;
  for (auto _ : state) state.SetIterationTime(side.ImageSend(i++) / 1000);
}
BENCHMARK(TextLatency<ThroughGateway>)->Name("SendTextOverHTTP")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TextLatency<PellixAlone>)->Name("SendTextPellix")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImageLatency<ThroughGateway>)->Name("SendImage5MiBOverHTTP")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImageLatency<PellixAlone>)->Name("SendImage5MiBPellix")->UseManualTime()->Unit(benchmark::kMillisecond);

// Per round, the p50 and p99 of n sends by fn.
template <class Fn>
void Sample(int n, Fn fn, std::vector<double>& p50, std::vector<double>& p99) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) ms.push_back(fn(i));
  p50.push_back(Percentile(ms, 50));
  p99.push_back(Percentile(ms, 99));
}

int Ratios() {
  ThroughGateway ours;
  PellixAlone floor;
  // One send each first: sessions, device lists and media connections in place before anything is timed.
  (void)floor.Text(-1), (void)floor.ImageSend(-1), (void)ours.Text(-1), (void)ours.ImageSend(-1);
  std::vector<double> t50, t99, ft50, ft99, i50, i99, fi50, fi99;
  for (int r = 0; r < kRounds; ++r) {
    Sample(
        kTexts, [&](int i) { return ours.Text(i); }, t50, t99);
    Sample(
        kTexts, [&](int i) { return floor.Text(i); }, ft50, ft99);
    Sample(
        kImages, [&](int i) { return ours.ImageSend(i); }, i50, i99);
    Sample(
        kImages, [&](int i) { return floor.ImageSend(i); }, fi50, fi99);
  }
  // Each round's percentiles of ours and of the floor were taken back to back: a row is the median of the rounds'
  // ratios.
  auto rounds = [](const std::vector<double>& o, const std::vector<double>& p) {
    bench::Rounds r;
    for (size_t i = 0; i < o.size(); ++i) r.Add(o[i], p[i]);
    return r;
  };
  bench::PrintLatencyRatio("whatsapp_send_text_p50_ms", rounds(t50, ft50), 0.5);
  bench::PrintLatencyRatio("whatsapp_send_text_p99_ms", rounds(t99, ft99), 0.5);
  bench::PrintLatencyRatio("whatsapp_send_image_5m_p50_ms", rounds(i50, fi50), 0.5);
  bench::PrintLatencyRatio("whatsapp_send_image_5m_p99_ms", rounds(i99, fi99), 0.5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, Ratios); }
