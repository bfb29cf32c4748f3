// Handing a connected socket to the parent process, as ssh's ProxyUseFdpass
// expects: one SCM_RIGHTS message on a unix socket.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimvale::knock {

/// Checks that `channel` is a unix socket, the only kind that carries
/// descriptors. Other socket families accept SCM_RIGHTS and silently drop it,
/// which would leave the parent waiting for a descriptor that never comes.
[[nodiscard]] std::expected<void, Error> check_fd_channel(int channel);

/// For the relay (no --fdpass): refuses the one set-up that only ssh's
/// ProxyUseFdpass makes, standard input and output being the same unix socket
/// while the parent is ssh. Relaying there would feed ssh the server's bytes
/// where it waits for a descriptor, and ssh fails with obscure errors.
/// Another parent (socat, say) may well want a relay over such a socket.
[[nodiscard]] std::expected<void, Error> check_relay_channels(
    int in_fd, int out_fd, std::string_view parent_command);

/// The command name of the parent process (/proc/PPID/comm), or "" when it
/// cannot be read.
std::string parent_command();

/// Sends `fd` over the unix socket `channel` with a one-byte payload. The
/// sender's copy of fd stays open; the caller closes it.
[[nodiscard]] std::expected<void, Error> send_fd(int channel, int fd);

}  // namespace brimvale::knock
