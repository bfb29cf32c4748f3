// The daemon binary's memory and its loop's stalls as an operator meets
// them, in a private network namespace of the driver's own:
//
//   peaks   at 10, 1000 and 3000 ports: VmHWM and VmRSS after start-up, after
//           `flush ruleset` and its repair, and after a minute of status
//           requests once a second (the peak is the process's whole life,
//           so each column holds everything before it)
//   parts   at 3000 ports: the peak of one `nft -f` of the planned start-up
//           text and of parts of it (memory_bench_breakdown.h)
//   stall   at 3000 ports, status asked every 100 ms: the longest wait of a
//           probe that asks the loop for nothing (a request line it does not
//           know, which it refuses at once) every 10 ms, against the same
//           probe while no status is asked. A status answer computed in the
//           loop holds every probe behind it, so the probe's longest wait is
//           the loop's longest stall, give or take one probe interval.
//
// Status is asked on the control socket with the client's own request, so
// that the figures hold the daemon's cost, not the client's formatting.
//
//   host namespace           private namespace (the whole run)
//   +------------+  unshare  +--------------------------------------------+
//   | driver     | --------> | the daemon binary, its table and control   |
//   +------------+           | socket; the status and probe clients       |
//                            +--------------------------------------------+
//
// Needs root. Run it through scripts/bench --memory.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench_fixture.h"
#include "daemon_run.h"
#include "memory_bench_breakdown.h"
#include "protocol/clock.h"
#include "sys/control_socket.h"
#include "sys/control_wire.h"

namespace brimvale::bench {
namespace {

constexpr int kStatusTimeoutMs = 60'000;

/// How many status requests were answered and how long the longest took.
struct Asked {
  int answered = 0;
  int failed = 0;
  double longest_seconds = 0;
  double total_seconds = 0;
};

/// One status request, as `brimvale-nftables status` sends it.
void ask_status(const std::string& path, Asked& asked) {
  const auto started = Clock::now();
  auto reply = ask_daemon(path, ControlRequest{}, kStatusTimeoutMs);
  const double took = seconds_since(started);
  if (reply && reply->verdict == ControlReply::Verdict::Ok) {
    ++asked.answered;
  } else {
    ++asked.failed;
    if (asked.failed == 1) {
      std::fprintf(stderr, "status: %s\n",
                   reply ? reply->body.c_str() : reply.error().display().c_str());
    }
  }
  asked.longest_seconds = std::max(asked.longest_seconds, took);
  asked.total_seconds += took;
}

/// Asks for status every interval (or right after the last answer, when
/// that took longer) for length, or until stop is set.
Asked ask_every(const std::string& path, std::chrono::milliseconds interval,
                std::chrono::seconds length, const std::atomic<bool>* stop) {
  Asked asked;
  const auto end = Clock::now() + length;
  for (auto next = Clock::now(); Clock::now() < end && !(stop && stop->load());) {
    ask_status(path, asked);
    next += interval;
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  return asked;
}

/// The seconds the loop took to answer one request line it does not know:
/// connect, send, read to the end. nullopt when the socket failed.
std::optional<double> probe_once(const std::string& path) {
  const auto started = Clock::now();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  constexpr std::string_view kLine = "ping\n";
  if (::write(fd.get(), kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) {
    return std::nullopt;
  }
  char buffer[512];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) return std::nullopt;
  }
  return seconds_since(started);
}

/// The loop's stall target: a wait past it is counted.
constexpr double kStallLimitSeconds = 0.05;

struct Probed {
  int answers = 0;
  int failures = 0;
  double longest_seconds = 0;
  std::vector<double> waits;  ///< every answered probe's, to tell one long stall from many

  /// How many waits passed the loop's 50 ms budget.
  int over_budget() const {
    return static_cast<int>(
        std::ranges::count_if(waits, [](double w) { return w > kStallLimitSeconds; }));
  }
  /// The wait that 99 in 100 probes stayed within.
  double percentile_99() const {
    if (waits.empty()) return 0;
    std::vector<double> sorted = waits;
    std::ranges::sort(sorted);
    return sorted[sorted.size() * 99 / 100];
  }
};

/// Probes the loop every 10 ms until stop is set.
Probed probe_until(const std::string& path, const std::atomic<bool>& stop) {
  Probed probed;
  while (!stop.load()) {
    if (const auto took = probe_once(path)) {
      ++probed.answers;
      probed.longest_seconds = std::max(probed.longest_seconds, *took);
      probed.waits.push_back(*took);
    } else {
      ++probed.failures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return probed;
}

/// Probes the loop for the given time while ask (if any) runs beside it.
Probed probe_for(const std::string& path, std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  std::jthread timer([&] {
    std::this_thread::sleep_for(length);
    stop = true;
  });
  return probe_until(path, stop);
}

struct PeakRow {
  int ports = 0;
  double set_up_seconds = 0;
  ProcessSample started;
  double repair_seconds = 0;
  ProcessSample repaired;
  Asked status;
  ProcessSample asked;
};

std::optional<ProcessSample> settled_sample(const DaemonRun& run) {
  // Past the tick that follows each step.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return sample(run.pid());
}

std::optional<PeakRow> measure_peaks(const std::string& binary, int n, int status_seconds) {
  const auto run = DaemonRun::start(binary, n, false);
  if (!run) return std::nullopt;
  const auto path = control_socket_path(runtime_dir());
  if (!path) return std::nullopt;
  PeakRow row;
  row.ports = n;
  row.set_up_seconds = run->set_up_seconds();
  const auto started = settled_sample(*run);
  if (!started) return std::nullopt;
  row.started = *started;

  const auto flushed_at = Clock::now();
  if (auto flushed = nft_run("flush ruleset"); !flushed) {
    std::fprintf(stderr, "flush ruleset: %s\n", flushed.error().c_str());
    return std::nullopt;
  }
  if (!run->wait_for("Protection restored for", 1, std::chrono::seconds(300))) {
    return std::nullopt;
  }
  row.repair_seconds = seconds_since(flushed_at);
  const auto repaired = settled_sample(*run);
  if (!repaired) return std::nullopt;
  row.repaired = *repaired;

  row.status = ask_every(*path, std::chrono::seconds(1), std::chrono::seconds(status_seconds),
                         nullptr);
  const auto asked = settled_sample(*run);
  if (!asked) return std::nullopt;
  row.asked = *asked;
  if (!run->stop()) return std::nullopt;
  return row;
}

bool print_peaks(const std::string& binary, int status_seconds) {
  std::vector<PeakRow> rows;
  for (int n : {10, 1000, 3000}) {
    auto row = measure_peaks(binary, n, status_seconds);
    if (!row) return false;
    rows.push_back(*row);
  }
  std::printf(
      "the daemon binary's peak resident memory (VmHWM; VmRSS in brackets, 1.5 s after each "
      "step) through start-up, `flush ruleset` and its repair, and %d s of status requests "
      "once a second\n\n",
      status_seconds);
  std::printf(
      "| ports | start-up (wall) | after start-up | repair (wall) | after the repair | status "
      "answered (failed), longest | after the status requests |\n"
      "|---:|---:|---:|---:|---:|---:|---:|\n");
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  for (const PeakRow& r : rows) {
    std::printf(
        "| %d | %.2f s | %.1f MiB (%.1f) | %.2f s | %.1f MiB (%.1f) | %d (%d), %.3f s | %.1f MiB "
        "(%.1f) |\n",
        r.ports, r.set_up_seconds, mib(r.started.hwm_kib), mib(r.started.rss_kib),
        r.repair_seconds, mib(r.repaired.hwm_kib), mib(r.repaired.rss_kib), r.status.answered,
        r.status.failed, r.status.longest_seconds, mib(r.asked.hwm_kib), mib(r.asked.rss_kib));
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

bool print_stall(const std::string& binary, int ports, int seconds) {
  const auto run = DaemonRun::start(binary, ports, false);
  if (!run) return false;
  const auto path = control_socket_path(runtime_dir());
  if (!path) return false;
  // Past the first tick and whatever the start-up's own events still make
  // the loop do: the probe must find it idle first.
  const auto settling = Clock::now();
  for (std::optional<double> took; !(took = probe_once(*path)) || *took > 0.1;) {
    if (seconds_since(settling) > 300) {
      std::fprintf(stderr, "stall: the loop did not settle in 300 s\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Probed quiet = probe_for(*path, std::chrono::seconds(seconds));

  std::atomic<bool> stop{false};
  Asked asked;
  std::jthread asking([&] {
    asked = ask_every(*path, std::chrono::milliseconds(100), std::chrono::seconds(seconds), &stop);
  });
  std::jthread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
  });
  const Probed busy = probe_until(*path, stop);
  asking.join();
  const auto after = sample(run->pid());

  std::printf(
      "the loop's longest stall at %d ports: the longest wait of a probe every 10 ms for an "
      "answer the loop gives at once, %d s each\n\n",
      ports, seconds);
  std::printf(
      "| while | probes answered (failed) | longest probe wait | 99th percentile | over 50 ms "
      "| status answered (failed), mean, longest |\n|---|---:|---:|---:|---:|---:|\n");
  std::printf("| no status asked | %d (%d) | %.1f ms | %.1f ms | %d | – |\n", quiet.answers,
              quiet.failures, quiet.longest_seconds * 1e3, quiet.percentile_99() * 1e3,
              quiet.over_budget());
  const int requests = asked.answered + asked.failed;
  std::printf(
      "| status every 100 ms | %d (%d) | %.1f ms | %.1f ms | %d | %d (%d), %.1f ms, %.1f ms |\n",
      busy.answers, busy.failures, busy.longest_seconds * 1e3, busy.percentile_99() * 1e3,
      busy.over_budget(), asked.answered, asked.failed,
      requests > 0 ? asked.total_seconds / requests * 1e3 : 0.0, asked.longest_seconds * 1e3);
  if (after) {
    std::printf("\npeak resident memory after it: %.1f MiB\n",
                static_cast<double>(after->hwm_kib) / 1024);
  }
  std::printf("\n");
  std::fflush(stdout);
  return run->stop();
}

}  // namespace
}  // namespace brimvale::bench

int main(int argc, char** argv) {
  using namespace brimvale::bench;
  std::string daemon = BRIMVALE_DAEMON_BINARY;
  int status_seconds = 60;
  int stall_seconds = 30;
  bool parts_only = false;
  bool peaks = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--daemon=")) {
      daemon = argv[i] + 9;
    } else if (arg == "--stall-only") {
      peaks = false;
    } else if (arg == "--parts-only") {
      parts_only = true;
    } else if (arg.starts_with("--status-seconds=")) {
      status_seconds = std::atoi(argv[i] + 17);
    } else if (arg.starts_with("--stall-seconds=")) {
      stall_seconds = std::atoi(argv[i] + 16);
    } else {
      std::printf(
          "usage: %s [--status-seconds=N] [--stall-seconds=N] [--stall-only | --parts-only]\n"
          "          [--daemon=PATH]\n"
          "Runs inside a private network namespace of its own; needs root.\n",
          argv[0]);
      return arg == "--help" ? 0 : 2;
    }
  }
  if (!enter_private_namespace()) return 1;
  if (parts_only) return print_breakdown(3000) ? 0 : 1;
  if (peaks) {
    if (!print_peaks(daemon, status_seconds)) return 1;
    if (!print_breakdown(3000)) return 1;
  }
  if (!print_stall(daemon, 3000, stall_seconds)) return 1;
  return 0;
}
