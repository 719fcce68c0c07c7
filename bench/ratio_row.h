// What the side-by-side rows of bench/ratios share: the rounds of a row, each ours and peer back to back, and the
// one line each row prints.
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

// The two figures of each round. The two runs of a round are back to back, under nearly the same load, while the
// machine's load swings between rounds: the row's ratio is the median of the rounds' ratios, not the ratio of the
// medians, so that one round run beside a neighbour's burst does not move it.
struct Rounds {
  std::vector<double> ours, peer;

  void Add(double o, double p) {
    ours.push_back(o);
    peer.push_back(p);
  }
  bool empty() const { return ours.empty(); }
  // The median of ours[i] / peer[i] (throughputs) or of peer[i] / ours[i] (latencies).
  double RatioMedian(bool latency = false) const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(latency ? peer[i] / ours[i] : ours[i] / peer[i]);
    return Median(r);
  }
};

// "ratio <name> <ours> <peer> <ratio> <goal>" for throughputs: the ratio is ours / peer.
inline void PrintThroughputRatio(const char* name, double ours, double peer, double goal) {
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", name, ours, peer, ours / peer, goal);
  std::fflush(stdout);
}

// The same line for latencies in milliseconds: the ratio is peer / ours.
inline void PrintLatencyRatio(const char* name, double ours_ms, double peer_ms, double goal) {
  std::printf("ratio %s %.2f %.2f %.3f %.2f\n", name, ours_ms, peer_ms, peer_ms / ours_ms, goal);
  std::fflush(stdout);
}

// The lines of a row's rounds: the medians of each side beside the median of the rounds' ratios.
inline void PrintThroughputRatio(const char* name, const Rounds& r, double goal) {
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", name, Median(r.ours), Median(r.peer), r.RatioMedian(), goal);
  std::fflush(stdout);
}

inline void PrintLatencyRatio(const char* name, const Rounds& r, double goal) {
  std::printf("ratio %s %.2f %.2f %.3f %.2f\n", name, Median(r.ours), Median(r.peer), r.RatioMedian(true), goal);
  std::fflush(stdout);
}

}  // namespace bench
