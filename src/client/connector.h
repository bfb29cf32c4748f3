// Opening the knocked connection: resolve the host, pick the knock value,
// prepare sockets whose SYN carries it (the only step that needs
// CAP_NET_ADMIN), give up every capability, then connect.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/knock_wait.h"
#include "protocol/knock_key.h"
#include "sys/sequence_socket.h"

namespace brimvale::knock {

/// One address of the host, in the resolver's order.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  std::string text;  // "127.0.0.1 port 22", "::1 port 22"
};

/// Resolves host (a name or a numeric IPv4 or IPv6 address) for TCP to port,
/// keeping the resolver's order and dropping repeated addresses. family is
/// AF_UNSPEC for both families, or AF_INET or AF_INET6 for one.
[[nodiscard]] std::expected<std::vector<Endpoint>, Error> resolve(const std::string& host,
                                                                       std::uint16_t port,
                                                                       int family = AF_UNSPEC);

/// The error text for a failed connect to `endpoint` (a Socket error); a
/// timeout and a refusal say that the knock may have been refused or the
/// clocks may differ, and a timeout that too many refused attempts may have
/// limited or banned the address.
std::string connect_failure_text(const Endpoint& endpoint, const Error& error,
                                 std::chrono::seconds timeout);

struct ConnectOptions {
  std::string host;
  std::uint16_t port = 0;
  int family = AF_UNSPEC;  // or AF_INET, AF_INET6 to use one family only
  std::chrono::seconds timeout{10};
  bool no_wait = false;  // fail instead of waiting out a period whose value is 0 or spent
  KnockClock clock = KnockClock::system();
  ValueUsed value_used;  // empty: spent values are not remembered
  bool verbose = false;  // say on the notes which value goes out for which period
};

/// The connected socket and the knock that opened it.
struct KnockedConnection {
  UniqueFd socket;
  PlannedKnock knock;
};

/// Does everything from resolving to the connected socket. Progress and the
/// failures of single addresses when others remain go to `notes`, one line
/// each. Every capability is dropped before the first connect, even when this
/// fails later.
[[nodiscard]] std::expected<KnockedConnection, Error> open_knocked_connection(
    const KnockKey& key, const ConnectOptions& options, std::ostream& notes);

}  // namespace brimvale::knock
