/*
 * Collects Google Benchmark results as they are reported and, when the run ends, prints them again
 * as Markdown tables that set the daemon's figures beside the floor's. ReportRuns keeps the wall
 * time and CPU time per iteration and every counter, keyed by benchmark function and port count.
 * Finalize then prints each section in a fixed order, and a section prints nothing when its
 * benchmarks left no rows. The packet-path section reads g_packet_path instead, which the
 * connection benchmark fills. A missing figure prints as a dash, so a run filtered to a few
 * benchmarks still gives whole rows.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "packet_path_bench.h"

namespace brimvale::bench {
namespace {

/// The console table as usual, and afterwards the tables of bench/RESULTS.md:
/// each figure with its floor and their ratio, the growth exponents
/// log(t2/t1)/log(n2/n1) against the previous size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // color picks the colored or the plain tabular console output; in both, counters print as table
  // columns.
  explicit SummaryReporter(bool color)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Only plain iterations are kept: aggregates of repetitions, runs with no iterations and
      // runs that failed are left out, so a SkipWithError leaves dashes in the tables.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      // Each kept run needs a ports counter, because at throws std::out_of_range without one. Runs
      // are keyed by function name and ports alone, so runs that differ only in another argument,
      // as BM_status does in range(1), share a key, and the later one replaces the earlier.
      const auto ports = static_cast<int>(run.counters.at("ports").value);
      // Accumulated times divided by iterations give seconds per iteration: 0.5 s over 100
      // iterations is 5 ms.
      results_[name][ports] = run.real_accumulated_time / static_cast<double>(run.iterations);
      cpu_[name][ports] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [counter, value] : run.counters) counters_[name][ports][counter] = value;
    }
  }

  // Ends the console output first, then prints the sections in this order, and flushes so the
  // summary reaches stdout as a whole.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    ruleset_changes();
    listing();
    repairs();
    packet_path();
    tick();
    transaction();
    std::fflush(stdout);
  }

 private:
  using Times = std::map<int, double>;

  // Picks the unit by size: 2.5 gives "2.50 s", 0.0042 gives "4.20 ms" and 2.5e-5 gives "25.0 µs".
  static std::string human(double seconds) {
    if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
    return fmt::format("{:.1f} µs", seconds * 1e6);
  }

  /// The growth exponent from the size before ports, or "–".
  static std::string growth(const Times& times, int ports) {
    // The size before is the previous key of the sorted map, not a fixed step. With 2 ms at 1000
    // ports and 20 ms at 10000, log(10)/log(10) gives 1.00, which is linear growth; the smallest
    // size has no predecessor and prints a dash.
    auto at = times.find(ports);
    if (at == times.end() || at == times.begin()) return "–";
    const auto before = std::prev(at);
    return fmt::format("{:.2f}", std::log(at->second / before->second) /
                                     std::log(static_cast<double>(ports) / before->first));
  }

  const Times& times_of(const std::string& name) const {
    // A function-local static lets a name that never ran return a reference to an empty map, which
    // callers read as no rows.
    static const Times none;
    auto found = results_.find(name);
    return found == results_.end() ? none : found->second;
  }

  const Times& cpu_of(const std::string& name) const {
    static const Times none;
    auto found = cpu_.find(name);
    return found == cpu_.end() ? none : found->second;
  }

  /// A counter of a run in ms, as seconds; nullopt when there is none.
  std::optional<double> counter_s(const std::string& name, int ports,
                                  const std::string& counter) const {
    auto by_name = counters_.find(name);
    if (by_name == counters_.end()) return std::nullopt;
    auto by_ports = by_name->second.find(ports);
    if (by_ports == by_name->second.end()) return std::nullopt;
    auto value = by_ports->second.find(counter);
    if (value == by_ports->second.end()) return std::nullopt;
    // Counters are kept in ms, so dividing by 1e3 gives seconds; callers that stored bytes or
    // lines in a counter multiply by 1e3 to undo it.
    return value->second / 1e3;
  }

  static std::string cell(const Times& times, int ports) {
    auto at = times.find(ports);
    return at == times.end() ? "–" : human(at->second);
  }

  static std::string cell(std::optional<double> seconds) {
    return seconds ? human(*seconds) : "–";
  }

  // Both sides must have run at this size, or the result is a dash; 12 ms against 4 ms prints
  // 3.00.
  static std::string ratio(const Times& daemon, const Times& floor, int ports) {
    auto d = daemon.find(ports);
    auto f = floor.find(ports);
    if (d == daemon.end() || f == floor.end()) return "–";
    return fmt::format("{:.2f}", d->second / f->second);
  }

  /// "commit + listings + renewal + the daemon's own" for a run with the
  /// commit_ms, listing_ms and renew_ms counters.
  std::string split(const std::string& name, int ports) const {
    // Whatever remains after commit, listings and renewal is the daemon's own share. A counter the
    // run lacks counts as 0, and a remainder below zero prints as 0. With a 10 ms total, 6 ms of
    // commit, 2 ms of listings and 1 ms of renewal, the last part prints as 1.00 ms.
    const Times& times = times_of(name);
    auto total = times.find(ports);
    if (total == times.end()) return "–";
    const double commit = counter_s(name, ports, "commit_ms").value_or(0);
    const double listing = counter_s(name, ports, "listing_ms").value_or(0);
    const double renewal = counter_s(name, ports, "renew_ms").value_or(0);
    return fmt::format("{} + {} + {} + {}", human(commit), human(listing), human(renewal),
                       human(std::max(0.0, total->second - commit - listing - renewal)));
  }

  void ruleset_changes() const {
    const Times& floor = times_of("BM_floor");
    const Times& start_up = times_of("BM_start_up");
    const Times& reload = times_of("BM_reload");
    if (floor.empty() && start_up.empty()) return;
    // Rows cover every size that either the floor or start-up ran at. For a size both share,
    // insert keeps the floor's value, and only the keys are used. Reload figures appear only at
    // these sizes.
    Times sizes = floor;
    sizes.insert(start_up.begin(), start_up.end());
    std::printf(
        "start-up (apply_config on an empty table) and a reload changing one port, each "
        "against the floor (nft -f of the earlier layout's smallest table); the ratios by the "
        "wall clock and, in brackets, by CPU time\n\n");
    std::printf(
        "| ports | floor | start-up | ratio | reload | ratio | floor growth | start-up growth "
        "|\n|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [ports, ignored] : sizes) {
      std::printf("| %d | %s | %s | %s (%s) | %s | %s (%s) | %s | %s |\n", ports,
                  cell(floor, ports).c_str(), cell(start_up, ports).c_str(),
                  ratio(start_up, floor, ports).c_str(),
                  ratio(cpu_of("BM_start_up"), cpu_of("BM_floor"), ports).c_str(),
                  cell(reload, ports).c_str(), ratio(reload, floor, ports).c_str(),
                  ratio(cpu_of("BM_reload"), cpu_of("BM_floor"), ports).c_str(),
                  growth(floor, ports).c_str(), growth(start_up, ports).c_str());
    }
    std::printf(
        "\nwhere the time goes: the nft command (the transaction) + the listings + a fresh "
        "library context after the change (closing the old one) + the daemon's own (parsing, "
        "planning, keys, handing the heap back); the floor's command in user space + in the "
        "kernel\n\n");
    std::printf(
        "| ports | start-up | reload | floor, user + kernel CPU |\n|---:|---|---|---|\n");
    for (const auto& [ports, ignored] : sizes) {
      const auto user = counter_s("BM_floor", ports, "user_ms");
      const auto system = counter_s("BM_floor", ports, "system_ms");
      // The formatted string is a temporary that lives until this printf call ends, so its c_str
      // stays valid for the call.
      std::printf("| %d | %s | %s | %s |\n", ports, split("BM_start_up", ports).c_str(),
                  split("BM_reload", ports).c_str(),
                  user && system
                      ? fmt::format("{} + {}", human(*user), human(*system)).c_str()
                      : "–");
    }
    std::printf("\n");
  }

  void listing() const {
    const Times& read = times_of("BM_read");
    const Times& list = times_of("BM_list_floor");
    // The section needs the daemon's read; a missing floor listing only leaves dashes. The
    // breakdown further down prints only when BM_read_parts ran too.
    if (read.empty()) return;
    std::printf(
        "the daemon's read (repair of an unchanged table: reads, plans, commits nothing) "
        "against nft -j list table inet brimvale of the floor's table\n\n");
    std::printf(
        "| ports | daemon's read | of which listings | of which a fresh context | nft -j list "
        "table (floor) | ratio | ratio, CPU time |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [ports, seconds] : read) {
      std::printf("| %d | %s | %s | %s | %s | %s | %s |\n", ports, human(seconds).c_str(),
                  cell(counter_s("BM_read", ports, "listing_ms")).c_str(),
                  cell(counter_s("BM_read", ports, "renew_ms")).c_str(),
                  cell(list, ports).c_str(), ratio(read, list, ports).c_str(),
                  ratio(cpu_of("BM_read"), cpu_of("BM_list_floor"), ports).c_str());
    }
    std::printf("\n");
    const Times& parts = times_of("BM_read_parts");
    if (parts.empty()) return;
    std::printf("where the read's time goes\n\n");
    std::printf(
        "| ports | structure listing (terse JSON) | its size | parsing it | the map's and "
        "exempt sets' elements | planning |\n|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [ports, ignored] : parts) {
      // json_bytes is not a time: counter_s divided it by 1e3, and this factor gives the byte
      // count back, which prints in MB.
      const auto bytes = counter_s("BM_read_parts", ports, "json_bytes").value_or(0) * 1e3;
      std::printf("| %d | %s | %.2f MB | %s | %s | %s |\n", ports,
                  cell(counter_s("BM_read_parts", ports, "listing_ms")).c_str(), bytes / 1e6,
                  cell(counter_s("BM_read_parts", ports, "parsing_ms")).c_str(),
                  cell(counter_s("BM_read_parts", ports, "elements_ms")).c_str(),
                  cell(counter_s("BM_read_parts", ports, "planning_ms")).c_str());
    }
    std::printf("\n");
  }

  void repairs() const {
    const Times& flushed = times_of("BM_repair_flushed");
    const Times& element = times_of("BM_repair_element");
    if (flushed.empty() && element.empty()) return;
    std::printf(
        "repairs after another process's change (apply_config with Commit::IfDifferent), "
        "each beside the nft command + the listings + the fresh context + the daemon's "
        "own\n\n");
    std::printf(
        "| ports | after flush ruleset | / floor | | after one deleted element of the map ports "
        "| |\n");
    std::printf("|---:|---:|---:|---|---:|---|\n");
    // Rows cover the sizes of either repair; the ratio uses BM_floor's wall time and is a dash
    // where the floor did not run at that size.
    Times sizes = flushed;
    sizes.insert(element.begin(), element.end());
    for (const auto& [ports, ignored] : sizes) {
      std::printf("| %d | %s | %s | %s | %s | %s |\n", ports, cell(flushed, ports).c_str(),
                  ratio(flushed, times_of("BM_floor"), ports).c_str(),
                  split("BM_repair_flushed", ports).c_str(), cell(element, ports).c_str(),
                  split("BM_repair_element", ports).c_str());
    }
    std::printf("\n");
  }

  // Sorts its own copy. For an even count it takes the upper middle value, so with 10 rounds it
  // takes index 5, the sixth smallest. An empty list gives 0.
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  // Static because it reads the global g_packet_path rather than the reported runs; it prints
  // nothing when there are no cases or the first case has no rounds.
  static void packet_path() {
    const std::vector<PathCase>& cases = g_packet_path.cases;
    if (cases.empty() || cases.front().wall.empty()) return;
    std::printf(
        "new TCP connections a second to an unprotected port on loopback: %d rounds, each "
        "one batch of %d connections in every ruleset's namespace in turn (after a warm-up "
        "round); medians of the rounds, by the wall clock and by the thread's CPU time (which "
        "holds the packet path); the ratios are taken round by round against no table\n\n",
        kConnectionRounds, kConnectionsPerBatch);
    std::printf(
        "| ruleset | protected ports | wall clock | of no table | CPU time | of no table | of "
        "conntrack only |\n|---|---:|---:|---:|---:|---:|---:|\n");
    for (const PathCase& c : cases) {
      // Any layout besides the first three falls to the last label, which is the one kFloorLayout
      // gets.
      const char* name = c.layout == kNoTable         ? "none"
                         : c.layout == kConntrackOnly ? "conntrack only (one ct rule)"
                         : c.layout == kDaemonLayout  ? "the daemon's (map ports)"
                                                      : "the floor's (a jump rule a port)";
      // Each percentage is the median of the round-by-round ratios, not the ratio of two medians,
      // so it can differ from dividing the printed rates.
      std::printf("| %s | %d | %.0f/s | %.0f %% | %.0f/s | %.0f %% | %.0f %% |\n", name,
                  c.ports, median(c.wall), 100 * median(c.wall_ratio), median(c.cpu),
                  100 * median(c.cpu_ratio), 100 * median(c.cpu_ratio_conntrack));
    }
    std::printf("\n");
  }

  void tick() const {
    const Times& times = times_of("BM_publishing_tick");
    if (times.empty()) return;
    std::printf("publishing tick, every port at a shared period boundary, one command\n\n");
    std::printf("| ports | time | per port | growth |\n|---:|---:|---:|---:|\n");
    for (const auto& [ports, seconds] : times) {
      // The per-port figure divides the tick's time by the port count: 5 ms over 1000 ports is 5.0
      // µs.
      std::printf("| %d | %s | %s | %s |\n", ports, human(seconds).c_str(),
                  human(seconds / ports).c_str(), growth(times, ports).c_str());
    }
    std::printf("\n");
  }

  void transaction() const {
    const Times& times = times_of("BM_transaction");
    if (times.empty()) return;
    std::printf(
        "the planned start-up text as one transaction on an empty table (fresh context)\n\n");
    std::printf(
        "| ports | lines | time | user CPU | kernel CPU | growth |\n"
        "|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [ports, seconds] : times) {
      // lines, like json_bytes, went through counter_s and is multiplied back into a count.
      const double lines = counter_s("BM_transaction", ports, "lines").value_or(0) * 1e3;
      std::printf("| %d | %.0f | %s | %s | %s | %s |\n", ports, lines, human(seconds).c_str(),
                  cell(counter_s("BM_transaction", ports, "user_ms")).c_str(),
                  cell(counter_s("BM_transaction", ports, "system_ms")).c_str(),
                  growth(times, ports).c_str());
    }
    std::printf("\n");
  }

  // Wall time per iteration, by function name and then port count; each inner map keeps its sizes
  // in order, which growth relies on.
  std::map<std::string, Times> results_;
  /// The process's CPU time an iteration: the kernel commits and lists in
  /// the thread that asks, so this holds nearly all of the work, and the
  /// time spent waiting for a core on a busy machine does not count.
  std::map<std::string, Times> cpu_;
  // Every counter of each kept run, by function name, port count and counter name.
  std::map<std::string, std::map<int, std::map<std::string, double>>> counters_;
};

}  // namespace

// Returned through the base class so the caller can hand it to the runner like any other reporter;
// the summary prints only when the runner calls Finalize.
std::unique_ptr<benchmark::BenchmarkReporter> make_summary_reporter(bool color) {
  return std::make_unique<SummaryReporter>(color);
}

}  // namespace brimvale::bench
