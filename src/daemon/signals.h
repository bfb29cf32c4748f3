// The signal handlers: exit and reload requests become two atomic flags that
// the main loop polls after every sleep.
#pragma once

#include <signal.h>

#include <atomic>
#include <expected>

#include "base/error.h"

namespace brimvale {

/// The flags raised by the signal handlers. Must live until the process
/// ends: installed handlers keep writing to them.
struct SignalFlags {
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> reload_requested{false};
};
static_assert(std::atomic<bool>::is_always_lock_free);

/// The signature of sigaction(2); tests substitute a failing one.
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

/// Makes writes to a closed pipe fail with EPIPE instead of killing the
/// process. Called first thing in the process.
void ignore_sigpipe();

/// Installs the handlers in this order: SIGTERM, SIGQUIT and SIGINT raise
/// exit_requested, SIGHUP raises reload_requested. Each uses SA_SIGINFO |
/// SA_RESTART with an empty mask. Stops at the first failure, which is a
/// RegisterSignal error carrying that signal's number; handlers installed
/// before it stay.
[[nodiscard]] std::expected<void, Error> register_signals(SignalFlags& flags,
                                                          SigactionFn install = ::sigaction);

}  // namespace brimvale
