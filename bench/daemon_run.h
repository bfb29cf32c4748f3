// The daemon binary run by a benchmark in the driver's private network
// namespace, and what /proc tells of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brimvale::bench {

struct ProcessSample {
  double cpu_seconds = 0;     // utime + stime, in clock ticks
  double on_cpu_seconds = 0;  // schedstat, in nanoseconds
  long rss_kib = 0;
  long hwm_kib = 0;
  long voluntary_switches = 0;
};

/// What /proc holds of pid now; nullopt when it cannot be read.
std::optional<ProcessSample> sample(pid_t pid);

/// How often needle occurs in text.
std::size_t count(const std::string& text, std::string_view needle);

/// The configuration file of n ports from kFirstPort + 1 on, the first with
/// its tolerance when one is given.
std::string config_file(int n, std::optional<int> first_tolerance = std::nullopt);

/// The daemon binary running in the driver's private namespace on a
/// configuration in a temporary directory, its log in a file there.
class DaemonRun {
 public:
  /// Starts it on an empty ruleset and waits until it logged the end of its
  /// set-up; nullptr (with the reason on stderr) when it did not behave.
  static std::unique_ptr<DaemonRun> start(const std::string& binary, int ports, bool debug);

  ~DaemonRun();
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  pid_t pid() const { return child_->pid(); }
  double set_up_seconds() const { return set_up_seconds_; }
  std::string log() const;
  const std::filesystem::path& config() const { return config_; }

  /// Polls the log every 20 ms until it holds line `times` times; false
  /// (with the log on stderr) when the daemon exits or the time runs out.
  bool wait_for(std::string_view line, std::size_t times, std::chrono::seconds limit);

  /// Ends the daemon with SIGTERM and waits for it; false when it had to be
  /// killed.
  bool stop();

 private:
  DaemonRun() = default;

  testing::TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  std::unique_ptr<testing::Child> child_;
  double set_up_seconds_ = 0;
};

}  // namespace brimvale::bench
