// The cost of the daemon's work on the kernel's ruleset as the number of
// protected ports grows: apply_config on an empty ruleset, one publishing
// tick (every port enters a new period at once, as at a shared period
// boundary), and for comparison the same values added one command each.
// With --idle-seconds it also runs the real daemon with 10 ports and reports
// its CPU time, resident memory and wake-ups while it idles.
//
// Everything runs inside a network namespace of the driver's own: it
// unshare(CLONE_NEWNET)s itself first and refuses to go on unless the
// namespace is new and its ruleset empty. The host's ruleset is never
// touched; the namespace goes away with the process.
//
//   host namespace           private namespace (the whole run)
//   +------------+  unshare  +-------------------------------------------+
//   | driver     | --------> | table inet brimvale with 1 to 1000 ports; |
//   +------------+           | the daemon binary for the idle figures    |
//                            +-------------------------------------------+
//
// Needs root. Run it through scripts/bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/clock.h"
#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"
#include "firewall/firewall.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/nft.h"
#include "support/temp_dir.h"

namespace brimvale::bench {
namespace {

constexpr std::uint16_t kFirstPort = 10000;
constexpr std::uint64_t kPeriod = 30;  // the default, which every port here uses
// Phase 0 of a period of 30: the tick of a period boundary.
constexpr std::uint64_t kNow = 1'700'000'010;
constexpr int kPortCounts[] = {1, 10, 100, 1000};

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

// ------------------------------------------------------------------ the work

/// n ports from kFirstPort on, one PSK each, default period and tolerance.
Config make_config(int n) {
  Config config;
  for (int i = 0; i < n; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    config.ports[port].psk = PskPortConfig{fmt::format("bench secret of port {}", port)};
  }
  return config;
}

// The ruleset left by the last apply, so that the tick benchmarks of a size
// reuse the apply benchmark's result instead of paying for another one.
struct Ruleset {
  int ports = -1;
  Config config;
  KeyTable keys;
};
Ruleset g_ruleset;

bool reset_table() {
  // Adding first makes the deletion succeed whether the table exists or not.
  return nft_run("add table inet brimvale\ndelete table inet brimvale").has_value();
}

void prepare_ruleset(benchmark::State& state, int n) {
  if (g_ruleset.ports == n) return;
  g_ruleset = Ruleset{};
  nft::Firewall firewall(nft::libnftables_factory());
  g_ruleset.config = make_config(n);
  if (!reset_table()) return state.SkipWithError("could not reset the table");
  if (auto applied = apply_config(firewall, g_ruleset.keys, g_ruleset.config, nullptr);
      !applied) {
    return state.SkipWithError(applied.error().debug().c_str());
  }
  g_ruleset.ports = n;
}

void flush_valid_sets(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format("flush set inet brimvale valid_seq_{}\n", kFirstPort + i);
  }
  (void)nft_run(text);
}

/// Elements in the valid sets of the first and the last port; 2 when the
/// tick put one value in each (1 when there is one port).
bool tick_published(int n) {
  for (int port : {kFirstPort + 0, kFirstPort + n - 1}) {
    auto listing = nft_run(fmt::format("list set inet brimvale valid_seq_{}", port));
    if (!listing || listing->find(" timeout 40s") == std::string::npos) return false;
  }
  return true;
}

void BM_apply_config(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  nft::Firewall firewall(nft::libnftables_factory());
  const Config config = make_config(n);
  KeyTable keys;
  for (auto _ : state) {
    state.PauseTiming();
    keys.clear();
    g_ruleset.ports = -1;
    if (!reset_table()) state.SkipWithError("could not reset the table");
    state.ResumeTiming();
    if (auto applied = apply_config(firewall, keys, config, nullptr); !applied) {
      state.SkipWithError(applied.error().debug().c_str());
      break;
    }
  }
  g_ruleset = Ruleset{n, config, std::move(keys)};
  state.counters["ports"] = n;
}

// One tick in which every port publishes, the values going as the daemon
// sends them: one command for all.
void BM_publishing_tick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  prepare_ruleset(state, n);
  nft::Firewall firewall(nft::libnftables_factory());
  for (auto _ : state) {
    state.PauseTiming();
    PublicationTable published;
    flush_valid_sets(n);
    state.ResumeTiming();
    run_tick(firewall, g_ruleset.config, g_ruleset.keys, published, kNow);
  }
  if (!tick_published(n)) state.SkipWithError("the tick did not publish");
  state.counters["ports"] = n;
}

// The same values, one allow_sequence (one context, one command) each: the
// way the values went before they were sent together.
void BM_one_command_per_value(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  prepare_ruleset(state, n);
  nft::Firewall firewall(nft::libnftables_factory());
  for (auto _ : state) {
    state.PauseTiming();
    flush_valid_sets(n);
    state.ResumeTiming();
    for (const auto& [port, port_keys] : g_ruleset.keys) {
      for (const KnockKey& key : port_keys) {
        if (!firewall.allow_sequence(key.value_at(kNow), port, 40)) {
          state.SkipWithError("allow_sequence failed");
        }
      }
    }
  }
  if (!tick_published(n)) state.SkipWithError("the values were not published");
  state.counters["ports"] = n;
}

// Iterations per size: enough for a stable figure, few where one run takes
// seconds.
int iterations(std::string_view benchmark, int n) {
  const std::map<std::string_view, std::map<int, int>> table = {
      {"apply_config", {{1, 20}, {10, 10}, {100, 3}, {1000, 1}}},
      {"publishing_tick", {{1, 50}, {10, 50}, {100, 20}, {1000, 5}}},
      {"one_command_per_value", {{1, 50}, {10, 20}, {100, 3}, {1000, 1}}},
  };
  return table.at(benchmark).at(n);
}

// ------------------------------------------------------------------ summary

/// The console table as usual, and afterwards one summary per benchmark:
/// time, time per port, and the growth exponent log(t2/t1)/log(n2/n1)
/// against the previous size.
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
      results_[name].emplace_back(ports, run.real_accumulated_time / run.iterations);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    for (const char* name : {"apply_config", "publishing_tick", "one_command_per_value"}) {
      auto found = results_.find(std::string("BM_") + name);
      if (found == results_.end()) continue;
      std::printf("%s\n\n", name);
      std::printf("| ports | time | per port | growth exponent |\n");
      std::printf("|---:|---:|---:|---:|\n");
      std::optional<std::pair<int, double>> previous;
      for (const auto& [ports, seconds] : found->second) {
        std::string growth = "–";
        if (previous && previous->first != ports) {
          growth = fmt::format("{:.2f} ({}→{})",
                               std::log(seconds / previous->second) /
                                   std::log(static_cast<double>(ports) / previous->first),
                               previous->first, ports);
        }
        std::printf("| %d | %s | %s | %s |\n", ports, human(seconds).c_str(),
                    human(seconds / ports).c_str(), growth.c_str());
        previous = {ports, seconds};
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  static std::string human(double seconds) {
    if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
    if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
    return fmt::format("{:.1f} µs", seconds * 1e6);
  }

  std::map<std::string, std::vector<std::pair<int, double>>> results_;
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
  // The benchmarks leave up to 1000 ports behind, and every nft command
  // reads the whole ruleset: the daemon starts on an empty one.
  g_ruleset = Ruleset{};
  const bool reset = reset_table();
  auto ruleset = nft_run("list ruleset");
  if (!reset || !ruleset || !ruleset->empty()) {
    std::fprintf(stderr, "idle: could not empty the namespace's ruleset\n");
    return false;
  }
  const testing::TempDir dir;
  std::string config = "ports:\n";
  for (int i = 1; i <= 10; ++i) {
    config += fmt::format("  {}:\n    psk: \"idle bench secret {}\"\n", kFirstPort + i, i);
  }
  const std::filesystem::path config_path = dir.write("config.yaml", config);
  const std::filesystem::path log = dir.path() / "daemon.log";
  const UniqueFd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log_fd) return false;

  // Still in the driver's private namespace: the daemon inherits it, and
  // dies with the driver, which would otherwise keep that namespace alive.
  auto child = testing::Child::spawn(
      {daemon, "--debug", "-c", config_path.string()},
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
          {"apply_config", BM_apply_config},
          {"publishing_tick", BM_publishing_tick},
          {"one_command_per_value", BM_one_command_per_value},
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
