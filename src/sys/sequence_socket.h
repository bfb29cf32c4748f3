// TCP connections whose SYN carries a chosen initial sequence number.
//
// Linux lets a socket in repair mode set the sequence number of its send
// queue; leaving repair mode before connect() makes the kernel use it as
// the ISN. Preparing the socket needs CAP_NET_ADMIN; connecting does not.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimvale {

// Every failure is a Socket error: the step that failed (e.g.
// "setsockopt(TCP_REPAIR)", "connect") and its errno as the source,
// "{step}: {strerror} (os error {code})".

/// Creates a TCP socket of the family (AF_INET or AF_INET6) whose SYN will
/// carry seq. Needs CAP_NET_ADMIN (EPERM otherwise). seq 0 cannot be set
/// this way (the kernel would pick its own): refused with EINVAL.
[[nodiscard]] std::expected<UniqueFd, Error> prepare_sequence_socket(int family,
                                                                     std::uint32_t seq);

/// Connects a prepared socket, waiting at most timeout (then ETIMEDOUT).
/// The socket is left in blocking mode on success.
[[nodiscard]] std::expected<void, Error> connect_socket(const UniqueFd& fd,
                                                        const sockaddr* addr,
                                                        socklen_t addr_len,
                                                        std::chrono::milliseconds timeout);

}  // namespace brimvale
