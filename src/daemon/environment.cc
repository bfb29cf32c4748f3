#include "daemon/environment.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "protocol/clock.h"

namespace brimvale {

std::expected<sigset_t, Error> block_daemon_signals() {
  sigset_t block;
  sigemptyset(&block);
  for (int signal : {SIGTERM, SIGQUIT, SIGINT, SIGHUP}) sigaddset(&block, signal);
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &block, &previous) != 0) {
    return std::unexpected(Error::register_signal(SIGTERM, OsError::last()));
  }
  for (int signal : {SIGTERM, SIGQUIT, SIGINT, SIGHUP}) sigdelset(&previous, signal);
  return previous;
}

LoopEnvironment system_environment(const sigset_t& wait_mask) {
  return LoopEnvironment{
      .epoch_secs = [] { return brimvale::epoch_secs(); },
      .epoch_millis = [] { return brimvale::epoch_millis(); },
      .wait_ms =
          [wait_mask](std::uint32_t millis) {
            const struct timespec timeout {
              static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000
            };
            // A handled signal ends the wait early (EINTR): the loop looks
            // at the flags at once.
            return ppoll(nullptr, 0, &timeout, &wait_mask) != 0;
          },
  };
}

}  // namespace brimvale
