// Cost of building a domain event with its content-derived identifier, and throughput of the canonical JSON writer.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/domain_event.h"

namespace {

using tolm::gateway::contracts::ChannelMessageReceivedPayload;

// A received text message as the adapter builds it, with a text body of about text_bytes bytes.
ChannelMessageReceivedPayload Message(size_t text_bytes) {
  std::string text;
  const std::string chunk = "Olá! Segue o orçamento <v2> & os anexos. ";
  while (text.size() < text_bytes) text += chunk;
  text.resize(text_bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();

  std::string content;
  base::json::Writer w(content);
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();

  const base::Time now = base::Time::Now();
  return ChannelMessageReceivedPayload{
      .ChannelID = base::Uuid::NewV4(),
      .MessageID = "3EB0C431C26A1916E4E0",
      .InternalMessageID = base::Uuid::NewV4(),
      .RemoteID = "5511999990000@s.whatsapp.net",
      .SenderID = "5511999990000@s.whatsapp.net",
      .FromMe = false,
      .Author = "HUMAN",
      .IsGroup = false,
      .Timestamp = now.Unix(),
      .OccurredAt = base::Time::Unix(now.Unix()),
      .ObservedAt = now,
      .MessageType = "TEXT",
      .Content = {content},
      .Platform = "WHATSAPP",
      .PlatformData = {R"({"isEphemeral":false,"isViewOnce":false,"isGroup":false,"pushName":"Ana Souza"})"},
      .OwnerID = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a",
  };
}

void BM_NewDomainEvent(benchmark::State& state) {
  const ChannelMessageReceivedPayload payload = Message(120);
  const base::Uuid channel = payload.ChannelID;
  for (auto _ : state) {
    auto ev = tolm::gateway::core::NewDomainEvent("channel.message_received", channel, payload.OwnerID, payload);
    benchmark::DoNotOptimize(ev.ID);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDomainEvent);

// Record sizes of about 1 KiB and 64 KiB of JSON.
void BM_CanonicalWriter(benchmark::State& state) {
  const ChannelMessageReceivedPayload payload = Message(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = base::json::Marshal(payload);
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalWriter)->Arg(320)->Arg(47800);

}  // namespace
