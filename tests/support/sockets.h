// Socket addresses on loopback, for tests that talk to themselves inside a
// private network namespace.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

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

/// Sends count bare SYNs with random sequence numbers from source to
/// destination (numeric addresses of one family, both local to this
/// namespace) at port, through a raw socket: a guesser's flood, without the
/// sockets a real connect would leave behind. Returns how many were sent, or
/// what failed.
[[nodiscard]] std::expected<std::size_t, std::string> send_random_syns(const std::string& source,
                                                                       const std::string& destination,
                                                                       std::uint16_t port,
                                                                       std::size_t count);

/// Connects to the loopback address of family at port with seq as the SYN's
/// sequence number (a knock), waiting at most timeout; the connected socket
/// or what went wrong.
[[nodiscard]] std::expected<UniqueFd, std::string> connect_with_sequence(
    int family, std::uint16_t port, std::uint32_t seq, std::chrono::milliseconds timeout);

}  // namespace brimvale::testing
