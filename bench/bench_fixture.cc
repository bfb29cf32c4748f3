/*
 * Builds the state the firewall benchmarks share and the untimed set-up around them. Each port
 * count gets one Workload, cached in g_work and rebuilt only when the count changes: the daemon's
 * configurations, the floor's nft text and, once daemon_start_up has run, the planner's text and
 * wanted protection. g_table records what the namespace's table holds, so hold_floor and
 * hold_daemon_table reload it only when a benchmark needs something else. The timed helpers pause
 * and resume the benchmark's clock around set-up, so that only the nft command or listing itself
 * is counted.
 */
#include "bench_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "firewall/commands.h"
#include "support/netns.h"
#include "support/nft.h"

namespace brimvale::bench {

// Elapsed steady-clock time as a double count of seconds, e.g. 1.5 for 1500 ms.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------------ namespace

std::expected<std::string, std::string> nft_run(std::string_view cmd) {
  return testing::nft(cmd);
}

// Checks the effective user first, since making a namespace needs root; each failure is reported
// on stderr and leaves the caller to stop.
bool enter_private_namespace() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "firewall bench: needs root (it makes a network namespace)\n");
    return false;
  }
  if (auto entered = testing::enter_fresh_netns(); !entered) {
    std::fprintf(stderr, "firewall bench: %s; stopping\n", entered.error().c_str());
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ the floor

std::string floor_text(int n) {
  // Per port P from kFirstPort: two sets valid_seq_P and invalidated_seq_P, then chain port_P
  // whose rules, in order, accept established connections, drop a sequence already invalidated,
  // accept a valid sequence while adding it to the invalidated set, and drop the rest. With n = 2
  // that is ports 10000 and 10001.
  std::string text = "add table inet brimvale\n";
  text +=
      "add chain inet brimvale input { type filter hook input priority filter + 20; "
      "policy accept; }\n";
  for (int i = 0; i < n; ++i) {
    const int p = kFirstPort + i;
    for (std::string_view set : {"valid_seq_", "invalidated_seq_"}) {
      text += fmt::format(
          "add set inet brimvale {}{} {{ typeof tcp sequence; size 8; timeout 50s; "
          "gc-interval 100s; }}\n",
          set, p);
    }
    text += fmt::format("add chain inet brimvale port_{}\n", p);
    text += fmt::format("add rule inet brimvale port_{} ct state established accept\n", p);
    text += fmt::format(
        "add rule inet brimvale port_{0} tcp sequence @invalidated_seq_{0} counter drop\n", p);
    text += fmt::format(
        "add rule inet brimvale port_{0} tcp sequence @valid_seq_{0} add @invalidated_seq_{0} "
        "{{ tcp sequence }} counter accept\n",
        p);
    text += fmt::format("add rule inet brimvale port_{} counter drop\n", p);
  }
  // The input chain's jump rules come in a second pass, after every port chain of the text has
  // been added.
  for (int i = 0; i < n; ++i) {
    text += fmt::format("add rule inet brimvale input tcp dport {0} jump port_{0}\n",
                        kFirstPort + i);
  }
  return text;
}

// ------------------------------------------------------------------ the work

std::string psk_of(std::uint16_t port) { return fmt::format("bench psk of port {:>14}", port); }

// Ports kFirstPort to kFirstPort + n - 1, e.g. n = 3 gives 10000, 10001 and 10002, each keyed by
// psk_of.
Config make_config(int n) {
  Config config;
  for (int i = 0; i < n; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    config.ports[port].psk = PskPortConfig{psk_of(port)};
  }
  return config;
}

Config make_changed_config(int n) {
  Config config = make_config(n);
  config.ports[kFirstPort].tolerance = kDefaultTolerance + 1;
  return config;
}

Workload g_work;

// g_work.ports starts at -1, so the first call always builds. A rebuild replaces the whole
// Workload, which also empties start_up, want and protected_ports left from an earlier daemon
// start.
Workload& workload_of(int n) {
  if (g_work.ports != n) {
    g_work = Workload{};
    g_work.ports = n;
    g_work.config = make_config(n);
    g_work.changed = make_changed_config(n);
    g_work.floor = floor_text(n);
  }
  return g_work;
}

TableState g_table;

void per_iteration_ms(benchmark::State& state, std::string_view name, double seconds) {
  // Milliseconds per iteration: 0.5 s over 100 iterations gives 5.
  state.counters[std::string(name)] = 1e3 * seconds / static_cast<double>(state.iterations());
}

// Only run_json_listing is timed; creating the context, checking the result and reset() all run
// with timing paused.
void time_table_listing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto context = nft::NftContext::create();
    if (!context) {
      state.SkipWithError(error_text(context.error()).c_str());
      break;
    }
    state.ResumeTiming();
    auto listing = (*context)->run_json_listing(nft::kListTableCommand);
    state.PauseTiming();
    // A listing without "port_" means the table lacks the port chains this benchmark is meant to
    // list.
    if (!listing || listing->find("\"port_") == std::string::npos) {
      state.SkipWithError(listing ? "the listing holds no port chain"
                                  : error_text(listing.error()).c_str());
      break;
    }
    context->reset();
    state.ResumeTiming();
  }
}

std::string error_text(const Error& error) {
  std::string text = error.debug();
  // Keeps at most 2000 characters of the debug text, appending "..." when cut.
  return text.size() > 2000 ? text.substr(0, 2000) + "..." : text;
}

bool reset_table() {
  // Adding first makes the deletion succeed whether the table exists or not.
  const bool ok = nft_run("add table inet brimvale\ndelete table inet brimvale").has_value();
  // Unknown after a failed nft call, so the next hold_floor or hold_daemon_table rebuilds instead
  // of relying on the table.
  g_table = {ok ? Holds::Nothing : Holds::Unknown, 0};
  return ok;
}

std::expected<std::string, std::string> planned_start_up(int n) {
  if (!reset_table()) return std::unexpected("could not reset the table");
  // A dry context runs the listings but not the commands, so last_command is the text apply_config
  // would have committed for an empty table.
  auto dry = RecordingContext::create(true);
  if (!dry) return std::unexpected("could not create a libnftables context");
  nft::NftFirewall firewall(*dry);
  DaemonState daemon;
  if (auto applied = apply_config(firewall, daemon, resolve(make_config(n)), kNow); !applied) {
    return std::unexpected(error_text(applied.error()));
  }
  return dry->last_command();
}

CpuTimes thread_cpu_times() {
  // RUSAGE_THREAD gives the calling thread's user and system time as timevals; 1 s and 250000 µs
  // become 1.25.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(usage.ru_utime), secs(usage.ru_stime)};
}

// Must be entered with timing paused and leaves it paused; the CPU deltas are added to cpu even
// when the command fails.
bool run_on_fresh_context(benchmark::State& state, const std::string& text, CpuTimes& cpu) {
  auto context = nft::NftContext::create();
  if (!context) {
    state.SkipWithError(error_text(context.error()).c_str());
    return false;
  }
  const CpuTimes before = thread_cpu_times();
  state.ResumeTiming();
  auto ran = (*context)->run_command(text);
  state.PauseTiming();
  const CpuTimes after = thread_cpu_times();
  cpu.user += after.user - before.user;
  cpu.system += after.system - before.system;
  if (!ran) {
    state.SkipWithError(error_text(ran.error()).c_str());
    return false;
  }
  return true;
}

bool hold_floor(benchmark::State& state, int n) {
  // Nothing to do when the table already holds the floor for this n.
  if (g_table.holds == Holds::Floor && g_table.ports == n) return true;
  Workload& work = workload_of(n);
  if (!reset_table()) {
    state.SkipWithError("could not reset the table");
    return false;
  }
  // The floor text goes in with one nft call on the emptied table; its error is trimmed to 2000
  // characters for the skip message.
  if (auto ran = nft_run(work.floor); !ran) {
    state.SkipWithError(ran.error().substr(0, 2000).c_str());
    return false;
  }
  g_table = {Holds::Floor, n};
  return true;
}

std::expected<void, std::string> daemon_start_up(Workload& work,
                                                 std::unique_ptr<RecordingContext>& context) {
  // context is an out-parameter, so a caller may keep the context and its timers after start-up.
  context = RecordingContext::create();
  if (!context) return std::unexpected("could not create a libnftables context");
  RememberingFirewall firewall(*context);
  DaemonState daemon;
  if (auto applied = apply_config(firewall, daemon, resolve(work.config), kNow); !applied) {
    return std::unexpected(error_text(applied.error()));
  }
  // Records the committed start-up text, the ports with their keys, and the last protection
  // apply_config asked for.
  work.start_up = context->last_command();
  work.protected_ports = std::move(daemon.ports);
  work.want = firewall.last();
  // The reads stand for the daemon's look at an unchanged table, whose
  // ports are no longer new: a plan that is not a repair would otherwise
  // start every port's counts afresh.
  for (nft::PortProtection& port : work.want.ports) port.counts_afresh = false;
  g_table = {Holds::Daemon, work.ports};
  return {};
}

bool hold_daemon_table(benchmark::State& state, int n) {
  Workload& work = workload_of(n);
  // An empty start_up means workload_of or DaemonRun::start replaced the Workload, so the daemon
  // start must run again even if g_table still says Daemon.
  if (g_table.holds == Holds::Daemon && g_table.ports == n && !work.start_up.empty()) return true;
  if (!reset_table()) {
    state.SkipWithError("could not reset the table");
    return false;
  }
  std::unique_ptr<RecordingContext> context;
  if (auto started = daemon_start_up(work, context); !started) {
    state.SkipWithError(started.error().c_str());
    return false;
  }
  return true;
}

}  // namespace brimvale::bench
