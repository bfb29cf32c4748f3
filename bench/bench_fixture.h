// What the firewall benchmarks share: the sizes and constants, the private
// namespace the driver runs in, the floor's ruleset, the configurations of
// each size and what the daemon made of them, the libnftables context and
// the firewall that record what they ran, the table's state between
// benchmarks, and the untimed set-up of the floor's and the daemon's table.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/apply.h"
#include "firewall/firewall.h"
#include "firewall/nft_context.h"
#include "sys/nft_set_elements.h"
#include "sys/nft_table_read.h"

namespace brimvale::bench {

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

/// Seconds of the steady clock since start.
double seconds_since(Clock::time_point start);

/// cmd run by nft in the driver's namespace (refused outside a private one).
std::expected<std::string, std::string> nft_run(std::string_view cmd);

/// Moves the process into a new, empty network namespace; false (with the
/// reason on stderr) when it cannot be sure that it did.
bool enter_private_namespace();

/// The floor's ruleset: the smallest table that protects the same ports in
/// the earlier layout, one `tcp dport P jump port_P` rule a port in the base
/// chain input, a chain of four rules and two value sets a port, no guess
/// limit, no forward chain, no values. Every size is measured against one
/// `nft -f` of this text on an empty table.
std::string floor_text(int n);

/// 32 bytes, different for every port.
std::string psk_of(std::uint16_t port);

/// n ports from kFirstPort on, one PSK each, every other setting left to
/// the defaults.
Config make_config(int n);

/// make_config with the first port's tolerance changed: a reload that
/// replaces that port's value sets and rewrites its chain, nothing else.
Config make_changed_config(int n);

/// A libnftables context that remembers the last command text it ran. A
/// dry one runs the listings but not the commands, so that the planner's
/// text for an empty table can be had without committing it.
class RecordingContext final : public nft::CommandRunner {
 public:
  /// With straight, the table is read as the daemon reads it: straight
  /// from the kernel, not through the library's listing.
  static std::unique_ptr<RecordingContext> create(bool dry = false, bool straight = true) {
    auto context = nft::NftContext::create();
    if (!context) return nullptr;
    if (straight) {
      (*context)->read_tables_with([](std::span<const std::string> elements) {
        return nft::read_live_table("brimvale", elements);
      });
    }
    return std::unique_ptr<RecordingContext>(new RecordingContext(std::move(*context), dry));
  }

  std::expected<std::string, Error> run_command(const std::string& cmd) override {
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

  std::optional<TableRead> read_table(std::span<const std::string> elements) override {
    const auto start = Clock::now();
    auto read = context_->read_table(elements);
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
  nft::Protection want;       ///< what apply_config asked for config, no port new
  std::string start_up;       ///< the planner's text for an empty table
};
extern Workload g_work;

/// The workload of n ports, made when the size changes.
Workload& workload_of(int n);

/// What the namespace's table holds between benchmarks.
enum class Holds { Unknown, Nothing, Floor, Daemon };
struct TableState {
  Holds holds = Holds::Nothing;
  int ports = 0;
};
extern TableState g_table;

/// A counter in ms an iteration: seconds over all iterations.
void per_iteration_ms(benchmark::State& state, std::string_view name, double seconds);

/// Times `nft -j list table inet brimvale` of what the table holds: a
/// fresh library context (made and closed untimed) and one JSON listing
/// with the elements, each iteration.
void time_table_listing(benchmark::State& state);

/// error's debug form, cut short enough for a benchmark's skip message.
std::string error_text(const Error& error);

/// An empty namespace's ruleset again, whatever the table held; g_table
/// says so (or that it is unknown, when nft failed).
bool reset_table();

/// The calling thread's CPU time in user space and in the kernel, in
/// seconds. The kernel commits a transaction in the thread that sends it.
struct CpuTimes {
  double user = 0;
  double system = 0;
};

CpuTimes thread_cpu_times();

/// Runs text on a fresh context, called with the timing paused: only the
/// command itself is timed (making and closing the context are not: closing
/// takes the kernel milliseconds, which a daemon with one long-lived context
/// never pays). Adds the command's CPU times to cpu.
bool run_on_fresh_context(benchmark::State& state, const std::string& text, CpuTimes& cpu);

/// The floor's ruleset for n ports in the table (untimed set-up).
bool hold_floor(benchmark::State& state, int n);

/// Starts the daemon's protection of n ports on an empty table through
/// apply_config, as a new daemon does, and records its text, keys and want.
std::expected<void, std::string> daemon_start_up(Workload& work,
                                                 std::unique_ptr<RecordingContext>& context);

/// The planner's start-up text for n ports (make_config) on an empty
/// table, from an apply_config that runs the listings and not the command;
/// the table is emptied first.
std::expected<std::string, std::string> planned_start_up(int n);

/// The daemon's table of n ports, with the plain configuration (untimed
/// set-up).
bool hold_daemon_table(benchmark::State& state, int n);

}  // namespace brimvale::bench
