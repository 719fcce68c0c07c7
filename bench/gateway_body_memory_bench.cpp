// The memory a large request costs: tolm-gateway in its scripted mode, sent 60 MiB text messages (under the 64 MiB
// body limit) one at a time and eight at once, each case in a fresh gateway process. Reported as counters: the
// growth of the process's peak resident memory (VmHWM) over its peak before the requests, in MiB and in bodies.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace {

namespace gw = tolm::gateway::testing;

// The process's peak resident memory so far, in bytes; -1 when it cannot be read.
int64_t PeakRSS(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

void BM_LargeTextBodies(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    base::sqlite::testing::TempDir dir;
    gw::GatewayProcess process(dir, {"TOLM_ENV=e2e"});
    const int port = process.WaitServing();
    const std::string channel = port > 0 ? gw::ConnectedChannel(process, port, "memory") : "";
    if (channel.empty()) {
      state.SkipWithError("no connected channel");
      return;
    }
    const std::string body = R"({"channelId":")" + channel + R"(","remoteId":"5511999990001","text":")" +
                             std::string(60u << 20, 'a') + R"("})";
    const int64_t before = PeakRSS(process.pid());
    state.ResumeTiming();

    std::vector<std::atomic<int>> statuses(static_cast<size_t>(at_once));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < statuses.size(); ++i) {
      senders.emplace_back([&, i] {
        statuses[i] = testkit::HttpDo(port, "POST", "/api/messaging/messages/text", {}, body).status;
      });
    }
    // The gateway's log is read meanwhile, so that it never stalls on a full pipe.
    gw::Within(process, std::chrono::seconds(300), [&] {
      for (const auto& s : statuses) {
        if (s == 0) return false;
      }
      return true;
    });
    for (auto& t : senders) t.join();

    state.PauseTiming();
    for (const auto& s : statuses) {
      if (s != 201) state.SkipWithError(("a request answered " + std::to_string(s)).c_str());
    }
    const double growth = static_cast<double>(PeakRSS(process.pid()) - before);
    state.counters["peak_rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
    state.counters["peak_rss_growth_MiB"] = growth / (1 << 20);
    state.counters["growth_per_body"] = growth / static_cast<double>(body.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LargeTextBodies)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
