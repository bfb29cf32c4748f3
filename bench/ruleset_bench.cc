#include "ruleset_bench.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "daemon/tick.h"
#include "firewall/commands.h"
#include "firewall/live_table.h"
#include "firewall/planner.h"
#include "support/nft.h"

namespace brimvale::bench {

void BM_floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  CpuTimes cpu;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_table()) {
      state.SkipWithError("could not reset the table");
      break;
    }
    if (!run_on_fresh_context(state, work.floor, cpu)) break;
    g_table = {Holds::Floor, n};
    state.ResumeTiming();
  }
  state.counters["ports"] = n;
  per_iteration_ms(state, "user_ms", cpu.user);
  per_iteration_ms(state, "system_ms", cpu.system);
}

void BM_start_up(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  std::unique_ptr<RecordingContext> context;
  double commands = 0, listings = 0, renewals = 0;
  for (auto _ : state) {
    // A new daemon: a fresh context on an empty table. Closing the old
    // context stays untimed, as in BM_floor.
    state.PauseTiming();
    context.reset();
    if (!reset_table()) {
      state.SkipWithError("could not reset the table");
      break;
    }
    state.ResumeTiming();
    if (auto started = daemon_start_up(work, context); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    commands += context->command_seconds;
    listings += context->listing_seconds;
    renewals += context->renew_seconds;
  }
  context.reset();
  state.counters["ports"] = n;
  per_iteration_ms(state, "commit_ms", commands);
  per_iteration_ms(state, "listing_ms", listings);
  per_iteration_ms(state, "renew_ms", renewals);
}

// Reloads alternate between the two configurations, so that every one
// changes one port of a populated table, on one long-lived context as in the
// daemon.
void BM_reload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  // Resolved before the timing, as the daemon resolves a file when it loads it.
  const ResolvedConfig plain = resolve(work.config);
  const ResolvedConfig changed = resolve(work.changed);
  DaemonState daemon;  // apply_config makes the keys; a key cannot be copied
  daemon.resolved = plain;
  bool forth = true;
  for (auto _ : state) {
    const ResolvedConfig& next = forth ? changed : plain;
    g_table.holds = Holds::Unknown;
    if (auto applied = apply_config(firewall, daemon, next, kNow); !applied) {
      state.SkipWithError(error_text(applied.error()).c_str());
      break;
    }
    forth = !forth;
  }
  state.counters["ports"] = n;
  per_iteration_ms(state, "commit_ms", context->command_seconds);
  per_iteration_ms(state, "listing_ms", context->listing_seconds);
  per_iteration_ms(state, "renew_ms", context->renew_seconds);
  if (!forth) {
    // Back to the plain configuration for the benchmarks that follow.
    if (auto applied = apply_config(firewall, daemon, plain, kNow); !applied) {
      return state.SkipWithError(error_text(applied.error()).c_str());
    }
  }
  g_table = {Holds::Daemon, n};
}

// What a repair (and the first half of any change) costs when nothing is to
// be done: the daemon reads the table and plans, and commits nothing.
void BM_read(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  for (auto _ : state) {
    auto repaired = firewall.repair(work.want);
    if (!repaired) {
      state.SkipWithError(error_text(repaired.error()).c_str());
      break;
    }
    if (*repaired) {
      state.SkipWithError("the repair of an unchanged table committed a change");
      break;
    }
  }
  state.counters["ports"] = n;
  per_iteration_ms(state, "listing_ms", context->listing_seconds);
  per_iteration_ms(state, "renew_ms", context->renew_seconds);
}

// Where the read's time goes, as counters in ms a read: the terse JSON
// listing of the structure, parsing it, the listings of the map's and the
// exempt sets' elements (with their parsing), and the plan.
void BM_read_parts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = nft::NftContext::create();
  if (!context) return state.SkipWithError(error_text(context.error()).c_str());
  double listing = 0, parsing = 0, elements = 0, planning = 0, bytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto json = (*context)->run_json_listing(nft::kListStructureCommand, nft::Elements::LeftOut);
    if (!json) {
      state.SkipWithError(error_text(json.error()).c_str());
      break;
    }
    listing += seconds_since(t);
    bytes = static_cast<double>(json->size());
    t = Clock::now();
    auto live = nft::parse_live_table(*json, nft::Elements::LeftOut);
    if (!live || !*live) {
      state.SkipWithError("the structure listing did not parse");
      break;
    }
    parsing += seconds_since(t);
    t = Clock::now();
    for (const auto& [name, set] : (*live)->sets) {
      if (name != nft::kPortsMap && !name.starts_with("exempt")) continue;
      auto listed = (*context)->run_json_listing(nft::list_set_command(name, set.map));
      auto table = listed ? nft::parse_live_table(*listed)
                          : std::expected<std::optional<nft::LiveTable>, Error>();
      if (!listed || !table || !*table || !(*table)->sets.contains(name)) {
        state.SkipWithError(("could not read the elements of " + name).c_str());
        break;
      }
      (*live)->sets[name].elements = (*table)->sets.at(name).elements;
    }
    elements += seconds_since(t);
    t = Clock::now();
    const nft::Plan plan = nft::plan_protection(*live, work.want);
    planning += seconds_since(t);
    if (plan.changes || !plan.needs_elements.empty()) {
      state.SkipWithError("the plan of an unchanged table changes it");
      break;
    }
  }
  state.counters["ports"] = n;
  per_iteration_ms(state, "listing_ms", listing);
  per_iteration_ms(state, "parsing_ms", parsing);
  per_iteration_ms(state, "elements_ms", elements);
  per_iteration_ms(state, "planning_ms", planning);
  state.counters["json_bytes"] = bytes;
}

// `nft -j list table inet brimvale` of the floor's table: a fresh context
// (made and closed untimed) and one JSON listing with the elements.
void BM_list_floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!hold_floor(state, n)) return;
  time_table_listing(state);
  state.counters["ports"] = n;
}

namespace {

/// A repair after damage done by another process (untimed, on a context of
/// its own): the daemon's repair, apply_config(..., Commit::IfDifferent) on
/// its long-lived context, must commit.
void repair_after(benchmark::State& state, const std::string& damage) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  DaemonState daemon;  // apply_config makes the keys; a key cannot be copied
  daemon.resolved = resolve(work.config);
  for (auto _ : state) {
    state.PauseTiming();
    g_table.holds = Holds::Unknown;
    if (auto damaged = nft_run(damage); !damaged) {
      state.SkipWithError(damaged.error().c_str());
      break;
    }
    state.ResumeTiming();
    auto repaired = apply_config(firewall, daemon, daemon.resolved, kNow, Commit::IfDifferent);
    if (!repaired) {
      state.SkipWithError(error_text(repaired.error()).c_str());
      break;
    }
    if (!*repaired) {
      state.SkipWithError("the repair found nothing to repair");
      break;
    }
    g_table = {Holds::Daemon, n};
  }
  state.counters["ports"] = n;
  per_iteration_ms(state, "commit_ms", context->command_seconds);
  per_iteration_ms(state, "listing_ms", context->listing_seconds);
  per_iteration_ms(state, "renew_ms", context->renew_seconds);
}

}  // namespace

void BM_repair_flushed(benchmark::State& state) { repair_after(state, "flush ruleset"); }

void BM_repair_element(benchmark::State& state) {
  repair_after(state, fmt::format("delete element inet brimvale ports {{ {} }}",
                                  kFirstPort + state.range(0) / 2));
}

namespace {

/// Empties the valid set, which every port shares.
void flush_valid_set() { (void)nft_run("flush set inet brimvale valid_seq"); }

/// Whether the valid set holds a value of the first and of the last port.
bool tick_published(int n) {
  for (int port : {kFirstPort + 0, kFirstPort + n - 1}) {
    if (testing::port_values("valid_seq", static_cast<std::uint16_t>(port)).empty()) return false;
  }
  return true;
}

}  // namespace

// One tick in which every port publishes: the values of all ports in one
// command. The valid sets are emptied (untimed) before each, so that the
// tick adds rather than refreshes.
void BM_publishing_tick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& [port, facts] : work.protected_ports) facts.published = 0;
    flush_valid_set();
    state.ResumeTiming();
    if (!run_tick(firewall, work.protected_ports, kNow)) {
      state.SkipWithError("the tick's command failed");
      break;
    }
  }
  if (!tick_published(n)) state.SkipWithError("the tick did not publish");
  state.counters["ports"] = n;
}

// The planner's start-up text as one command on an empty table, on a fresh
// context: how long one start-up transaction holds the kernel. The text
// comes from a dry apply_config (listings run, the command does not), so
// each size costs one transaction.
void BM_transaction(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto planned = planned_start_up(n);
  if (!planned) return state.SkipWithError(planned.error().c_str());
  const std::string text = std::move(*planned);
  CpuTimes cpu;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_table()) {
      state.SkipWithError("could not reset the table");
      break;
    }
    if (!run_on_fresh_context(state, text, cpu)) break;
    g_table.holds = Holds::Unknown;  // a table no Workload describes
    state.ResumeTiming();
  }
  (void)reset_table();
  state.counters["ports"] = n;
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  per_iteration_ms(state, "user_ms", cpu.user);
  per_iteration_ms(state, "system_ms", cpu.system);
}

}  // namespace brimvale::bench
