// Cost of building a domain event with its content-derived identifier, and throughput of the canonical JSON writer.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "bench/received_message.h"
#include "gateway/core/types/events/domain_event.h"

namespace {

using tolm::gateway::contracts::ChannelMessageReceivedPayload;


void BM_NewDomainEvent(benchmark::State& state) {
  const ChannelMessageReceivedPayload payload = bench::ReceivedMessage(120);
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
  const ChannelMessageReceivedPayload payload = bench::ReceivedMessage(static_cast<size_t>(state.range(0)));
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
