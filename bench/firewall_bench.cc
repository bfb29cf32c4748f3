// The cost of the daemon's work on the kernel's ruleset as the number of
// protected ports grows, each figure next to a floor that stays the same
// whatever the daemon's layout: one `nft -f` of the smallest table that
// protects the same ports in the earlier layout (floor_text in bench_fixture.cc).
//
//   floor        floor_text on an empty table, one command on a fresh context
//   start-up     apply_config on an empty table, on a fresh context
//   reload       apply_config(next) changing one port's tolerance,
//                on the daemon's long-lived context
//   read         NftFirewall::repair on an unchanged table: the structure
//                listing, the dispatch map's and exempt sets' elements, the
//                plan; nothing is committed
//   list floor   `nft -j list table inet brimvale` of the floor's table, on a
//                fresh context
//   repairs      apply_config(..., Commit::IfDifferent), as the daemon's
//                repair runs it, after `flush ruleset` and after one deleted
//                element of the dispatch map
//   tick         one publishing tick at a shared period boundary: every port
//                publishes, in one command
//   packet path  new TCP connections a second to an unprotected port on
//                loopback, with no table, conntrack alone, the daemon's table
//                and the floor's, each ruleset in a namespace of its own
//   transaction  the planned start-up text as one command on an empty table,
//                from 3000 ports to past the configuration's limit
//
// Every port has the configuration's defaults (period 30, tolerance 10,
// guess limit 10 without a ban) and one 32-byte PSK: what an operator gets.
// With --idle-seconds it also runs the real daemon binary: its CPU time,
// memory and wake-ups while it idles with 10 ports, and its resident memory
// after start-up, 10 reloads and 10 repairs at 10, 1000 and 3000 ports;
// with it or with --daemon-repairs, the daemon binary's repairs after
// `flush ruleset` at 1000 and 3000 ports against the floor.
//
// Everything runs inside network namespaces of the driver's own: it enters
// a fresh one first and refuses to go on unless the namespace is new and its
// ruleset empty; the packet path's namespaces are made from there the same
// way. The host's ruleset is never touched, every connection goes to
// loopback in one of those namespaces, and they go away with the process.
//
//   host namespace           private namespace (the whole run)
//   +------------+  unshare  +-------------------------------------------+
//   | driver     | --------> | table inet brimvale with 10 to 6000 ports;|
//   +------------+           | the daemon binary for the idle figures    |
//                            +-------------------------------------------+
//                              | unshare, one a ruleset (packet path)
//                              v
//                            +-------------------------------------------+
//                            | a ruleset, a listener on 127.0.0.1        |
//                            +-------------------------------------------+
//
// Needs root. Run it through scripts/bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fixture.h"
#include "daemon_binary_bench.h"
#include "packet_path_bench.h"
#include "ruleset_bench.h"
#include "status_bench.h"
#include "summary.h"

namespace brimvale::bench {
namespace {

// Iterations per size: enough for a stable figure, few where nft alone takes
// seconds.
int iterations(std::string_view benchmark, int n) {
  if (benchmark == "publishing_tick") {
    return std::map<int, int>{{10, 30}, {100, 10}, {1000, 5}, {3000, 3}}.at(n);
  }
  if (benchmark == "read" || benchmark == "list_floor") {
    return std::map<int, int>{{10, 20}, {100, 10}, {1000, 4}, {3000, 2}}.at(n);
  }
  if (benchmark == "repair") {
    return std::map<int, int>{{10, 10}, {100, 6}, {1000, 3}, {3000, 2}}.at(n);
  }
  return std::map<int, int>{{10, 10}, {100, 6}, {1000, 4}, {3000, 2}}.at(n);
}

void register_benchmarks() {
  using Fn = void (*)(benchmark::State&);
  const auto add = [](const char* name, Fn fn, std::int64_t arg, int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(arg)
        ->Iterations(iterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  const auto add_status = [](std::int64_t n, std::int64_t lean, int iterations) {
    benchmark::RegisterBenchmark(lean == 1 ? "BM_status" : "BM_status_listing", BM_status)
        ->Args({n, lean})
        ->Iterations(iterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (int n : kPortCounts) {
    // Ordered so that each benchmark finds the table that the one before
    // left: the floor's first, then the daemon's.
    const bool large = std::ranges::find(kLargePortCounts, n) != std::end(kLargePortCounts);
    add("BM_floor", BM_floor, n, iterations("floor", n));
    add("BM_list_floor", BM_list_floor, n, iterations("list_floor", n));
    add("BM_start_up", BM_start_up, n, iterations("start_up", n));
    add("BM_read", BM_read, n, iterations("read", n));
    if (n != 100) {
      add("BM_list_daemon", BM_list_daemon, n, iterations("read", n));
      for (int lean : {0, 1}) add_status(n, lean, iterations("read", n));
      add("BM_status_shares", BM_status_shares, n, iterations("read", n));
    }
    if (large) add("BM_read_parts", BM_read_parts, n, iterations("read", n));
    add("BM_reload", BM_reload, n, iterations("reload", n));
    add("BM_publishing_tick", BM_publishing_tick, n, iterations("publishing_tick", n));
    if (large) add("BM_repair_element", BM_repair_element, n, iterations("repair", n));
    // At every size, as start-up and reload: the floor is what it stands against.
    add("BM_repair_flushed", BM_repair_flushed, n, iterations("repair", n));
  }
  // In namespaces of its own, each with its ruleset.
  add("BM_packet_path", BM_packet_path, 0, 1);
  for (int n : kTransactionPortCounts) add("BM_transaction", BM_transaction, n, 1);
}

}  // namespace
}  // namespace brimvale::bench

int main(int argc, char** argv) {
  using namespace brimvale::bench;
  // Our own flags first; the rest belongs to Google Benchmark.
  int idle_seconds = 0;
  bool skip_firewall = false;
  bool daemon_repairs = false;
  bool color = isatty(STDOUT_FILENO) != 0;
  std::string daemon = BRIMVALE_DAEMON_BINARY;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--idle-seconds=")) {
      idle_seconds = std::atoi(argv[i] + 15);
    } else if (arg.starts_with("--daemon=")) {
      daemon = argv[i] + 9;
    } else if (arg == "--benchmark_color=false") {
      color = false;
    } else if (arg == "--idle-only") {
      skip_firewall = true;
    } else if (arg == "--daemon-repairs") {
      daemon_repairs = true;
    } else if (arg == "--help") {
      std::printf(
          "usage: %s [--idle-seconds=N] [--idle-only] [--daemon-repairs] [--daemon=PATH] "
          "[benchmark flags]\n"
          "Runs inside a private network namespace of its own; needs root.\n",
          argv[0]);
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());

  if (!enter_private_namespace()) return 1;

  if (!skip_firewall) {
    register_benchmarks();
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
    const auto reporter = make_summary_reporter(color);
    benchmark::RunSpecifiedBenchmarks(reporter.get());
    benchmark::Shutdown();
  }

  if (idle_seconds > 0) {
    if (!measure_idle(daemon, idle_seconds)) return 1;
    if (!measure_memory(daemon)) return 1;
  }
  if (idle_seconds > 0 || daemon_repairs) {
    if (!measure_flush_repairs(daemon)) return 1;
  }
  return 0;
}

