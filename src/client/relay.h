// Relaying standard input and output over a connected socket, the way ssh's
// ProxyCommand needs it: both directions at once, each ending on its own.
#pragma once

#include <expected>

#include "base/error.h"

namespace brimvale::knock {

/// Copies in_fd to sock and sock to out_fd until both directions have ended.
///
/// End of input on in_fd becomes shutdown(sock, SHUT_WR), so the peer sees
/// end of file while its replies still flow back. End of file on sock ends
/// out_fd: shut down for writing when it is a socket, closed otherwise (the
/// only way to tell a pipe's reader that nothing more comes). A reader of
/// out_fd that has gone away (EPIPE) ends that direction quietly.
///
/// sock is switched to non-blocking mode; in_fd and out_fd are left in their
/// modes, since they may be shared with other processes. `peer` names the
/// other end in error texts. SIGPIPE must be ignored by the caller.
[[nodiscard]] std::expected<void, Error> relay(int in_fd, int out_fd, int sock,
                                                    const char* peer);

}  // namespace brimvale::knock
