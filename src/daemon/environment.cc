#include "daemon/environment.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/logging.h"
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

// The service manager's answer changes nothing for the daemon: a report
// that could not be sent is worth a Debug line at most.
void SystemdServiceNotifier::ready(std::string_view status) { (void)notifier_.ready(status); }
void SystemdServiceNotifier::reloading() { (void)notifier_.reloading(); }
void SystemdServiceNotifier::stopping() { (void)notifier_.stopping(); }
void SystemdServiceNotifier::status(std::string_view status) { (void)notifier_.status(status); }
void SystemdServiceNotifier::watchdog() {
  if (notifier_.watchdog_enabled()) (void)notifier_.watchdog();
}

std::expected<std::unique_ptr<SystemEnvironment>, Error> SystemEnvironment::open(
    const sigset_t& wait_mask) {
  auto events = NftEventStream::open("brimvale");
  if (!events) return std::unexpected(std::move(events.error()));
  return std::unique_ptr<SystemEnvironment>(new SystemEnvironment(std::move(*events), wait_mask));
}

SystemEnvironment::SystemEnvironment(NftEventStream events, const sigset_t& wait_mask)
    : events_(std::move(events)), wait_mask_(wait_mask), self_(getpid()) {
  char name[16] = {};
  if (prctl(PR_GET_NAME, name) == 0) self_name_ = name;
}

bool SystemEnvironment::wait_ms(std::uint32_t millis) {
  const struct timespec timeout {
    static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000
  };
  pollfd fd{.fd = events_.fd(), .events = POLLIN, .revents = 0};
  // A handled signal ends the wait early (EINTR) and so does a ruleset
  // event: the loop looks at the flags and the news at once.
  return ppoll(&fd, 1, &timeout, &wait_mask_) != 0;
}

RulesetNews SystemEnvironment::news() {
  RulesetNews news;
  auto events = events_.read_pending();
  if (!events) {
    BV_DEBUG(log::kCoreTarget, "Reading ruleset events failed: {}", events.error().display());
    news.lost = true;
    return news;
  }
  news.lost = events->overflowed;
  for (const RulesetTransaction& t : events->transactions) {
    // The daemon's own transactions come back too. The kernel names the
    // committer by its pid in the initial pid namespace, which is not ours
    // in a container; its command name still is, and the instance lock
    // makes this daemon the only one in the network namespace.
    if (!t.touches_table || t.pid == static_cast<std::uint32_t>(self_) ||
        (!self_name_.empty() && t.process_name == self_name_)) {
      continue;
    }
    news.changes.push_back(ForeignChange{t.pid, t.process_name});
  }
  return news;
}

LoopEnvironment SystemEnvironment::loop() {
  return LoopEnvironment{
      .epoch_secs = [] { return brimvale::epoch_secs(); },
      .epoch_millis = [] { return brimvale::epoch_millis(); },
      .wait_ms = [this](std::uint32_t millis) { return wait_ms(millis); },
      .ruleset_news = [this] { return news(); },
      .notifier = &notifier_,
  };
}

}  // namespace brimvale
