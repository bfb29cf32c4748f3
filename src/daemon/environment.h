// The main loop's real outside world: the real-time clock, a wait that wakes
// for signals and ruleset events, the nftables event stream, and systemd.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/loop.h"
#include "firewall/runner.h"
#include "sys/nft_events.h"
#include "sys/notify.h"

namespace brimvale {

/// Blocks the daemon's signals (exit and reload) outside the wait, so that
/// one arriving during a tick is taken by the next wait at once instead of
/// being noticed a second later. Returns the mask to wait with.
[[nodiscard]] std::expected<sigset_t, Error> block_daemon_signals();

/// The netlink port id of the socket that runs the context's commands: it
/// runs a listing of the tables (which binds the socket) and finds the one
/// netfilter socket of this process that was not bound before. Call it
/// before any other netfilter socket of the process is bound (the event
/// stream's among them). None when /proc cannot tell.
[[nodiscard]] std::optional<std::uint32_t> commit_port_id(nft::CommandRunner& commands);

/// The used values that transactions deleted from the ports' invalidated
/// sets, with the time they had left; those whose time was up are left out.
std::vector<DeletedUse> deleted_uses(const RulesetTransaction& transaction);

/// Reports to systemd through sd_notify; nothing without NOTIFY_SOCKET.
class SystemdServiceNotifier final : public ServiceNotifier {
 public:
  void ready(std::string_view status) override;
  void reloading() override;
  void stopping() override;
  void status(std::string_view status) override;
  /// Only when the unit asks for it (WatchdogSec=).
  void watchdog() override;

 private:
  SystemdNotifier notifier_;
};

/// The loop environment of the running daemon. Not movable: the loop
/// environment it hands out refers to it.
class SystemEnvironment {
 public:
  /// Opens the event stream of the daemon's table. wait_mask is the signal
  /// mask to wait with (see block_daemon_signals). commit_port is the
  /// netlink port id of the socket the daemon commits with, which must stay
  /// open for the daemon's life and be bound before this opens (see
  /// commit_port_id); none when it could not be told.
  [[nodiscard]] static std::expected<std::unique_ptr<SystemEnvironment>, Error> open(
      const sigset_t& wait_mask, std::optional<std::uint32_t> commit_port);

  SystemEnvironment(const SystemEnvironment&) = delete;
  SystemEnvironment& operator=(const SystemEnvironment&) = delete;

  /// The clock, the wait (for the next deadline, a signal or a ruleset
  /// event), the changes other processes made to the table, and systemd.
  LoopEnvironment loop();

  /// Adds a channel that the wait wakes for and the loop serves (not owned;
  /// it must outlive the loop).
  void add_side_channel(SideChannel* channel) { side_channels_.push_back(channel); }

  /// The real-time clock in whole seconds, as the loop reads it.
  std::uint64_t epoch_secs() { return static_cast<std::uint64_t>(clock_millis() / 1000); }

 private:
  SystemEnvironment(NftEventStream events, const sigset_t& wait_mask,
                    std::optional<std::uint32_t> commit_port);
  WaitEnd wait_ms(std::uint32_t millis);
  /// The real-time clock; a reading before the epoch is kept in
  /// clock_error_ for the next wait to end the loop with.
  unsigned __int128 clock_millis();
  RulesetNews news();

  NftEventStream events_;
  sigset_t wait_mask_;
  std::optional<std::uint32_t> commit_port_;
  SystemdServiceNotifier notifier_;
  std::vector<SideChannel*> side_channels_;
  unsigned __int128 last_millis_ = 0;
  std::optional<Error> clock_error_;
};

}  // namespace brimvale
