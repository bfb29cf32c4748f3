#include "daemon/signals.h"

#include <cerrno>
#include <cstring>

namespace brimvale {
namespace {

// Handlers receive no user data, so the flags they raise are published here
// before the first handler is installed.
std::atomic<SignalFlags*> g_flags{nullptr};
static_assert(std::atomic<SignalFlags*>::is_always_lock_free);

void on_exit_signal(int, siginfo_t*, void*) {
  if (SignalFlags* flags = g_flags.load()) flags->exit_requested.store(true);
}

void on_reload_signal(int, siginfo_t*, void*) {
  if (SignalFlags* flags = g_flags.load()) flags->reload_requested.store(true);
}

struct Registration {
  int signal;
  void (*handler)(int, siginfo_t*, void*);
};

constexpr Registration kRegistrations[] = {
    {SIGTERM, on_exit_signal},
    {SIGQUIT, on_exit_signal},
    {SIGINT, on_exit_signal},
    {SIGHUP, on_reload_signal},
};

}  // namespace

void ignore_sigpipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  // Cannot fail for SIGPIPE with a valid action.
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::expected<void, Error> register_signals(SignalFlags& flags, SigactionFn install) {
  g_flags.store(&flags);
  for (const Registration& reg : kRegistrations) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = reg.handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (install(reg.signal, &action, nullptr) != 0) {
      return std::unexpected(Error::register_signal(reg.signal, Error::last_os()));
    }
  }
  return {};
}

}  // namespace brimvale
