// New TCP connections a second to an unprotected port on loopback, with no
// table, conntrack alone, the daemon's table and the floor's, each ruleset
// in a namespace of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <vector>

#include "base/unique_fd.h"

namespace brimvale::bench {

/// What the connection benchmark finds in the namespace's ruleset.
enum Layout : int {
  kNoTable = 0,
  /// One base chain input with one rule that uses conntrack and matches
  /// nothing here: what any stateful table costs, the daemon's included
  /// (its forward chain reads the conntrack status).
  kConntrackOnly = 1,
  kDaemonLayout = 2,
  kFloorLayout = 3,
};
constexpr int kConnectionRounds = 10;
constexpr int kConnectionsPerBatch = 2000;

/// One ruleset for the connection benchmark, in a namespace of its own with
/// a listener on its loopback.
struct PathCase {
  Layout layout = kNoTable;
  int ports = 0;
  ino_t inode = 0;
  UniqueFd netns;
  UniqueFd listener;
  std::vector<double> wall, cpu;          ///< connections a second, a round each
  std::vector<double> wall_ratio, cpu_ratio;  ///< against no table in the same round
  std::vector<double> cpu_ratio_conntrack;    ///< against conntrack only in the same round
};

/// The cases of the last run, for the summary.
struct PacketPathResults {
  std::vector<PathCase> cases;
};
extern PacketPathResults g_packet_path;

void BM_packet_path(benchmark::State& state);

}  // namespace brimvale::bench
