/*
 * Measures the daemon binary as a child process in the driver's private namespace and prints
 * Markdown tables on stdout. Each measurement starts a DaemonRun, drives it from outside (SIGHUP
 * after rewriting its configuration file, or nft commands that damage the table) and waits for the
 * matching line in its log, counting from the start of the log so that the i-th event waits for
 * the i-th line. Memory, CPU and wake-ups come from /proc through sample. Each function gives up
 * with false or nullopt as soon as the daemon fails to start, misses a log line or does not stop
 * in time.
 */
#include "daemon_binary_bench.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "daemon_run.h"
#include "protocol/clock.h"

namespace brimvale::bench {

bool measure_idle(const std::string& binary, int seconds) {
  // Ten ports with --debug among its arguments; the nft command lines counted below are read from
  // this run's log.
  const auto run = DaemonRun::start(binary, 10, true);
  if (!run) return false;
  const pid_t pid = run->pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
  const std::optional<ProcessSample> before = sample(pid);
  const std::size_t commands_before = count(run->log(), "Running nft command");
  // Period indices come from integer division of epoch seconds by kPeriod; their difference is the
  // number of period boundaries crossed during the sleep, e.g. 0 or 1 when the sleep is shorter
  // than one period.
  const std::uint64_t period_before = read_epoch_secs().value() / kPeriod;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uint64_t boundaries = read_epoch_secs().value() / kPeriod - period_before;
  const std::optional<ProcessSample> after = sample(pid);
  const std::size_t commands = count(run->log(), "Running nft command") - commands_before;
  if (!before || !after) {
    std::fprintf(stderr, "idle: could not read /proc for the daemon\n");
    return false;
  }
  const ProcessSample total = *after;
  // Idle CPU is the schedstat difference over the sleep only, while total reports everything since
  // the daemon started, set-up included.
  const double idle_cpu = after->on_cpu_seconds - before->on_cpu_seconds;
  const long wakeups = after->voluntary_switches - before->voluntary_switches;

  std::printf("idle daemon, 10 ports, period %llu, %d s after set-up\n\n",
              static_cast<unsigned long long>(kPeriod), seconds);
  std::printf("| measure | value |\n|---|---:|\n");
  // Share of one core: 6 ms of CPU over 60 s prints 0.01 %.
  std::printf("| CPU time over the %d s (schedstat) | %.2f ms (%.4f %% of one core) |\n", seconds,
              idle_cpu * 1e3, idle_cpu / seconds * 100);
  std::printf("| start to main loop (wall clock, polled every 20 ms) | %.0f ms |\n",
              run->set_up_seconds() * 1e3);
  std::printf("| CPU time since start, utime + stime | %.2f s |\n", total.cpu_seconds);
  std::printf("| CPU time since start (schedstat) | %.2f ms |\n", total.on_cpu_seconds * 1e3);
  std::printf("| resident memory (VmRSS) | %ld KiB |\n", total.rss_kib);
  std::printf("| peak resident memory (VmHWM) | %ld KiB |\n", total.hwm_kib);
  std::printf("| wake-ups (voluntary context switches) | %ld (%.2f per s) |\n", wakeups,
              static_cast<double>(wakeups) / seconds);
  std::printf("| nft commands over the %d s | %zu (%llu period boundaries passed) |\n\n",
              seconds, commands, static_cast<unsigned long long>(boundaries));
  std::fflush(stdout);
  // The result is whether the daemon ended on SIGTERM within stop's wait.
  return run->stop();
}

namespace {

/// The mean time, over times rounds, from another process's damage to the
/// daemon's next "Protection restored" line, the i-th of the run's log
/// taken for the i-th round's.
std::optional<double> mean_repair_seconds(DaemonRun& run, std::string_view damage, int times) {
  // Timing starts before the damaging nft command, so that command's own run time is part of each
  // round.
  double repairing = 0;
  for (int i = 1; i <= times; ++i) {
    const auto damaged = Clock::now();
    if (auto done = nft_run(damage); !done) {
      std::fprintf(stderr, "daemon: %s\n", done.error().c_str());
      return std::nullopt;
    }
    // Round i is done once the whole log holds i restore lines, which counts on no such line
    // existing before the first round.
    if (!run.wait_for("Protection restored for", static_cast<std::size_t>(i),
                      std::chrono::seconds(300))) {
      return std::nullopt;
    }
    repairing += seconds_since(damaged);
  }
  // Mean over all rounds, e.g. 2, 3 and 4 s give 3 s.
  return repairing / times;
}

// One printed row; the memory fields are KiB, with -1 for a resident-memory reading that failed.
struct MemoryRow {
  int ports = 0;
  double set_up_seconds = 0;
  long rss_started = 0;
  long rss_reloaded = 0;
  long rss_repaired = 0;
  long hwm = 0;
  double reload_seconds = 0;  ///< mean, signal to log line
  double repair_seconds = 0;  ///< mean, damage to log line
};

constexpr int kReloads = 10;
constexpr int kRepairs = 10;

/// The daemon with n ports: resident memory after set-up, after kReloads
/// reloads (SIGHUP, the first port's tolerance changed each time) and after
/// kRepairs repairs (another process flushes the base chain input). Each
/// step waits for the daemon's log line and then 1.5 s more, so that the
/// reading is the idle daemon's, not one in the middle of a command.
std::optional<MemoryRow> measure_memory(const std::string& binary, int n) {
  const auto run = DaemonRun::start(binary, n, false);
  if (!run) return std::nullopt;
  MemoryRow row;
  row.ports = n;
  row.set_up_seconds = run->set_up_seconds();
  // settle sleeps 1.5 s before each reading.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  const auto rss = [&]() -> long {
    const auto s = sample(run->pid());
    return s ? s->rss_kib : -1;
  };
  settle();
  row.rss_started = rss();

  double reloading = 0;
  for (int i = 1; i <= kReloads; ++i) {
    // Alternates the first port's tolerance: i = 1 writes kDefaultTolerance + 2, i = 2 writes + 1,
    // and so on, so each file differs from the one before and each SIGHUP has a change to apply.
    std::ofstream(run->config(), std::ios::trunc)
        << config_file(n, static_cast<int>(kDefaultTolerance) + 1 + i % 2);
    const auto signalled = Clock::now();
    // The reload time runs from the signal, sent after the file is written, to the i-th "Reloaded
    // configuration" line.
    if (::kill(run->pid(), SIGHUP) != 0) return std::nullopt;
    if (!run->wait_for("Reloaded configuration", static_cast<std::size_t>(i),
                       std::chrono::seconds(120))) {
      return std::nullopt;
    }
    reloading += seconds_since(signalled);
  }
  row.reload_seconds = reloading / kReloads;
  settle();
  row.rss_reloaded = rss();

  // Repairs follow the reloads in the same run, so the reading after repairs also carries every
  // reload before it.
  const auto repair = mean_repair_seconds(*run, "flush chain inet brimvale input", kRepairs);
  if (!repair) return std::nullopt;
  row.repair_seconds = *repair;
  settle();
  row.rss_repaired = rss();
  // Peak (VmHWM) from one more sample; it stays 0 if that read fails.
  if (const auto s = sample(run->pid())) row.hwm = s->hwm_kib;
  if (!run->stop()) return std::nullopt;
  return row;
}

}  // namespace

// Sizes 10, 1000 and 3000, each with its own daemon run; the first failure returns false before
// anything is printed.
bool measure_memory(const std::string& binary) {
  std::vector<MemoryRow> rows;
  for (int n : {10, 1000, 3000}) {
    auto row = measure_memory(binary, n);
    if (!row) return false;
    rows.push_back(*row);
  }
  std::printf(
      "the daemon binary's resident memory (VmRSS, 1.5 s after each step) after start-up, "
      "after %d reloads and after %d repairs\n\n",
      kReloads, kRepairs);
  std::printf(
      "| ports | start-up (wall) | after start-up | after %d reloads | after %d repairs | peak "
      "(VmHWM) | one reload (wall) | one repair (wall) |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      kReloads, kRepairs);
  for (const MemoryRow& row : rows) {
    std::printf("| %d | %.2f s | %ld KiB | %ld KiB | %ld KiB | %ld KiB | %.2f s | %.2f s |\n",
                row.ports, row.set_up_seconds, row.rss_started, row.rss_reloaded,
                row.rss_repaired, row.hwm, row.reload_seconds, row.repair_seconds);
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

namespace {

struct FlushRepairRow {
  int ports = 0;
  double floor_seconds = 0;
  double set_up_seconds = 0;
  double repair_seconds = 0;  ///< mean, flush to log line
  std::size_t restored = 0;
  std::size_t lost = 0;
};

constexpr int kFlushRepairs = 3;

/// The floor's `nft -f` on an empty ruleset, then the daemon with n ports
/// through kFlushRepairs repairs after another process's `flush ruleset`.
/// The log is counted once the daemon has stopped: news read after the last
/// repair (a loss it caused) is logged before the daemon's exit.
std::optional<FlushRepairRow> measure_flush_repairs(const std::string& binary, int n) {
  FlushRepairRow row;
  row.ports = n;
  // The floor is loaded on an emptied table only to time it: DaemonRun::start empties the ruleset
  // again before the daemon starts.
  if (!reset_table()) return std::nullopt;
  const auto loading = Clock::now();
  if (auto loaded = nft_run(floor_text(n)); !loaded) {
    std::fprintf(stderr, "floor: %s\n", loaded.error().c_str());
    return std::nullopt;
  }
  row.floor_seconds = seconds_since(loading);
  const auto run = DaemonRun::start(binary, n, false);
  if (!run) return std::nullopt;
  row.set_up_seconds = run->set_up_seconds();
  // `flush ruleset` removes every table in the namespace, the daemon's included, not just one
  // chain.
  const auto repair = mean_repair_seconds(*run, "flush ruleset", kFlushRepairs);
  if (!repair) return std::nullopt;
  row.repair_seconds = *repair;
  if (!run->stop()) return std::nullopt;
  // Read only after stop, so lines the daemon writes on its way out are counted too.
  const std::string log = run->log();
  row.restored = count(log, "Protection restored for");
  row.lost = count(log, "Ruleset events lost");
  return row;
}

}  // namespace

// Sizes from kLargePortCounts, 1000 and 3000.
bool measure_flush_repairs(const std::string& binary) {
  std::vector<FlushRepairRow> rows;
  for (int n : kLargePortCounts) {
    auto row = measure_flush_repairs(binary, n);
    if (!row) return false;
    rows.push_back(*row);
  }
  std::printf(
      "the daemon binary's repair after another process's `flush ruleset` (wall clock, flush to "
      "its log line, mean of %d), against the floor (`nft -f` of the floor's table) measured "
      "just before; the log's lines counted after the daemon stopped\n\n",
      kFlushRepairs);
  std::printf(
      "| ports | floor | start-up (wall) | repair | repair / floor | \"Protection restored\" | "
      "\"Ruleset events lost\" |\n|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const FlushRepairRow& row : rows) {
    // repair / floor: a 3.0 s repair against a 1.5 s floor prints 2.00×.
    std::printf("| %d | %.2f s | %.2f s | %.2f s | %.2f× | %zu | %zu |\n", row.ports,
                row.floor_seconds, row.set_up_seconds, row.repair_seconds,
                row.repair_seconds / row.floor_seconds, row.restored, row.lost);
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

}  // namespace brimvale::bench
