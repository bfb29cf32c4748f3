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
#include <vector>

#include "protocol/knock_key.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/nft.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sys/sequence_socket.h"

namespace brimvale::e2e {

using namespace std::chrono_literals;
using testing::Millis;

// The namespace guard, the ruleset reader, the echo servers and the
// temporary directory come from the test support.
using testing::brimvale_table_exists;
using testing::enter_fresh_netns;
using testing::nft;
using testing::require_private_netns;
using testing::TempDir;
using testing::TestServer;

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

/// try_connect from a chosen local address (numeric; its family decides),
/// always with seq as the SYN's sequence number.
Attempt try_connect_from(const std::string& source, std::uint16_t port, std::uint32_t seq,
                         Millis timeout);

/// Connects from the calling thread's network namespace to a numeric
/// address (its family decides) at port: with seq, the SYN carries it;
/// without, the kernel picks the ISN.
Attempt try_connect_to(const std::string& address, std::uint16_t port,
                       std::optional<std::uint32_t> seq, Millis timeout);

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
  bool by_change = false;     // put in by a start-up, reload or repair, not by a tick
};

class Daemon {
 public:
  /// What the daemon's standard output is.
  enum class Output {
    Pipe,
    /// The same pipe, named by JOURNAL_STREAM as systemd names the journal's
    /// stream: the daemon then writes "<N>" in front of its lines (which
    /// the records leave out) and sends some records as journal entries.
    JournalStream,
  };

  /// Starts the daemon binary with args (argv[0] excluded). Refused outside a
  /// private network namespace.
  [[nodiscard]] static std::expected<std::unique_ptr<Daemon>, std::string> start(
      const std::vector<std::string>& args, Output output = Output::Pipe);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return child_->pid(); }

  /// Waits for the next record (after the previous match) that satisfies
  /// pred, reading output as it comes. Returns its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const Record&)>& pred,
                                      Millis timeout) {
    return wait_from(cursor_, pred, timeout);
  }
  /// The same for a record with exactly this level and message.
  std::optional<std::size_t> wait_for_message(std::string_view level, std::string_view message,
                                              Millis timeout = 30s);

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
  /// Turns the complete lines that arrived since the last call into records.
  void take_lines();
  void take_stdout_line(std::string line);
  std::optional<std::size_t> wait_from(std::size_t& cursor,
                                       const std::function<bool(const Record&)>& pred,
                                       Millis timeout);

  std::unique_ptr<testing::Child> child_;
  std::size_t out_taken_ = 0;
  std::size_t err_taken_ = 0;
  std::vector<Record> records_;
  std::vector<std::string> stderr_lines_;
  std::size_t cursor_ = 0;
  std::map<std::uint16_t, std::size_t> publication_cursors_;
};

// ---------------------------------------------------------------------------
// Knock values

KnockKey make_key(std::string_view psk, std::uint16_t port, std::uint64_t period);

/// The wall-clock second, as the daemon reads it.
std::uint64_t now_secs();

/// The period number k (value of t in [k * period, (k + 1) * period)) near
/// now for which key gives seq, if any.
std::optional<std::uint64_t> period_of(const KnockKey& key, std::uint32_t seq);

/// The knock value of psk for port at time t.
std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t);

/// A knock value of psk for port that is valid now for certain, with a
/// tolerance of at least 2 s: the current period's when the port's valid
/// set holds it, else the previous period's when the set still holds that
/// (a daemon that comes late to a boundary on a busy machine). Read from the
/// calling thread's network namespace.
std::uint32_t settled_knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period);

/// A sequence number that is none of the given values (and not 0).
std::uint32_t other_seq(const std::vector<std::uint32_t>& avoid);

}  // namespace brimvale::e2e
