// Handing a connected socket to the parent process, as ssh's ProxyUseFdpass
// expects: one SCM_RIGHTS message on a unix socket.
#pragma once

#include <expected>

#include "client/knock_error.h"

namespace brimvale::knock {

/// Checks that `channel` is a unix socket, the only kind that carries
/// descriptors. Other socket families accept SCM_RIGHTS and silently drop it,
/// which would leave the parent waiting for a descriptor that never comes.
[[nodiscard]] std::expected<void, KnockError> check_fd_channel(int channel);

/// Sends `fd` over the unix socket `channel` with a one-byte payload. The
/// sender's copy of fd stays open; the caller closes it.
[[nodiscard]] std::expected<void, KnockError> send_fd(int channel, int fd);

}  // namespace brimvale::knock
