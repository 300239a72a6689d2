#pragma once
// The line every benchmark prints for one row beside its peer at one core count:
//   ratio <row>, <N> cores: rate R, cpu C, p99 P
// each field ours over the peer's (rate: higher is better; CPU per message and p99 latency:
// lower is better), the fields a benchmark did not measure left out.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "support/cores.h"

namespace parlanx::bench {

struct RatioFields {
  std::optional<double> rate, cpu, p99;
};

/// ratio_of: ours over the peer's, the peer's figure kept off zero.
inline double ratio_of(double ours, double peer) {
  return ours / std::max(peer, 1e-9);
}

inline void print_ratio_row(const std::string& row, const CoreMask& mask, const RatioFields& f) {
  std::string line = "ratio " + row + ", " + mask.tag() + ":";
  char buf[64];
  const char* sep = " ";
  for (const auto& [name, value] :
       {std::pair{"rate", f.rate}, std::pair{"cpu", f.cpu}, std::pair{"p99", f.p99}}) {
    if (!value) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.3f", sep, name, *value);
    line += buf;
    sep = ", ";
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace parlanx::bench
