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
#include "sys/nft_events.h"
#include "sys/notify.h"

namespace brimvale {

/// Blocks the daemon's signals (exit and reload) outside the wait, so that
/// one arriving during a tick is taken by the next wait at once instead of
/// being noticed a second later. Returns the mask to wait with.
[[nodiscard]] std::expected<sigset_t, Error> block_daemon_signals();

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
  /// mask to wait with (see block_daemon_signals).
  [[nodiscard]] static std::expected<std::unique_ptr<SystemEnvironment>, Error> open(
      const sigset_t& wait_mask);

  SystemEnvironment(const SystemEnvironment&) = delete;
  SystemEnvironment& operator=(const SystemEnvironment&) = delete;

  /// The clock, the wait (for the next deadline, a signal or a ruleset
  /// event), the changes other processes made to the table, and systemd.
  LoopEnvironment loop();

  /// Notes the port ids of this process's netfilter sockets now, so that
  /// the events of a socket about to close are still known as ours.
  void remember_own_ports();

  /// Adds a channel that the wait wakes for and the loop serves (not owned;
  /// it must outlive the loop).
  void add_side_channel(SideChannel* channel) { side_channels_.push_back(channel); }

  /// The real-time clock in whole seconds, as the loop reads it.
  std::uint64_t epoch_secs() { return static_cast<std::uint64_t>(clock_millis() / 1000); }

 private:
  SystemEnvironment(NftEventStream events, const sigset_t& wait_mask);
  WaitEnd wait_ms(std::uint32_t millis);
  /// The real-time clock; a reading before the epoch is kept in
  /// clock_error_ for the next wait to end the loop with.
  unsigned __int128 clock_millis();
  RulesetNews news();
  /// Whether port_id is one of this process's netfilter sockets; looks
  /// again at most once per batch (rescanned).
  bool ours(std::uint32_t port_id, bool& rescanned);

  NftEventStream events_;
  sigset_t wait_mask_;
  std::vector<std::uint32_t> own_port_ids_;
  SystemdServiceNotifier notifier_;
  std::vector<SideChannel*> side_channels_;
  unsigned __int128 last_millis_ = 0;
  std::optional<Error> clock_error_;
};

}  // namespace brimvale
