/*
 * Runs the daemon binary as a child of the benchmark driver and observes it from outside.
 * DaemonRun::start empties the namespace's ruleset, writes a configuration and a log file into its
 * own directory, spawns the binary with stdout and stderr on that log and returns once set-up is
 * logged. wait_for then polls the log for counted lines, and stop or the destructor end the child
 * with SIGTERM. sample reads one process's CPU, memory and context switches from /proc.
 */
#include "daemon_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "protocol/clock.h"
#include "support/config_builder.h"

namespace brimvale::bench {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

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
  // fields[0] is field 3, so utime (14) and stime (15) are fields[11] and fields[12]; fewer than
  // 13 fields means the line is too short to hold them.
  if (fields.size() < 13) return std::nullopt;
  // Clock ticks per second turn utime + stime into seconds, e.g. 250 ticks at 100 per second is
  // 2.5 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;

  std::ifstream schedstat(fmt::format("/proc/{}/schedstat", pid));
  double on_cpu_ns = 0;
  // The first schedstat number is time on CPU in nanoseconds; a failed read leaves on_cpu_seconds
  // at its default.
  if (schedstat >> on_cpu_ns) s.on_cpu_seconds = on_cpu_ns / 1e9;

  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    // A line such as "VmRSS:   1234 kB" gives 1234: stol skips the blanks and stops at " kB".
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

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Counts non-overlapping matches: "aa" in "aaaa" counts 2.
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++n;
  }
  return n;
}

// Ports kFirstPort + 1 to kFirstPort + n, e.g. 10001 to 10010 for n = 10; first_tolerance, when
// given, applies to the first of them only.
std::string config_file(int n, std::optional<int> first_tolerance) {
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


std::unique_ptr<DaemonRun> DaemonRun::start(const std::string& binary, int ports, bool debug) {
  // The benchmarks leave up to 6000 ports behind, and every nft command
  // reads the whole ruleset: the daemon starts on an empty one.
  g_work = Workload{};
  // Clearing g_work empties its start_up, so hold_daemon_table builds the daemon's table afresh
  // after this run.
  const bool reset = reset_table();
  auto ruleset = nft_run("list ruleset");
  // Goes on only if the reset succeeded and nft then lists an empty ruleset.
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
  // --debug goes right after the binary's path, before -c.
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
  // set_up_seconds counts from before the spawn until the polling loop sees the first set-up line,
  // so it carries up to 20 ms of polling delay.
  if (!run->wait_for("Setup done, starting main loop", 1, std::chrono::seconds(120))) {
    return nullptr;
  }
  run->set_up_seconds_ = seconds_since(started);
  return run;
}

DaemonRun::~DaemonRun() {
  // A run whose child stop() has already reset needs no signal.
  if (!child_) return;
  child_->signal(SIGTERM);
  (void)child_->wait(std::chrono::seconds(60));  // else killed by the destructor
}

std::string DaemonRun::log() const { return read_file(log_); }

// Rereads and counts the whole log every 20 ms; it fails when the limit passes or the child is
// seen to have ended, printing at most the log's last 4000 characters.
bool DaemonRun::wait_for(std::string_view line, std::size_t times, std::chrono::seconds limit) {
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

bool DaemonRun::stop() {
  // True only if the child ended within 60 s; child_ is reset either way, so the destructor then
  // does nothing.
  child_->signal(SIGTERM);
  const bool ended = child_->wait(std::chrono::seconds(60)).has_value();
  child_.reset();
  return ended;
}

}  // namespace brimvale::bench
