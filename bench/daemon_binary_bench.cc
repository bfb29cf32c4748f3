#include "daemon_binary_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "protocol/clock.h"
#include "support/child_process.h"
#include "support/config_builder.h"
#include "support/temp_dir.h"

namespace brimvale::bench {
namespace {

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
  testing::YamlConfig config;
  for (int i = 1; i <= n; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    testing::YamlPort settings;
    settings.psk(psk_of(port));
    if (i == 1 && first_tolerance) settings.tolerance(static_cast<std::uint64_t>(*first_tolerance));
    config.port(port, settings);
  }
  return config.text();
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

}  // namespace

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

namespace {

/// The mean time, over times rounds, from another process's damage to the
/// daemon's next "Protection restored" line, the i-th of the run's log
/// taken for the i-th round's.
std::optional<double> mean_repair_seconds(DaemonRun& run, std::string_view damage, int times) {
  double repairing = 0;
  for (int i = 1; i <= times; ++i) {
    const auto damaged = Clock::now();
    if (auto done = nft_run(damage); !done) {
      std::fprintf(stderr, "daemon: %s\n", done.error().c_str());
      return std::nullopt;
    }
    if (!run.wait_for("Protection restored for", static_cast<std::size_t>(i),
                      std::chrono::seconds(300))) {
      return std::nullopt;
    }
    repairing += seconds_since(damaged);
  }
  return repairing / times;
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

  const auto repair = mean_repair_seconds(*run, "flush chain inet brimvale input", kRepairs);
  if (!repair) return std::nullopt;
  row.repair_seconds = *repair;
  settle();
  row.rss_repaired = rss();
  if (const auto s = sample(run->pid())) row.hwm = s->hwm_kib;
  if (!run->stop()) return std::nullopt;
  return row;
}

}  // namespace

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
  const auto repair = mean_repair_seconds(*run, "flush ruleset", kFlushRepairs);
  if (!repair) return std::nullopt;
  row.repair_seconds = *repair;
  if (!run->stop()) return std::nullopt;
  const std::string log = run->log();
  row.restored = count(log, "Protection restored for");
  row.lost = count(log, "Ruleset events lost");
  return row;
}

}  // namespace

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
    std::printf("| %d | %.2f s | %.2f s | %.2f s | %.2f× | %zu | %zu |\n", row.ports,
                row.floor_seconds, row.set_up_seconds, row.repair_seconds,
                row.repair_seconds / row.floor_seconds, row.restored, row.lost);
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

}  // namespace brimvale::bench
