// Test harness for driving the real brimvale-nftables binary.
//
//   test process (root, in a network namespace it unshared itself)
//   ├── echo server thread: 127.0.0.1:{port} and [::1]:{port}
//   ├── brimvale-nftables --debug -c {dir}/config.yaml   (child; stdout and
//   │     stderr read through pipes, killed on tear-down or parent death)
//   └── clients: SYNs with chosen sequence numbers over loopback
//
// Nothing here may touch the machine's own network namespace: every
// operation that reaches the network or nftables first checks that the
// calling thread is no longer in the namespace the process started in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/knock_key.h"
#include "sys/sequence_socket.h"

namespace brimvale::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Network namespace

/// The inode of the calling thread's network namespace.
ino_t current_netns_inode();

/// Success only when the calling thread is in a network namespace other than
/// the one the process started in.
[[nodiscard]] std::expected<void, std::string> require_private_netns();

/// Moves the calling thread into a new network namespace, checks that it is
/// fresh (another inode than before, an empty ruleset) and brings lo up.
[[nodiscard]] std::expected<void, std::string> enter_fresh_netns();

// ---------------------------------------------------------------------------
// nftables, through libnftables in the test process

/// Runs nft command text; the output, or the library's error text.
[[nodiscard]] std::expected<std::string, std::string> nft(const std::string& command);

/// Whether `table inet brimvale` exists.
[[nodiscard]] std::expected<bool, std::string> brimvale_table_exists();

// ---------------------------------------------------------------------------
// Echo server

/// Echoes whatever arrives, on 127.0.0.1 and ::1 at one port, from a thread
/// of its own. Stopped and joined by the destructor.
class EchoServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<EchoServer>, std::string> start(
      std::uint16_t port);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  EchoServer() = default;
  void run();

  std::vector<UniqueFd> listeners_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Clients

enum class Outcome { kConnected, kRefused, kTimedOut, kError };

std::string_view outcome_name(Outcome outcome);

struct Attempt {
  Outcome outcome = Outcome::kError;
  UniqueFd fd;         // open when connected
  std::string detail;  // the failed step, for messages
};

/// Connects to the loopback address of family (AF_INET or AF_INET6) at port.
/// With seq, the SYN carries it; without, the kernel picks the ISN as for
/// any ordinary client.
Attempt try_connect(int family, std::uint16_t port, std::optional<std::uint32_t> seq,
                    Millis timeout);

/// Sends text and reads until as many bytes came back, EOF or the timeout.
/// Returns what was read (empty on timeout or error).
std::string exchange(const UniqueFd& fd, std::string_view text, Millis timeout);

/// How long a client waits before it calls a SYN unanswered. A SYN that is
/// let through is answered at once on loopback.
inline constexpr Millis kUnansweredAfter = 800ms;
/// A rejected SYN over IPv6 on loopback is reported only when the kernel
/// retransmits it, about a second later; over IPv4 at once.
inline constexpr Millis kRefusalTimeout = 3000ms;
/// Generous: an accepted connection or an echo on a loaded machine.
inline constexpr Millis kAnswerTimeout = 5000ms;

/// The outcome of an attempt that the firewall refuses: silence for drop,
/// an error (ICMP port unreachable) for reject.
inline Outcome refused_outcome(bool reject) {
  return reject ? Outcome::kRefused : Outcome::kTimedOut;
}

// ---------------------------------------------------------------------------
// The daemon process

/// One log record of the daemon: "{timestamp} {LEVEL} {target} - {message}".
/// Lines that do not start a record continue the message of the previous one.
struct Record {
  std::string level;
  std::string target;
  std::string message;
  std::chrono::steady_clock::time_point received;
};

/// A published knock value, from the line "Allowing sequence {seq} for port
/// {port}" and the add element command that follows it.
struct Publication {
  std::uint32_t seq = 0;
  std::uint16_t port = 0;
  std::uint64_t timeout = 0;  // 0 until the add element command was seen
  bool added = false;         // the command's success was logged
  std::size_t record = 0;     // index of the Allowing record
};

class Daemon {
 public:
  /// Starts the daemon binary with args (argv[0] excluded). Refused outside a
  /// private network namespace.
  [[nodiscard]] static std::expected<std::unique_ptr<Daemon>, std::string> start(
      const std::vector<std::string>& args);

  /// Kills the daemon if it still runs and reaps it.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

  /// Waits for the next record (after the previous match) that satisfies
  /// pred, reading output as it comes. Returns its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const Record&)>& pred,
                                      Millis timeout) {
    return wait_from(cursor_, pred, timeout);
  }
  /// The same for a record with exactly this level and message.
  std::optional<std::size_t> wait_for_message(std::string_view level, std::string_view message,
                                              Millis timeout = 10s);

  /// The next publication for port, with the timeout of its add element
  /// command. Each port has a cursor of its own, apart from wait_for's, since
  /// the order in which one tick serves the ports means nothing.
  std::optional<Publication> wait_for_publication(std::uint16_t port, Millis timeout);

  /// Every publication among the records read so far, in order.
  std::vector<Publication> publications() const;

  void signal(int sig) const;

  /// Waits for the process to end and reads the rest of its output. Returns
  /// the exit status, or 128 + signal when it was killed.
  std::optional<int> wait_exit(Millis timeout);

  const std::vector<Record>& records() const { return records_; }
  const std::vector<std::string>& stderr_lines() const { return stderr_lines_; }

  /// All output so far, for failure messages.
  std::string transcript() const;

 private:
  Daemon() = default;
  /// Reads what is available, waiting at most timeout for something.
  void pump(Millis timeout);
  void take_stdout_line(std::string line);
  std::optional<std::size_t> wait_from(std::size_t& cursor,
                                       const std::function<bool(const Record&)>& pred,
                                       Millis timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd out_;
  UniqueFd err_;
  std::string out_partial_;
  std::string err_partial_;
  std::vector<Record> records_;
  std::vector<std::string> stderr_lines_;
  std::size_t cursor_ = 0;
  std::map<std::uint16_t, std::size_t> publication_cursors_;
};

// ---------------------------------------------------------------------------
// Other programs

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs path with args to completion, collecting its output; killed when it
/// outlives timeout. Refused outside a private network namespace.
[[nodiscard]] std::expected<ProgramResult, std::string> run_program(
    const std::string& path, const std::vector<std::string>& args, Millis timeout);

// ---------------------------------------------------------------------------
// Files and knock values

/// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes a file (mode 0600) and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

KnockKey make_key(std::string_view psk, std::uint16_t port, std::uint64_t period);

/// The wall-clock second, as the daemon reads it.
std::uint64_t now_secs();

/// The period number k (value of t in [k * period, (k + 1) * period)) near
/// now for which key gives seq, if any.
std::optional<std::uint64_t> period_of(const KnockKey& key, std::uint32_t seq);

/// A sequence number that is none of the given values (and not 0).
std::uint32_t other_seq(const std::vector<std::uint32_t>& avoid);

}  // namespace brimvale::e2e
