// The WhatsApp adapter's event mapper: one inbound text or image event, and the records of a large history batch.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/history_sync.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "pellix/types/events/events.h"

namespace {

namespace mapper = tolm::gateway::channel::whatsapp::mapper;
namespace pe = pellix::events;
using pellix::types::JID;

// Answers the same path for whatever message it is given, so the image benchmark times the mapping
// and no real media lookup.
class FixedLocator final : public mapper::MediaLocator {
 public:
  std::string LocateMedia(const WAWebProtobufsE2E::Message*) override { return "/data/media/ab.jpg"; }
};

// Builds the event once per benchmark, before the timed loop; `image` picks which payload field is
// filled, and the Info part is the same for both.
pe::Event Inbound(bool image) {
  pe::Message m;
  m.Info.Chat = JID{"5511888", 0, 0, 0, "s.whatsapp.net"};
  m.Info.Sender = JID{"5511888", 0, 3, 0, "s.whatsapp.net"};
  m.Info.ID = "3EB0C767D26A1D7B1B2A";
  m.Info.PushName = "Ana";
  m.Info.Timestamp = base::Time::Unix(1700000000);
  m.Message = std::make_shared<WAWebProtobufsE2E::Message>();
  if (image) {
    auto* i = m.Message->mutable_imagemessage();
    i->set_url("https://mmg.whatsapp.net/v/t62.7118-24/abc.enc");
    i->set_mimetype("image/jpeg");
    i->set_caption("foto da praia");
    i->set_filelength(183422);
    i->set_height(1280);
    i->set_width(960);
    // 4096 filler bytes, not a decodable JPEG: they only give the thumbnail a size.
    i->set_jpegthumbnail(std::string(4096, '\x5a'));
  } else {
    m.Message->set_conversation("Oi! Tudo bem? Chego às 18h.");
  }
  return pe::Event::Make(std::move(m));
}

// Event and instance id are made ahead of the loop, so an iteration costs one MapEvent call and
// the release of its result.
void BM_MapEventInboundText(benchmark::State& state) {
  const auto ev = Inbound(false);
  const auto instance = base::Uuid::NewV4();
  for (auto _ : state) benchmark::DoNotOptimize(mapper::MapEvent("owner", nullptr, nullptr, ev, instance));
}
BENCHMARK(BM_MapEventInboundText);

void BM_MapEventInboundImage(benchmark::State& state) {
  const auto ev = Inbound(true);
  const auto instance = base::Uuid::NewV4();
  FixedLocator locator;
  for (auto _ : state) benchmark::DoNotOptimize(mapper::MapEvent("owner", nullptr, &locator, ev, instance));
}
BENCHMARK(BM_MapEventInboundImage);

void BM_HistoryRecords50k(benchmark::State& state) {
  WAWebProtobufsHistorySync::HistorySync data;
  for (int c = 0; c < 500; ++c) {
    auto* conv = data.add_conversations();
    conv->set_id("55119" + std::to_string(1000000 + c) + "@s.whatsapp.net");
    for (int i = 0; i < 100; ++i) {
      auto* info = conv->add_messages()->mutable_message();
      // c * 100 + i stays unique because i is below 100: conversation 2, message 7 gives 3EB0207,
      // and the last id is 3EB049999.
      info->mutable_key()->set_id("3EB0" + std::to_string(c * 100 + i));
      // True for i = 0, 3, ... 99, so 34 of each conversation's 100 messages are the account's
      // own.
      info->mutable_key()->set_fromme(i % 3 == 0);
      info->set_messagetimestamp(1700000000 + i);
      info->mutable_message()->set_conversation("mensagem número " + std::to_string(i));
    }
  }
  const auto instance = base::Uuid::NewV4();
  const auto batch = base::Time::Now();
  for (auto _ : state) {
    // The records die at the end of each pass, so freeing them is timed too.
    auto records = mapper::BuildHistorySyncMessageRecords(nullptr, &data, batch, instance);
    benchmark::DoNotOptimize(records.data());
  }
  // 500 conversations of 100 messages; change this literal together with the loop bounds, or the
  // reported items per second will be wrong.
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_HistoryRecords50k)->Unit(benchmark::kMillisecond);

}  // namespace
