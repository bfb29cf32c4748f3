/*
 * Measures the daemon's answer to status requests against a table that the fixture holds at the
 * daemon's layout. status_state writes a configuration file for the workload's ports and loads it
 * into a DaemonState. LentPorts moves the workload's port keys into that state for the run and
 * gives them back when the benchmark returns. BM_status times one whole answer per iteration, and
 * times the client's parsing and renderings by hand outside the benchmark's timer.
 * BM_status_shares drives the answer step by step to find its longest share, and BM_list_daemon
 * times a plain listing of the same table for comparison.
 */
#include "status_bench.h"

#include <map>
#include <memory>
#include <string>

#include "bench_fixture.h"
#include "config/load.h"
#include "daemon/control.h"
#include "daemon/control_status.h"
#include "firewall/nft_context.h"
#include "status/text.h"
#include "support/config_text.h"
#include "support/temp_dir.h"
#include "sys/nft_table_read.h"

namespace brimvale::bench {
namespace {

/// The running state of a daemon that protects the workload's ports, its
/// configuration in a file of the same ports.
struct StatusState {
  // Behind a pointer, the directory object keeps its address when the StatusState moves into the
  // std::expected that status_state returns, and it lives as long as the state does.
  std::unique_ptr<testing::TempDir> dir = std::make_unique<testing::TempDir>();
  DaemonState daemon;
};

// Builds the state from a file rather than from work.config, so the daemon has a path and a file
// identity for its reload check. The file holds work.ports ports counted up from kFirstPort, all
// sharing one key text. A load failure comes back as its error text.
std::expected<StatusState, std::string> status_state(const Workload& work) {
  StatusState out;
  const std::string path =
      out.dir->write("brimvale.yaml",
                     testing::ports_config(kFirstPort, static_cast<std::size_t>(work.ports),
                                           "bench-status-psk-of-every-port"))
          .string();
  // load_config fills identity with the file it read, and loaded_file keeps it; BM_status clears
  // it again for its non-lean run.
  FileIdentity identity;
  auto config = load_config(path, nullptr, nullptr, &identity);
  if (!config) return std::unexpected(error_text(config.error()));
  out.daemon.config_path = path;
  out.daemon.resolved = resolve(*config);
  out.daemon.config = std::move(*config);
  out.daemon.loaded_at = kNow;
  out.daemon.loaded_file = identity;
  return out;
}

/// The ports' keys, which cannot be copied, lent to a daemon's state for
/// the run and given back after it.
class LentPorts {
 public:
  // Swaps on construction, so to_ holds the workload's keys for the run and from_ holds what to_
  // held before. The destructor swaps again, which restores both maps on every way out of the
  // benchmark, early returns through SkipWithError included.
  LentPorts(std::map<std::uint16_t, PortState>& to, std::map<std::uint16_t, PortState>& from)
      : to_(to), from_(from) {
    to_.swap(from_);
  }
  // Copying is deleted so that exactly one destructor swaps back; a second swap would hand the
  // keys away again.
  LentPorts(const LentPorts&) = delete;
  LentPorts& operator=(const LentPorts&) = delete;
  ~LentPorts() { to_.swap(from_); }

 private:
  std::map<std::uint16_t, PortState>& to_;
  std::map<std::uint16_t, PortState>& from_;
};

}  // namespace

void BM_status(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Only 1 selects the lean mode; any other value clears the reload check at every request and
  // drops the file identity.
  const bool lean = state.range(1) == 1;
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  auto context = RecordingContext::create(false, lean);
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  auto daemon = status_state(work);
  if (!daemon) return state.SkipWithError(daemon.error().c_str());
  const LentPorts lent(daemon->daemon.ports, work.protected_ports);
  // Before, the file was parsed at every request.
  if (!lean) daemon->daemon.loaded_file.reset();
  // bans and reload live outside the loop, so each request can reuse what the one before left in
  // them; the non-lean run resets reload at every iteration instead.
  ListedBans bans;
  ReloadCheck reload;
  double text = 0;
  double prometheus = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!lean) reload = ReloadCheck{};
    // Only this call and the JSON below run on the benchmark's timer.
    auto report = daemon_status(firewall, daemon->daemon, false, kNow, bans, reload);
    if (!report) {
      state.SkipWithError(error_text(report.error()).c_str());
      break;
    }
    const std::string json = status_json(*report);
    // Only the last answer's size is reported, as json_bytes.
    bytes = json.size();
    // The check and the client's work run with the timer paused; the client's two renderings are
    // timed by hand into text and prometheus instead.
    state.PauseTiming();
    if (report->ports.empty() || report->ports.front().status.state != nft::PortState::Protected ||
        report->daemon->reload_pending) {
      state.SkipWithError("the status does not show the daemon's table as protected");
      break;
    }
    // The client's side: the answer parsed, then shown.
    auto t = Clock::now();
    auto parsed = parse_status_json(json);
    if (!parsed) {
      state.SkipWithError(error_text(parsed.error()).c_str());
      break;
    }
    const std::string lines = status_text(*parsed, false);
    text += seconds_since(t);
    t = Clock::now();
    // Parses the JSON again, so prometheus_ms holds a parse of its own besides the rendering.
    const std::string exposition = status_prometheus(*parse_status_json(json));
    prometheus += seconds_since(t);
    // DoNotOptimize keeps both renderings from being dropped as unused.
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(exposition);
    state.ResumeTiming();
  }
  state.counters["ports"] = n;
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // read_ms is the listing time that the recording context summed over all iterations, reported
  // per iteration.
  per_iteration_ms(state, "read_ms", context->listing_seconds);
  per_iteration_ms(state, "text_ms", text);
  per_iteration_ms(state, "prometheus_ms", prometheus);
}

void BM_status_shares(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!hold_daemon_table(state, n)) return;
  // A plain library context that is told to read tables in steps through nft_table_steps;
  // answer.step below advances through those steps.
  auto context = nft::NftContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  (*context)->read_tables_in_steps_with(nft_table_steps);
  nft::NftFirewall firewall(**context);
  auto daemon = status_state(work);
  if (!daemon) return state.SkipWithError(daemon.error().c_str());
  const LentPorts lent(daemon->daemon.ports, work.protected_ports);
  // memory lives across iterations, so the first request builds what later ones reuse, and that
  // first, heavier share counts toward longest.
  StatusMemory memory;
  double longest = 0;
  std::size_t shares = 0;
  std::size_t longest_at = 0;
  for (auto _ : state) {
    // A new answer each iteration; step returns nullopt while work remains, and the finished JSON
    // or an error once done, which ends the inner loop.
    StatusAnswer answer(false);
    std::optional<std::expected<std::string, Error>> done;
    shares = 0;
    do {
      const auto t = Clock::now();
      // One share a step, as a serve on a loaded machine makes them.
      done = answer.step(firewall, daemon->daemon, kNow, memory, [] { return false; });
      const double took = seconds_since(t);
      // longest and longest_at run over all iterations, but shares restarts at zero in each one.
      // So the shares counter is the last request's count, and longest_at is the slowest share's
      // position within its own request, where 0 is the first.
      if (took > longest) {
        longest = took;
        longest_at = shares;
      }
      ++shares;
    } while (!done);
    if (!*done) {
      state.SkipWithError(error_text(done->error()).c_str());
      break;
    }
    // Parsing and checking the answer stay untimed; only the shares count.
    state.PauseTiming();
    auto report = parse_status_json(**done);
    if (!report || report->ports.empty() ||
        report->ports.front().status.state != nft::PortState::Protected) {
      state.SkipWithError("the status does not show the daemon's table as protected");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["ports"] = n;
  state.counters["shares"] = static_cast<double>(shares);
  state.counters["longest_share_ms"] = longest * 1e3;
  state.counters["longest_share_at"] = static_cast<double>(longest_at);
}

// The same measure as BM_list_floor, taken on the daemon's table instead of the floor's.
void BM_list_daemon(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!hold_daemon_table(state, n)) return;
  time_table_listing(state);
  state.counters["ports"] = n;
}

}  // namespace brimvale::bench
