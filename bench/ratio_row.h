// What the side-by-side rows of bench/ratios share: the median of the rounds
// and the one line each row prints.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "ratio <name> <ours> <peer> <ratio> <goal>" for throughputs: the ratio is
// ours / peer.
inline void PrintThroughputRatio(const char* name, double ours, double peer, double goal) {
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", name, ours, peer, ours / peer, goal);
  std::fflush(stdout);
}

// The same line for latencies in milliseconds: the ratio is peer / ours.
inline void PrintLatencyRatio(const char* name, double ours_ms, double peer_ms, double goal) {
  std::printf("ratio %s %.2f %.2f %.3f %.2f\n", name, ours_ms, peer_ms, peer_ms / ours_ms, goal);
  std::fflush(stdout);
}

}  // namespace bench
