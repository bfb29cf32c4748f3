#include "daemon/environment.h"

#include <linux/netlink.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>

#include "base/logging.h"
#include "firewall/ruleset.h"
#include "protocol/clock.h"
#include "sys/netlink_sockets.h"

namespace brimvale {

std::expected<sigset_t, Error> block_daemon_signals() {
  sigset_t block;
  sigemptyset(&block);
  for (int signal : {SIGTERM, SIGQUIT, SIGINT, SIGHUP}) sigaddset(&block, signal);
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &block, &previous) != 0) {
    return std::unexpected(Error::register_signal(SIGTERM, Error::last_os()));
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

std::optional<std::uint32_t> commit_port_id(nft::CommandRunner& commands) {
  const std::vector<std::uint32_t> before = own_netlink_port_ids(NETLINK_NETFILTER);
  // libnftables binds its socket when it first sends; a listing of the
  // tables costs little, and whether it succeeds does not matter.
  (void)commands.run_command("list tables");
  std::optional<std::uint32_t> found;
  for (std::uint32_t port : own_netlink_port_ids(NETLINK_NETFILTER)) {
    if (port == 0 || std::find(before.begin(), before.end(), port) != before.end()) continue;
    // Two new ones: which is which cannot be told.
    if (found) return std::nullopt;
    found = port;
  }
  return found;
}

std::vector<DeletedUse> deleted_uses(const RulesetTransaction& transaction) {
  std::vector<DeletedUse> uses;
  for (const DeletedElements& deleted : transaction.deleted) {
    // The shared used set keys each value with its port; a used set of the
    // earlier layout is one port's, named after it.
    const bool shared = deleted.set == nft::kInvalidatedSet;
    const auto set_port = nft::port_of(deleted.set, nft::kEarlierInvalidatedSet);
    if (!shared && (!set_port || *set_port == 0)) continue;
    for (const SequenceElement& element : deleted.elements) {
      // Without a time left it had expired (or never would: not a used
      // value the daemon's rules added).
      if (!element.expires_ms || *element.expires_ms == 0) continue;
      const std::optional<std::uint16_t> port = shared ? element.port : set_port;
      if (!port || *port == 0 || (shared != element.port.has_value())) continue;
      uses.push_back(DeletedUse{.port = *port,
                                .value = element.value,
                                .remaining_ms = *element.expires_ms});
    }
  }
  return uses;
}

std::expected<std::unique_ptr<SystemEnvironment>, Error> SystemEnvironment::open(
    const sigset_t& wait_mask, std::optional<std::uint32_t> commit_port) {
  auto events = NftEventStream::open(nft::kTableName, nft::kInvalidatedSet);
  if (!events) return std::unexpected(std::move(events.error()));
  // The daemon's own commits are the largest the table sees (a start-up or
  // a repair at thousands of ports): left out in the kernel, they can
  // neither overflow the queue nor pass for lost news of someone else's.
  if (commit_port) {
    if (auto left_out = events->leave_out_commits_of(*commit_port); !left_out) {
      BV_DEBUG(log::kCoreTarget, "The daemon's own ruleset events are read and skipped: {}",
               left_out.error().display());
    }
  }
  return std::unique_ptr<SystemEnvironment>(
      new SystemEnvironment(std::move(*events), wait_mask, commit_port));
}

SystemEnvironment::SystemEnvironment(NftEventStream events, const sigset_t& wait_mask,
                                     std::optional<std::uint32_t> commit_port)
    : events_(std::move(events)), wait_mask_(wait_mask), commit_port_(commit_port) {}

unsigned __int128 SystemEnvironment::clock_millis() {
  auto now = read_epoch_millis();
  if (!now) {
    // Nothing can be scheduled from a clock before 1970. The loop goes on
    // with the last good reading until its wait, which ends it through the
    // clean-up.
    if (!clock_error_) clock_error_ = std::move(now.error());
    return last_millis_;
  }
  last_millis_ = *now;
  return *now;
}

WaitEnd SystemEnvironment::wait_ms(std::uint32_t millis) {
  if (clock_error_) {
    BV_ERROR(log::kCoreTarget, "{}", clock_error_->display());
    return WaitEnd::Failed;
  }
  const struct timespec timeout {
    static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000
  };
  std::vector<pollfd> fds;
  fds.reserve(1 + side_channels_.size());
  fds.push_back(pollfd{.fd = events_.fd(), .events = POLLIN, .revents = 0});
  for (const SideChannel* channel : side_channels_) {
    if (channel->fd() >= 0) fds.push_back(pollfd{.fd = channel->fd(), .events = POLLIN, .revents = 0});
  }
  // A handled signal ends the wait early (EINTR) and so does a ruleset
  // event or a side channel's input: the loop looks at them at once.
  const int ready = ppoll(fds.data(), fds.size(), &timeout, &wait_mask_);
  if (ready > 0 || (ready < 0 && errno == EINTR)) return WaitEnd::Woken;
  if (ready == 0) return WaitEnd::Elapsed;
  BV_ERROR(log::kCoreTarget, "Waiting for signals and ruleset events failed: {}",
           Error::last_os().display());
  return WaitEnd::Failed;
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
    if (!t.touches_table) continue;
    // The daemon's own transactions, when the kernel did not leave them
    // out already. The kernel names the committing socket by its netlink
    // port id, which no other process can hold while the daemon's socket is
    // open, and the daemon commits from one socket that it keeps open for
    // its whole life (an id of a socket it closed could be anyone's by
    // now); pids and command names can be borrowed, and a container's pids
    // are not the kernel's.
    if (commit_port_ && t.port_id == *commit_port_) continue;
    const std::vector<DeletedUse> uses = deleted_uses(t);
    news.deleted_used.insert(news.deleted_used.end(), uses.begin(), uses.end());
    if (!commit_port_) {
      // Without /proc nothing tells: the table is checked, and a repair
      // commits only when it differs.
      news.unverified = true;
      continue;
    }
    news.changes.push_back(ForeignChange{t.pid, t.process_name});
  }
  return news;
}

LoopEnvironment SystemEnvironment::loop() {
  return LoopEnvironment{
      .epoch_secs = [this] { return static_cast<std::uint64_t>(clock_millis() / 1000); },
      .epoch_millis = [this] { return clock_millis(); },
      .monotonic_millis =
          [] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                   static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
          },
      .wait_ms = [this](std::uint32_t millis) { return wait_ms(millis); },
      .ruleset_news = [this] { return news(); },
      .notifier = &notifier_,
      .side_channels = side_channels_,
  };
}

}  // namespace brimvale
