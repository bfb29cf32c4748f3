// Socket addresses on loopback, for tests that talk to themselves inside a
// private network namespace.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace brimvale::testing {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&addr); }
};

/// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at port.
Endpoint loopback(int family, std::uint16_t port);

/// A numeric IPv4 or IPv6 address at port; nullopt when it is neither.
std::optional<Endpoint> endpoint(const std::string& address, std::uint16_t port);

/// Reads from fd until done(what came so far) holds, EOF, an error or the
/// timeout; returns what came.
std::string receive_until(int fd, const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout);

/// How many SYNs the kernel has sent again in the calling thread's network
/// namespace (TcpExt TCPSynRetrans of its netstat): an attempt that waits
/// for no answer on a loaded machine may outlast the first retransmission,
/// and each SYN that reaches a rule counts there. What failed, when the
/// count cannot be read.
[[nodiscard]] std::expected<std::uint64_t, std::string> syn_retransmissions();

/// Sends count bare SYNs with random sequence numbers from source to
/// destination (numeric addresses of one family, both local to this
/// namespace) at port, through a raw socket: a guesser's flood, without the
/// sockets a real connect would leave behind. Returns how many were sent, or
/// what failed.
[[nodiscard]] std::expected<std::size_t, std::string> send_random_syns(const std::string& source,
                                                                       const std::string& destination,
                                                                       std::uint16_t port,
                                                                       std::size_t count);

/// The same SYNs as send_random_syns, sent by a thread of its own while the
/// test goes on: forged SYNs in the name of source (any address local to the
/// namespace, a victim's as well as the sender's own). Their source ports
/// lie below the kernel's ephemeral range, so that none shares its four
/// numbers with a connection the test makes meanwhile.
class SynFlood {
 public:
  /// Opens the raw socket in the calling thread's network namespace (refused
  /// in the machine's own) and starts sending: count SYNs (0: until stop()),
  /// rate per second (0: as fast as the socket takes them).
  [[nodiscard]] static std::expected<std::unique_ptr<SynFlood>, std::string> start(
      const std::string& source, const std::string& destination, std::uint16_t port,
      std::size_t count = 0, std::size_t rate = 0);
  /// Stops the sending thread and joins it.
  ~SynFlood();
  SynFlood(const SynFlood&) = delete;
  SynFlood& operator=(const SynFlood&) = delete;

  /// How many were sent so far.
  std::size_t sent() const { return sent_.load(); }
  /// Waits until at least n were sent; false when the flood ended or failed
  /// before, or on timeout.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout) const;
  /// Stops sending and joins the thread: how many were sent, or what failed.
  [[nodiscard]] std::expected<std::size_t, std::string> stop();

 private:
  SynFlood() = default;
  void run(std::size_t count, std::size_t rate);

  UniqueFd fd_;
  Endpoint from_;
  Endpoint to_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::string error_;  // written by the thread before ended_
  std::thread thread_;
};

/// Connects to the loopback address of family at port with seq as the SYN's
/// sequence number (a knock), waiting at most timeout; the connected socket
/// or what went wrong.
[[nodiscard]] std::expected<UniqueFd, std::string> connect_with_sequence(
    int family, std::uint16_t port, std::uint32_t seq, std::chrono::milliseconds timeout);

/// count connections to the unix stream socket at path, each made by a
/// child process running as uid and gid (no supplementary groups), which
/// sends `request` on each (nothing when empty) and hands them over: the
/// kernel tells their peer as that user. Run by root; the path's
/// directories must let that user through.
[[nodiscard]] std::expected<std::vector<UniqueFd>, std::string> connect_unix_as(
    const std::string& path, uid_t uid, gid_t gid, std::size_t count,
    std::string_view request = {});

}  // namespace brimvale::testing
