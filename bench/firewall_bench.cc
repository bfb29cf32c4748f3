// The cost of the daemon's work on the kernel's ruleset as the number of
// protected ports grows, each figure next to its floor: what nft itself
// needs for the very same command text, so that the difference is the
// daemon's own share.
//
//   start-up   apply_config on an empty table (read, plan, one transaction)
//              floor: that transaction's text, once, on a fresh context
//   reload     apply_config(next, &previous) changing one port's tolerance
//              floor: one JSON listing of the table and the same text
//   tick       one publishing tick at a shared period boundary: every port
//              publishes, in one command
//
// Every port has the configuration's defaults (period 30, tolerance 10,
// guess limit 10 with its ban sets and rules) and one 32-byte PSK: what an
// operator gets. With --idle-seconds it also runs the real daemon with 10
// ports and reports its CPU time, resident memory and wake-ups while it
// idles.
//
// Everything runs inside a network namespace of the driver's own: it enters
// a fresh one first and refuses to go on unless the namespace is new and its
// ruleset empty. The host's ruleset is never touched; the namespace goes
// away with the process.
//
//   host namespace           private namespace (the whole run)
//   +------------+  unshare  +-------------------------------------------+
//   | driver     | --------> | table inet brimvale with 10 to 3000 ports;|
//   +------------+           | the daemon binary for the idle figures    |
//                            +-------------------------------------------+
//
// Needs root. Run it through scripts/bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
#include "firewall/nft_context.h"
#include "protocol/clock.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/nft.h"
#include "support/temp_dir.h"

namespace brimvale::bench {
namespace {

constexpr std::uint16_t kFirstPort = 10000;
constexpr std::uint64_t kPeriod = kDefaultPeriod;
// Phase 0 of a period: the tick of a period boundary.
constexpr std::uint64_t kNow = 1'700'000'010;
static_assert(kNow % kPeriod == 0);
constexpr int kPortCounts[] = {10, 100, 1000, 3000};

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

bool reset_table() {
  // Adding first makes the deletion succeed whether the table exists or not.
  return nft_run("add table inet brimvale\ndelete table inet brimvale").has_value();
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
/// replaces that port's valid set and rewrites its chain, nothing else.
Config make_changed_config(int n) {
  Config config = make_config(n);
  config.ports[kFirstPort].tolerance = kDefaultTolerance + 1;
  return config;
}

/// A libnftables context that remembers the last command text it ran, so
/// that the floors replay exactly what the planner produced.
class RecordingContext final : public nft::CommandRunner {
 public:
  static std::unique_ptr<RecordingContext> create() {
    auto context = nft::NftContext::create();
    if (!context) return nullptr;
    return std::unique_ptr<RecordingContext>(new RecordingContext(std::move(*context)));
  }

  std::expected<std::string, Error> run_command(std::string_view cmd) override {
    last_.assign(cmd);
    return context_->run_command(cmd);
  }
  std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, nft::Elements elements = nft::Elements::Listed) override {
    return context_->run_json_listing(cmd, elements);
  }

  const std::string& last_command() const { return last_; }

 private:
  explicit RecordingContext(std::unique_ptr<nft::NftContext> context)
      : context_(std::move(context)) {}

  std::unique_ptr<nft::NftContext> context_;
  std::string last_;
};

/// What the table of the namespace holds between benchmarks, and the texts
/// the planner produced for it.
struct Workload {
  int ports = -1;
  Config config;          ///< the defaults
  Config changed;         ///< one port's tolerance changed
  std::string start_up;   ///< empty table -> config
  std::string to_changed; ///< config -> changed
  std::string back;       ///< changed -> config
  KeyTable keys;          ///< the keys of config
  bool table_holds_config = false;
};
Workload g_work;

Workload& workload_of(int n) {
  if (g_work.ports != n) {
    g_work = Workload{};
    g_work.ports = n;
    g_work.config = make_config(n);
    g_work.changed = make_changed_config(n);
  }
  return g_work;
}

std::string error_text(const Error& error) {
  std::string text = error.debug();
  return text.size() > 2000 ? text.substr(0, 2000) + "..." : text;
}

/// Brings the table to the workload's plain configuration through the daemon's own
/// path (untimed set-up) and records the start-up text.
bool populate(benchmark::State& state, Workload& work) {
  if (work.table_holds_config) return true;
  if (!reset_table()) {
    state.SkipWithError("could not reset the table");
    return false;
  }
  auto context = RecordingContext::create();
  if (!context) {
    state.SkipWithError("could not create a libnftables context");
    return false;
  }
  nft::NftFirewall firewall(*context);
  KeyTable keys;
  PublicationTable published;
  if (auto applied = apply_config(firewall, keys, published, work.config, nullptr, kNow);
      !applied) {
    state.SkipWithError(error_text(applied.error()).c_str());
    return false;
  }
  work.start_up = context->last_command();
  work.keys = std::move(keys);
  work.table_holds_config = true;
  return true;
}

void BM_start_up(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  std::unique_ptr<RecordingContext> context;
  KeyTable keys;
  for (auto _ : state) {
    // A new daemon: a fresh context on an empty table. Closing the old
    // context (the kernel takes milliseconds for that) stays untimed.
    state.PauseTiming();
    context.reset();
    work.table_holds_config = false;
    if (!reset_table()) {
      state.SkipWithError("could not reset the table");
      break;
    }
    context = RecordingContext::create();
    if (!context) {
      state.SkipWithError("could not create a libnftables context");
      break;
    }
    nft::NftFirewall firewall(*context);
    keys.clear();
    PublicationTable published;
    state.ResumeTiming();
    if (auto applied = apply_config(firewall, keys, published, work.config, nullptr, kNow);
        !applied) {
      state.SkipWithError(error_text(applied.error()).c_str());
      break;
    }
  }
  if (context) work.start_up = context->last_command();
  work.keys = std::move(keys);
  work.table_holds_config = true;
  state.counters["ports"] = n;
}

void BM_start_up_floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (work.start_up.empty() && !populate(state, work)) return;
  std::unique_ptr<nft::NftContext> context;
  for (auto _ : state) {
    state.PauseTiming();
    context.reset();
    work.table_holds_config = false;
    if (!reset_table()) {
      state.SkipWithError("could not reset the table");
      break;
    }
    auto created = nft::NftContext::create();
    if (!created) {
      state.SkipWithError(error_text(created.error()).c_str());
      break;
    }
    context = std::move(*created);
    state.ResumeTiming();
    if (auto ran = context->run_command(work.start_up); !ran) {
      state.SkipWithError(error_text(ran.error()).c_str());
      break;
    }
  }
  work.table_holds_config = true;
  state.counters["ports"] = n;
}

// Reloads alternate between the two configurations, so that every one
// changes one port of a populated table, on one long-lived context as in the
// daemon.
void BM_reload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!populate(state, work)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  KeyTable keys = work.keys;
  PublicationTable published;
  bool forth = true;
  for (auto _ : state) {
    const Config& next = forth ? work.changed : work.config;
    const Config& previous = forth ? work.config : work.changed;
    work.table_holds_config = false;
    if (auto applied = apply_config(firewall, keys, published, next, &previous, kNow);
        !applied) {
      state.SkipWithError(error_text(applied.error()).c_str());
      break;
    }
    state.PauseTiming();
    (forth ? work.to_changed : work.back) = context->last_command();
    state.ResumeTiming();
    forth = !forth;
  }
  if (!forth) {
    // Back to the plain configuration for the benchmarks that follow.
    if (auto applied = apply_config(firewall, keys, published, work.config, &work.changed,
                                    kNow);
        !applied) {
      return state.SkipWithError(error_text(applied.error()).c_str());
    }
    work.back = context->last_command();
  }
  work.table_holds_config = true;
  state.counters["ports"] = n;
}

void BM_reload_floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Workload& work = workload_of(n);
  if (!populate(state, work)) return;
  if (work.to_changed.empty() || work.back.empty()) {
    return state.SkipWithError("no reload texts recorded (run BM_reload first)");
  }
  auto created = nft::NftContext::create();
  if (!created) return state.SkipWithError(error_text(created.error()).c_str());
  nft::NftContext& context = **created;
  bool forth = true;
  for (auto _ : state) {
    work.table_holds_config = false;
    if (auto listing = context.run_json_listing(nft::kListTableCommand); !listing) {
      state.SkipWithError(error_text(listing.error()).c_str());
      break;
    }
    if (auto ran = context.run_command(forth ? work.to_changed : work.back); !ran) {
      state.SkipWithError(error_text(ran.error()).c_str());
      break;
    }
    forth = !forth;
  }
  if (!forth) {
    if (auto ran = context.run_command(work.back); !ran) {
      return state.SkipWithError(error_text(ran.error()).c_str());
    }
  }
  work.table_holds_config = true;
  state.counters["ports"] = n;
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
  if (!populate(state, work)) return;
  auto context = RecordingContext::create();
  if (!context) return state.SkipWithError("could not create a libnftables context");
  nft::NftFirewall firewall(*context);
  for (auto _ : state) {
    state.PauseTiming();
    PublicationTable published;
    flush_valid_sets(n);
    state.ResumeTiming();
    if (!run_tick(firewall, work.config, work.keys, published, kNow)) {
      state.SkipWithError("the tick's command failed");
      break;
    }
  }
  if (!tick_published(n)) state.SkipWithError("the tick did not publish");
  state.counters["ports"] = n;
}

// Iterations per size: enough for a stable figure, few where nft alone takes
// seconds.
int iterations(std::string_view benchmark, int n) {
  const std::map<int, int> changes = {{10, 10}, {100, 6}, {1000, 4}, {3000, 2}};
  const std::map<int, int> ticks = {{10, 30}, {100, 10}, {1000, 5}, {3000, 3}};
  return (benchmark == "publishing_tick" ? ticks : changes).at(n);
}

// ------------------------------------------------------------------ summary

/// The console table as usual, and afterwards: the daemon against its floor
/// with their ratio for start-up and reload, the tick on its own, each with
/// the growth exponents log(t2/t1)/log(n2/n1) against the previous size.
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
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    compare("start-up: apply_config on an empty table; floor: the same text, one command "
            "on a fresh context",
            "BM_start_up", "BM_start_up_floor");
    compare("reload changing one port's tolerance; floor: one JSON listing and the same text",
            "BM_reload", "BM_reload_floor");
    single("publishing tick, every port at a shared period boundary, one command",
           "BM_publishing_tick");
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

  const Times* times_of(const std::string& name) const {
    auto found = results_.find(name);
    return found == results_.end() ? nullptr : &found->second;
  }

  void compare(const char* title, const std::string& daemon_name,
               const std::string& floor_name) const {
    const Times* daemon = times_of(daemon_name);
    const Times* floor = times_of(floor_name);
    if (daemon == nullptr || floor == nullptr) return;
    std::printf("%s\n\n", title);
    std::printf("| ports | daemon | floor | ratio | daemon growth | floor growth |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [ports, seconds] : *daemon) {
      auto f = floor->find(ports);
      if (f == floor->end()) continue;
      std::printf("| %d | %s | %s | %.2f | %s | %s |\n", ports, human(seconds).c_str(),
                  human(f->second).c_str(), seconds / f->second,
                  growth(*daemon, ports).c_str(), growth(*floor, ports).c_str());
    }
    std::printf("\n");
  }

  void single(const char* title, const std::string& name) const {
    const Times* times = times_of(name);
    if (times == nullptr) return;
    std::printf("%s\n\n", title);
    std::printf("| ports | time | per port | growth |\n|---:|---:|---:|---:|\n");
    for (const auto& [ports, seconds] : *times) {
      std::printf("| %d | %s | %s | %s |\n", ports, human(seconds).c_str(),
                  human(seconds / ports).c_str(), growth(*times, ports).c_str());
    }
    std::printf("\n");
  }

  std::map<std::string, Times> results_;
};

// ------------------------------------------------------------------ idle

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

/// Runs the daemon with 10 ports for the given seconds after its set-up and
/// prints what it cost. False when the daemon did not behave.
bool measure_idle(const std::string& daemon, int seconds) {
  // The benchmarks leave up to 3000 ports behind, and every nft command
  // reads the whole ruleset: the daemon starts on an empty one.
  g_work = Workload{};
  const bool reset = reset_table();
  auto ruleset = nft_run("list ruleset");
  if (!reset || !ruleset || !ruleset->empty()) {
    std::fprintf(stderr, "idle: could not empty the namespace's ruleset\n");
    return false;
  }
  const testing::TempDir dir;
  std::string config = "ports:\n";
  for (int i = 1; i <= 10; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    config += fmt::format("  {}:\n    psk: \"{}\"\n", port, psk_of(port));
  }
  const std::filesystem::path config_path = dir.write("config.yaml", config);
  const std::filesystem::path log = dir.path() / "daemon.log";
  const UniqueFd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log_fd) return false;

  // Still in the driver's private namespace: the daemon inherits it, and
  // dies with the driver, which would otherwise keep that namespace alive.
  auto child = testing::Child::spawn(
      {daemon, "--debug", "-c", config_path.string(), "--state-file",
       (dir.path() / "used-values").string()},
      testing::ChildIo{.stdout_fd = log_fd.get(), .input = "", .stderr_fd = log_fd.get()});
  if (!child) {
    std::fprintf(stderr, "idle: %s\n", child.error().c_str());
    return false;
  }
  testing::Child& process = **child;
  const pid_t pid = process.pid();

  auto stop = [&](bool ok) {
    process.signal(SIGTERM);
    if (!process.wait(std::chrono::seconds(5))) ok = false;  // killed by the destructor
    return ok;
  };

  const auto started = std::chrono::steady_clock::now();
  while (read_file(log).find("Setup done, starting main loop") == std::string::npos) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30) ||
        process.wait(std::chrono::milliseconds(0))) {
      std::fprintf(stderr, "idle: the daemon did not start:\n%s\n", read_file(log).c_str());
      return stop(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto set_up = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
  const std::optional<ProcessSample> before = sample(pid);
  const std::size_t commands_before = count(read_file(log), "Running nft command");
  const std::uint64_t period_before = epoch_secs() / kPeriod;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uint64_t boundaries = epoch_secs() / kPeriod - period_before;
  const std::optional<ProcessSample> after = sample(pid);
  const std::string log_text = read_file(log);
  const std::size_t commands = count(log_text, "Running nft command") - commands_before;
  if (!before || !after) {
    std::fprintf(stderr, "idle: could not read /proc for the daemon\n");
    return stop(false);
  }
  const ProcessSample total = *after;
  const double idle_cpu = after->on_cpu_seconds - before->on_cpu_seconds;
  const long wakeups = after->voluntary_switches - before->voluntary_switches;

  std::printf("idle daemon, 10 ports, period %llu, %d s after set-up\n\n",
              static_cast<unsigned long long>(kPeriod), seconds);
  std::printf("| measure | value |\n|---|---:|\n");
  std::printf("| CPU time over the %d s (schedstat) | %.2f ms (%.4f %% of one core) |\n", seconds,
              idle_cpu * 1e3, idle_cpu / seconds * 100);
  std::printf("| start to main loop (wall clock, polled every 20 ms) | %lld ms |\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(set_up).count()));
  std::printf("| CPU time since start, utime + stime | %.2f s |\n", total.cpu_seconds);
  std::printf("| CPU time since start (schedstat) | %.2f ms |\n", total.on_cpu_seconds * 1e3);
  std::printf("| resident memory (VmRSS) | %ld KiB |\n", total.rss_kib);
  std::printf("| peak resident memory (VmHWM) | %ld KiB |\n", total.hwm_kib);
  std::printf("| wake-ups (voluntary context switches) | %ld (%.2f per s) |\n", wakeups,
              static_cast<double>(wakeups) / seconds);
  std::printf("| nft commands over the %d s | %zu (%llu period boundaries passed) |\n\n",
              seconds, commands, static_cast<unsigned long long>(boundaries));
  std::fflush(stdout);
  return stop(true);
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
    for (int n : kPortCounts) {
      const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
          {"start_up", BM_start_up},
          {"start_up_floor", BM_start_up_floor},
          {"reload", BM_reload},
          {"reload_floor", BM_reload_floor},
          {"publishing_tick", BM_publishing_tick},
      };
      for (const auto& [name, fn] : benchmarks) {
        benchmark::RegisterBenchmark((std::string("BM_") + name).c_str(), fn)
            ->Arg(n)
            ->Iterations(iterations(name, n))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
    SummaryReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }

  if (idle_seconds > 0 && !measure_idle(daemon, idle_seconds)) return 1;
  return 0;
}
