// Address parsing and printing: every node attribute and store key goes through them.
#include <benchmark/benchmark.h>

#include "pellix/types/jid.h"

namespace {

using pellix::types::JID;

// Times JID parsing and printing separately over fixed addresses, one benchmark per shape, so that
// the cost of the optional device and agent parts shows. Parsing also covers a bare server with no
// user.
void BM_ParseJID(benchmark::State& state, const char* text) {
  for (auto _ : state) benchmark::DoNotOptimize(pellix::types::ParseJID(text));
}
BENCHMARK_CAPTURE(BM_ParseJID, user, "5511987654321@s.whatsapp.net");
BENCHMARK_CAPTURE(BM_ParseJID, device, "5511987654321:12@s.whatsapp.net");
BENCHMARK_CAPTURE(BM_ParseJID, agent_device, "123456789012345.1:3@lid");
BENCHMARK_CAPTURE(BM_ParseJID, server, "g.us");

void BM_JIDString(benchmark::State& state, JID jid) {
  for (auto _ : state) benchmark::DoNotOptimize(jid.String());
}
BENCHMARK_CAPTURE(BM_JIDString, user, JID{"5511987654321", 0, 0, 0, "s.whatsapp.net"});
BENCHMARK_CAPTURE(BM_JIDString, device, JID{"5511987654321", 0, 12, 0, "s.whatsapp.net"});
// Same address as the parse case "123456789012345.1:3@lid": agent 1, then device 3.
BENCHMARK_CAPTURE(BM_JIDString, agent_device, JID{"123456789012345", 1, 3, 0, "lid"});

}  // namespace
