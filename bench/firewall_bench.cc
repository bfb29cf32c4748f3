// The cost of the daemon's work on the kernel's ruleset as the number of
// protected ports grows, each figure next to a floor that stays the same
// whatever the daemon's layout: one `nft -f` of the smallest table that
// protects the same ports in the earlier layout (floor_text below).
//
//   floor        floor_text on an empty table, one command on a fresh context
//   start-up     apply_config on an empty table, on a fresh context
//   reload       apply_config(next, &previous) changing one port's tolerance,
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
// after start-up, 10 reloads and 10 repairs at 10, 1000 and 3000 ports.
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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/apply.h"
#include "daemon/tick.h"
#include "firewall/commands.h"
#include "firewall/firewall.h"
#include "firewall/live_table.h"
#include "firewall/nft_context.h"
#include "firewall/planner.h"
#include "protocol/clock.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/nft.h"
#include "support/temp_dir.h"
#include "sys/nft_set_elements.h"

namespace brimvale::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFirstPort = 10000;
/// The port the connection benchmark connects to: not protected, below the
/// protected ones and the ephemeral range.
constexpr std::uint16_t kOpenPort = 5000;
constexpr std::uint64_t kPeriod = kDefaultPeriod;
// Phase 0 of a period: the tick of a period boundary.
constexpr std::uint64_t kNow = 1'700'000'010;
static_assert(kNow % kPeriod == 0);
constexpr int kPortCounts[] = {10, 100, 1000, 3000};
/// Sizes of the repairs after damage and of the connection benchmark.
constexpr int kLargePortCounts[] = {1000, 3000};
/// Sizes of the start-up transaction alone, past the configuration's limit.
constexpr int kTransactionPortCounts[] = {3000, 4000, 4500, 5000, 6000};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------------ namespace

std::expected<std::string, std::string> nft_run(std::string_view cmd) {
  return testing::nft(cmd);
}

/// Moves the process into a new, empty network namespace; false (with the
/// reason on stderr) when it cannot be sure that it did.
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

/// The floor's ruleset: the smallest table that protects the same ports in
/// the earlier layout, one `tcp dport P jump port_P` rule a port in the base
/// chain input, a chain of four rules and two value sets a port, no guess
/// limit, no forward chain, no values. Every size is measured against one
/// `nft -f` of this text on an empty table.
std::string floor_text(int n) {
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
  for (int i = 0; i < n; ++i) {
    text += fmt::format("add rule inet brimvale input tcp dport {0} jump port_{0}\n",
                        kFirstPort + i);
  }
  return text;
}

// ------------------------------------------------------------------ the work

/// 32 bytes, different for every port.
std::string psk_of(std::uint16_t port) { return fmt::format("bench psk of port {:>14}", port); }

/// n ports from kFirstPort on, one PSK each, every other setting left to
/// the defaults.
Config make_config(int n) {
  Config config;
  for (int i = 0; i < n; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    config.ports[port].psk = PskPortConfig{psk_of(port)};
  }
  return config;
}

/// make_config with the first port's tolerance changed: a reload that
/// replaces that port's value sets and rewrites its chain, nothing else.
Config make_changed_config(int n) {
  Config config = make_config(n);
  config.ports[kFirstPort].tolerance = kDefaultTolerance + 1;
  return config;
}

/// A libnftables context that remembers the last command text it ran. A
/// dry one runs the listings but not the commands, so that the planner's
/// text for an empty table can be had without committing it.
class RecordingContext final : public nft::CommandRunner {
 public:
  static std::unique_ptr<RecordingContext> create(bool dry = false) {
    auto context = nft::NftContext::create();
    if (!context) return nullptr;
    return std::unique_ptr<RecordingContext>(new RecordingContext(std::move(*context), dry));
  }

  std::expected<std::string, Error> run_command(std::string_view cmd) override {
    last_.assign(cmd);
    if (dry_) return std::string();
    const auto start = Clock::now();
    auto ran = context_->run_command(cmd);
    command_seconds += seconds_since(start);
    return ran;
  }
  std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, nft::Elements elements = nft::Elements::Listed) override {
    const auto start = Clock::now();
    auto listed = context_->run_json_listing(cmd, elements);
    listing_seconds += seconds_since(start);
    return listed;
  }

  /// As the daemon reads them: straight from the kernel, one dump a set.
  std::expected<std::vector<SequenceSet>, Error> sequence_sets(
      std::span<const std::string> names) override {
    const auto start = Clock::now();
    auto read = read_sequence_sets("brimvale", names);
    listing_seconds += seconds_since(start);
    return read;
  }

  /// As the daemon's context: a fresh listings' context after each change.
  void renew() override {
    const auto start = Clock::now();
    context_->renew();
    renew_seconds += seconds_since(start);
  }

  const std::string& last_command() const { return last_; }

  /// Time spent in the library: in commands (the transactions) and in
  /// listings, since the context was made.
  double command_seconds = 0;
  double listing_seconds = 0;
  /// Time spent making a fresh library context and closing the old one.
  double renew_seconds = 0;

 private:
  RecordingContext(std::unique_ptr<nft::NftContext> context, bool dry)
      : context_(std::move(context)), dry_(dry) {}

  std::unique_ptr<nft::NftContext> context_;
  bool dry_;
  std::string last_;
};

/// The firewall that keeps what it was last asked for, so that the read can
/// be timed with the very protection apply_config wanted.
class RememberingFirewall final : public nft::Firewall {
 public:
  explicit RememberingFirewall(nft::CommandRunner& runner) : firewall_(runner) {}

  std::expected<void, Error> apply(const nft::Protection& want) override {
    last_ = want;
    return firewall_.apply(want);
  }
  std::expected<bool, Error> repair(const nft::Protection& want) override {
    last_ = want;
    return firewall_.repair(want);
  }
  std::expected<void, Error> publish(std::span<const nft::Allowance> values) override {
    return firewall_.publish(values);
  }
  std::expected<void, Error> delete_table() override { return firewall_.delete_table(); }
  std::expected<std::vector<nft::HeldValue>, Error> held_values(
      const std::vector<std::uint16_t>& ports) override {
    return firewall_.held_values(ports);
  }
  std::expected<std::vector<nft::PortStatus>, Error> counters(
      const nft::Protection& want) override {
    return firewall_.counters(want);
  }
  std::expected<nft::TableReport, Error> report(const nft::Protection& want,
                                                nft::ReportScope scope) override {
    return firewall_.report(want, scope);
  }
  std::expected<std::size_t, Error> unban(const AddressPrefix& source,
                                          std::optional<std::uint16_t> port) override {
    return firewall_.unban(source, port);
  }

  const nft::Protection& last() const { return last_; }

 private:
  nft::NftFirewall firewall_;
  nft::Protection last_;
};

/// The configurations of one size, and what the daemon made of them.
struct Workload {
  int ports = -1;
  Config config;              ///< the defaults
  Config changed;             ///< one port's tolerance changed
  std::string floor;          ///< floor_text(ports)
  std::map<std::uint16_t, PortState> protected_ports;  ///< config's ports with their keys
  nft::Protection want;       ///< what apply_config asked for config
  std::string start_up;       ///< the planner's text for an empty table
};
Workload g_work;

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

/// What the namespace's table holds between benchmarks.
enum class Holds { Unknown, Nothing, Floor, Daemon };
struct TableState {
  Holds holds = Holds::Nothing;
  int ports = 0;
};
TableState g_table;

std::string error_text(const Error& error) {
  std::string text = error.debug();
  return text.size() > 2000 ? text.substr(0, 2000) + "..." : text;
}

bool reset_table() {
  // Adding first makes the deletion succeed whether the table exists or not.
  const bool ok = nft_run("add table inet brimvale\ndelete table inet brimvale").has_value();
  g_table = {ok ? Holds::Nothing : Holds::Unknown, 0};
  return ok;
}

/// The calling thread's CPU time in user space and in the kernel, in
/// seconds. The kernel commits a transaction in the thread that sends it.
struct CpuTimes {
  double user = 0;
  double system = 0;
};

CpuTimes thread_cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(usage.ru_utime), secs(usage.ru_stime)};
}

/// Runs text on a fresh context, called with the timing paused: only the
/// command itself is timed (making and closing the context are not: closing
/// takes the kernel milliseconds, which a daemon with one long-lived context
/// never pays). Adds the command's CPU times to cpu.
bool run_on_fresh_context(benchmark::State& state, std::string_view text, CpuTimes& cpu) {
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

/// The floor's ruleset for n ports in the table (untimed set-up).
bool hold_floor(benchmark::State& state, int n) {
  if (g_table.holds == Holds::Floor && g_table.ports == n) return true;
  Workload& work = workload_of(n);
  if (!reset_table()) {
    state.SkipWithError("could not reset the table");
    return false;
  }
  if (auto ran = nft_run(work.floor); !ran) {
    state.SkipWithError(ran.error().substr(0, 2000).c_str());
    return false;
  }
  g_table = {Holds::Floor, n};
  return true;
}

/// Starts the daemon's protection of n ports on an empty table through
/// apply_config, as a new daemon does, and records its text, keys and want.
std::expected<void, std::string> daemon_start_up(Workload& work,
                                                 std::unique_ptr<RecordingContext>& context) {
  context = RecordingContext::create();
  if (!context) return std::unexpected("could not create a libnftables context");
  RememberingFirewall firewall(*context);
  DaemonState daemon;
  if (auto applied = apply_config(firewall, daemon, resolve(work.config), kNow); !applied) {
    return std::unexpected(error_text(applied.error()));
  }
  work.start_up = context->last_command();
  work.protected_ports = std::move(daemon.ports);
  work.want = firewall.last();
  g_table = {Holds::Daemon, work.ports};
  return {};
}

/// The daemon's table of n ports, with the plain configuration (untimed
/// set-up).
bool hold_daemon_table(benchmark::State& state, int n) {
  Workload& work = workload_of(n);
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

// ------------------------------------------------------------ the ruleset

/// Counters in ms an iteration.
void per_iteration_ms(benchmark::State& state, std::string_view name, double seconds) {
  state.counters[std::string(name)] = 1e3 * seconds / static_cast<double>(state.iterations());
}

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
    if (auto applied = apply_config(firewall, daemon, next, kNow);
        !applied) {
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
    if (!listing || listing->find("\"port_") == std::string::npos) {
      state.SkipWithError(listing ? "the listing holds no port chain"
                                  : error_text(listing.error()).c_str());
      break;
    }
    context->reset();
    state.ResumeTiming();
  }
  state.counters["ports"] = n;
}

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

void BM_repair_flushed(benchmark::State& state) { repair_after(state, "flush ruleset"); }

void BM_repair_element(benchmark::State& state) {
  repair_after(state, fmt::format("delete element inet brimvale ports {{ {} }}",
                                  kFirstPort + state.range(0) / 2));
}

void flush_valid_sets(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format("flush set inet brimvale valid_seq_{}\n", kFirstPort + i);
  }
  (void)nft_run(text);
}

/// Whether the valid sets of the first and the last port hold a value.
bool tick_published(int n) {
  for (int port : {kFirstPort + 0, kFirstPort + n - 1}) {
    auto listing = nft_run(fmt::format("list set inet brimvale valid_seq_{}", port));
    if (!listing || testing::set_elements(*listing).empty()) return false;
  }
  return true;
}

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
    flush_valid_sets(n);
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
  std::string text;
  {
    if (!reset_table()) return state.SkipWithError("could not reset the table");
    auto dry = RecordingContext::create(true);
    if (!dry) return state.SkipWithError("could not create a libnftables context");
    nft::NftFirewall firewall(*dry);
    DaemonState daemon;
    if (auto applied = apply_config(firewall, daemon, resolve(make_config(n)), kNow); !applied) {
      return state.SkipWithError(error_text(applied.error()).c_str());
    }
    text = dry->last_command();
  }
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

// ------------------------------------------------------------ the packet path

/// A listener on 127.0.0.1:kOpenPort.
std::expected<UniqueFd, std::string> listen_on_open_port() {
  if (auto ok = testing::require_private_netns(); !ok) return std::unexpected(ok.error());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kOpenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return std::unexpected(fmt::format("bind/listen: {}", std::strerror(errno)));
  }
  return fd;
}

/// The rates of one batch of connections: by the wall clock, and by the
/// CPU time of the thread, which runs the loopback packet path too (its
/// softirq work runs in the sending thread). The CPU figure is the steadier
/// one on a shared machine: time the thread waits for a core does not count.
struct BatchRate {
  double wall = 0;
  double cpu = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// count connections to the listener, one after the other: connect, accept,
/// and close with a reset (no TIME_WAIT, so the ephemeral ports never run
/// out). Four packets each pass the input hook: SYN, SYN-ACK, ACK, RST.
std::expected<BatchRate, std::string> connection_batch(int listener, int count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kOpenPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const linger reset{1, 0};
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < count; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return std::unexpected(fmt::format("connect: {}", std::strerror(errno)));
    }
    UniqueFd served(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!served) return std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
  }
  return BatchRate{.wall = count / seconds_since(start),
                   .cpu = count / (thread_cpu_seconds() - cpu_start)};
}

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

std::expected<void, std::string> make_ruleset(Layout layout, int ports) {
  switch (layout) {
    case kNoTable:
      return {};
    case kConntrackOnly: {
      auto ran = nft_run(
          "add table inet brimvale\n"
          "add chain inet brimvale input { type filter hook input priority filter + 20; "
          "policy accept; }\n"
          "add rule inet brimvale input ct state invalid drop\n");
      if (!ran) return std::unexpected(ran.error());
      return {};
    }
    case kFloorLayout: {
      auto ran = nft_run(floor_text(ports));
      if (!ran) return std::unexpected(ran.error().substr(0, 2000));
      return {};
    }
    case kDaemonLayout: {
      auto context = nft::NftContext::create();
      if (!context) return std::unexpected(error_text(context.error()));
      nft::NftFirewall firewall(**context);
      DaemonState daemon;
      if (auto applied = apply_config(firewall, daemon, resolve(make_config(ports)), kNow);
          !applied) {
        return std::unexpected(error_text(applied.error()));
      }
      return {};
    }
  }
  return std::unexpected("unknown layout");
}

/// Makes a fresh namespace (checked as every one of the driver's), the
/// ruleset and a listener in it, and comes back to the driver's namespace;
/// the listener and a descriptor of the namespace keep it alive.
std::expected<PathCase, std::string> make_path_case(Layout layout, int ports) {
  PathCase c;
  c.layout = layout;
  c.ports = ports;
  auto scope = testing::NetnsScope::enter();
  if (!scope) return std::unexpected(scope.error());
  c.inode = testing::current_netns_inode();
  c.netns = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!c.netns) return std::unexpected(fmt::format("open the namespace: {}", std::strerror(errno)));
  if (auto made = make_ruleset(layout, ports); !made) return std::unexpected(made.error());
  auto listener = listen_on_open_port();
  if (!listener) return std::unexpected(listener.error());
  c.listener = std::move(*listener);
  if (auto left = (*scope)->leave(); !left) return std::unexpected(left.error());
  return c;
}

/// One batch in the case's namespace, and back to where the thread was.
std::expected<BatchRate, std::string> batch_in(const PathCase& c, int home) {
  if (::setns(c.netns.get(), CLONE_NEWNET) != 0) {
    return std::unexpected(fmt::format("setns: {}", std::strerror(errno)));
  }
  std::expected<BatchRate, std::string> rate = std::unexpected("not in the case's namespace");
  if (testing::current_netns_inode() == c.inode && testing::require_private_netns()) {
    rate = connection_batch(c.listener.get(), kConnectionsPerBatch);
  }
  if (::setns(home, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "firewall bench: cannot return to its namespace; stopping\n");
    std::abort();
  }
  return rate;
}

struct PacketPathResults {
  std::vector<PathCase> cases;
};
PacketPathResults g_packet_path;

// New TCP connections a second to an unprotected port with each ruleset.
// Every ruleset has a namespace of its own, so that the batches can take
// turns: each round runs one batch in every namespace, and each ruleset is
// compared with no table in the same round, which keeps the drift of a
// shared machine out of the ratios. The rulesets are set up untimed.
void BM_packet_path(benchmark::State& state) {
  g_packet_path = {};
  std::vector<PathCase>& cases = g_packet_path.cases;
  // No table first and conntrack only second: the others are compared with
  // them.
  std::vector<std::pair<Layout, int>> wanted = {{kNoTable, 0}, {kConntrackOnly, 0}};
  for (int n : kLargePortCounts) {
    wanted.emplace_back(kDaemonLayout, n);
    wanted.emplace_back(kFloorLayout, n);
  }
  for (const auto& [layout, ports] : wanted) {
    auto c = make_path_case(layout, ports);
    if (!c) return state.SkipWithError(c.error().c_str());
    cases.push_back(std::move(*c));
  }
  const UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home) return state.SkipWithError("cannot open the driver's namespace");
  for (auto _ : state) {
    for (int round = 0; round <= kConnectionRounds; ++round) {
      for (PathCase& c : cases) {
        auto rate = batch_in(c, home.get());
        if (!rate) return state.SkipWithError(rate.error().c_str());
        if (round == 0) continue;  // a warm-up round
        c.wall.push_back(rate->wall);
        c.cpu.push_back(rate->cpu);
      }
    }
  }
  const PathCase& none = cases[0];
  const PathCase& conntrack = cases[1];
  for (PathCase& c : cases) {
    for (std::size_t r = 0; r < c.cpu.size(); ++r) {
      c.wall_ratio.push_back(c.wall[r] / none.wall[r]);
      c.cpu_ratio.push_back(c.cpu[r] / none.cpu[r]);
      c.cpu_ratio_conntrack.push_back(c.cpu[r] / conntrack.cpu[r]);
    }
  }
  state.counters["ports"] = 0;
}

// ------------------------------------------------------------------ summary

/// The console table as usual, and afterwards the tables of the README:
/// each figure with its floor and their ratio, the growth exponents
/// log(t2/t1)/log(n2/n1) against the previous size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool color)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const auto ports = static_cast<int>(run.counters.at("ports").value);
      results_[name][ports] = run.real_accumulated_time / static_cast<double>(run.iterations);
      cpu_[name][ports] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [counter, value] : run.counters) counters_[name][ports][counter] = value;
    }
  }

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

  static std::string human(double seconds) {
    if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
    return fmt::format("{:.1f} µs", seconds * 1e6);
  }

  /// The growth exponent from the size before ports, or "–".
  static std::string growth(const Times& times, int ports) {
    auto at = times.find(ports);
    if (at == times.end() || at == times.begin()) return "–";
    const auto before = std::prev(at);
    return fmt::format("{:.2f}", std::log(at->second / before->second) /
                                     std::log(static_cast<double>(ports) / before->first));
  }

  const Times& times_of(const std::string& name) const {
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
    return value->second / 1e3;
  }

  static std::string cell(const Times& times, int ports) {
    auto at = times.find(ports);
    return at == times.end() ? "–" : human(at->second);
  }

  static std::string cell(std::optional<double> seconds) {
    return seconds ? human(*seconds) : "–";
  }

  static std::string ratio(const Times& daemon, const Times& floor, int ports) {
    auto d = daemon.find(ports);
    auto f = floor.find(ports);
    if (d == daemon.end() || f == floor.end()) return "–";
    return fmt::format("{:.2f}", d->second / f->second);
  }

  /// "commit + listings + renewal + the daemon's own" for a run with the
  /// commit_ms, listing_ms and renew_ms counters.
  std::string split(const std::string& name, int ports) const {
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
        "| ports | after flush ruleset | | after one deleted element of the map ports | |\n");
    std::printf("|---:|---:|---|---:|---|\n");
    Times sizes = flushed;
    sizes.insert(element.begin(), element.end());
    for (const auto& [ports, ignored] : sizes) {
      std::printf("| %d | %s | %s | %s | %s |\n", ports, cell(flushed, ports).c_str(),
                  split("BM_repair_flushed", ports).c_str(), cell(element, ports).c_str(),
                  split("BM_repair_element", ports).c_str());
    }
    std::printf("\n");
  }

  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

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
      const char* name = c.layout == kNoTable         ? "none"
                         : c.layout == kConntrackOnly ? "conntrack only (one ct rule)"
                         : c.layout == kDaemonLayout  ? "the daemon's (map ports)"
                                                      : "the floor's (a jump rule a port)";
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
      const double lines = counter_s("BM_transaction", ports, "lines").value_or(0) * 1e3;
      std::printf("| %d | %.0f | %s | %s | %s | %s |\n", ports, lines, human(seconds).c_str(),
                  cell(counter_s("BM_transaction", ports, "user_ms")).c_str(),
                  cell(counter_s("BM_transaction", ports, "system_ms")).c_str(),
                  growth(times, ports).c_str());
    }
    std::printf("\n");
  }

  std::map<std::string, Times> results_;
  /// The process's CPU time an iteration: the kernel commits and lists in
  /// the thread that asks, so this holds nearly all of the work, and the
  /// time spent waiting for a core on a busy machine does not count.
  std::map<std::string, Times> cpu_;
  std::map<std::string, std::map<int, std::map<std::string, double>>> counters_;
};

// ------------------------------------------------------------------ the daemon binary

struct ProcessSample {
  double cpu_seconds = 0;       // utime + stime, in clock ticks
  double on_cpu_seconds = 0;    // schedstat, in nanoseconds
  long rss_kib = 0;
  long hwm_kib = 0;
  long voluntary_switches = 0;
};

std::optional<ProcessSample> sample(pid_t pid) {
  ProcessSample s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14 and stime 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;

  std::ifstream schedstat(fmt::format("/proc/{}/schedstat", pid));
  double on_cpu_ns = 0;
  if (schedstat >> on_cpu_ns) s.on_cpu_seconds = on_cpu_ns / 1e9;

  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    auto value = [&](std::string_view key) -> std::optional<long> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::stol(line.substr(key.size()));
    };
    if (auto v = value("VmRSS:")) s.rss_kib = *v;
    if (auto v = value("VmHWM:")) s.hwm_kib = *v;
    if (auto v = value("voluntary_ctxt_switches:")) s.voluntary_switches = *v;
  }
  return s;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++n;
  }
  return n;
}

/// The configuration file of n ports from kFirstPort + 1 on, the first with
/// its tolerance when one is given.
std::string config_file(int n, std::optional<int> first_tolerance = std::nullopt) {
  std::string config = "ports:\n";
  for (int i = 1; i <= n; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    config += fmt::format("  {}:\n    psk: \"{}\"\n", port, psk_of(port));
    if (i == 1 && first_tolerance) config += fmt::format("    tolerance: {}\n", *first_tolerance);
  }
  return config;
}

/// The daemon binary running in the driver's private namespace on a
/// configuration in a temporary directory, its log in a file there.
class DaemonRun {
 public:
  /// Starts it on an empty ruleset and waits until it logged the end of its
  /// set-up; nullopt (with the reason on stderr) when it did not behave.
  static std::unique_ptr<DaemonRun> start(const std::string& binary, int ports, bool debug) {
    // The benchmarks leave up to 6000 ports behind, and every nft command
    // reads the whole ruleset: the daemon starts on an empty one.
    g_work = Workload{};
    const bool reset = reset_table();
    auto ruleset = nft_run("list ruleset");
    if (!reset || !ruleset || !ruleset->empty()) {
      std::fprintf(stderr, "daemon: could not empty the namespace's ruleset\n");
      return nullptr;
    }
    std::unique_ptr<DaemonRun> run(new DaemonRun());
    run->config_ = run->dir_.write("config.yaml", config_file(ports));
    run->log_ = run->dir_.path() / "daemon.log";
    const UniqueFd log_fd(
        open(run->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log_fd) return nullptr;
    std::vector<std::string> argv = {binary, "-c", run->config_.string(), "--state-file",
                                     (run->dir_.path() / "used-values").string()};
    if (debug) argv.insert(argv.begin() + 1, "--debug");
    // Still in the driver's private namespace: the daemon inherits it, and
    // dies with the driver, which would otherwise keep that namespace alive.
    const auto started = Clock::now();
    auto child = testing::Child::spawn(
        argv, testing::ChildIo{.stdout_fd = log_fd.get(), .input = "", .stderr_fd = log_fd.get()});
    if (!child) {
      std::fprintf(stderr, "daemon: %s\n", child.error().c_str());
      return nullptr;
    }
    run->child_ = std::move(*child);
    if (!run->wait_for("Setup done, starting main loop", 1, std::chrono::seconds(120))) {
      return nullptr;
    }
    run->set_up_seconds_ = seconds_since(started);
    return run;
  }

  ~DaemonRun() {
    if (!child_) return;
    child_->signal(SIGTERM);
    (void)child_->wait(std::chrono::seconds(60));  // else killed by the destructor
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  pid_t pid() const { return child_->pid(); }
  double set_up_seconds() const { return set_up_seconds_; }
  std::string log() const { return read_file(log_); }
  const std::filesystem::path& config() const { return config_; }

  /// Polls the log every 20 ms until it holds line `times` times; false
  /// (with the log on stderr) when the daemon exits or the time runs out.
  bool wait_for(std::string_view line, std::size_t times, std::chrono::seconds limit) {
    const auto started = Clock::now();
    while (count(log(), line) < times) {
      if (Clock::now() - started > limit || child_->wait(std::chrono::milliseconds(0))) {
        const std::string text = log();
        std::fprintf(stderr, "daemon: no '%.*s' (%zu expected):\n%s\n",
                     static_cast<int>(line.size()), line.data(), times,
                     text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  /// Ends the daemon with SIGTERM and waits for it; false when it had to be
  /// killed.
  bool stop() {
    child_->signal(SIGTERM);
    const bool ended = child_->wait(std::chrono::seconds(60)).has_value();
    child_.reset();
    return ended;
  }

 private:
  DaemonRun() = default;

  testing::TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  std::unique_ptr<testing::Child> child_;
  double set_up_seconds_ = 0;
};

/// Runs the daemon with 10 ports for the given seconds after its set-up and
/// prints what it cost. False when the daemon did not behave.
bool measure_idle(const std::string& binary, int seconds) {
  const auto run = DaemonRun::start(binary, 10, true);
  if (!run) return false;
  const pid_t pid = run->pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
  const std::optional<ProcessSample> before = sample(pid);
  const std::size_t commands_before = count(run->log(), "Running nft command");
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
  const double idle_cpu = after->on_cpu_seconds - before->on_cpu_seconds;
  const long wakeups = after->voluntary_switches - before->voluntary_switches;

  std::printf("idle daemon, 10 ports, period %llu, %d s after set-up\n\n",
              static_cast<unsigned long long>(kPeriod), seconds);
  std::printf("| measure | value |\n|---|---:|\n");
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
  return run->stop();
}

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
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  const auto rss = [&]() -> long {
    const auto s = sample(run->pid());
    return s ? s->rss_kib : -1;
  };
  settle();
  row.rss_started = rss();

  double reloading = 0;
  for (int i = 1; i <= kReloads; ++i) {
    std::ofstream(run->config(), std::ios::trunc)
        << config_file(n, static_cast<int>(kDefaultTolerance) + 1 + i % 2);
    const auto signalled = Clock::now();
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

  double repairing = 0;
  for (int i = 1; i <= kRepairs; ++i) {
    const auto damaged = Clock::now();
    if (auto flushed = nft_run("flush chain inet brimvale input"); !flushed) {
      std::fprintf(stderr, "daemon: %s\n", flushed.error().c_str());
      return std::nullopt;
    }
    if (!run->wait_for("Protection restored for", static_cast<std::size_t>(i),
                       std::chrono::seconds(120))) {
      return std::nullopt;
    }
    repairing += seconds_since(damaged);
  }
  row.repair_seconds = repairing / kRepairs;
  settle();
  row.rss_repaired = rss();
  if (const auto s = sample(run->pid())) row.hwm = s->hwm_kib;
  if (!run->stop()) return std::nullopt;
  return row;
}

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

// ------------------------------------------------------------------ the run

// Iterations per size: enough for a stable figure, few where nft alone takes
// seconds.
int iterations(std::string_view benchmark, int n) {
  if (benchmark == "publishing_tick") {
    return std::map<int, int>{{10, 30}, {100, 10}, {1000, 5}, {3000, 3}}.at(n);
  }
  if (benchmark == "read" || benchmark == "list_floor") {
    return std::map<int, int>{{10, 20}, {100, 10}, {1000, 4}, {3000, 2}}.at(n);
  }
  if (benchmark == "repair") return std::map<int, int>{{1000, 3}, {3000, 2}}.at(n);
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
  for (int n : kPortCounts) {
    // Ordered so that each benchmark finds the table that the one before
    // left: the floor's first, then the daemon's.
    const bool large = std::ranges::find(kLargePortCounts, n) != std::end(kLargePortCounts);
    add("BM_floor", BM_floor, n, iterations("floor", n));
    add("BM_list_floor", BM_list_floor, n, iterations("list_floor", n));
    add("BM_start_up", BM_start_up, n, iterations("start_up", n));
    add("BM_read", BM_read, n, iterations("read", n));
    if (large) add("BM_read_parts", BM_read_parts, n, iterations("read", n));
    add("BM_reload", BM_reload, n, iterations("reload", n));
    add("BM_publishing_tick", BM_publishing_tick, n, iterations("publishing_tick", n));
    if (large) {
      add("BM_repair_element", BM_repair_element, n, iterations("repair", n));
      add("BM_repair_flushed", BM_repair_flushed, n, iterations("repair", n));
    }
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
    } else if (arg == "--help") {
      std::printf(
          "usage: %s [--idle-seconds=N] [--idle-only] [--daemon=PATH] [benchmark flags]\n"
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
    SummaryReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }

  if (idle_seconds > 0) {
    if (!measure_idle(daemon, idle_seconds)) return 1;
    if (!measure_memory(daemon)) return 1;
  }
  return 0;
}
