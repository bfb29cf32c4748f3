// What the main loop sees of the world: the clocks, the one wait, the
// ruleset's news, the service manager and the side channels. Tests put
// fakes in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// A transaction of another process that touched the daemon's table.
struct ForeignChange {
  std::uint32_t pid = 0;
  std::string process_name;
};

/// A used value that another process deleted from a port's invalidated set
/// (a flush, a delete element), with the time the kernel still had to hold
/// it: the next repair puts it back.
struct DeletedUse {
  std::uint16_t port = 0;
  std::uint32_t value = 0;
  std::uint64_t remaining_ms = 0;
  friend bool operator==(const DeletedUse&, const DeletedUse&) = default;
};

/// What happened to the daemon's table since the last look.
struct RulesetNews {
  std::vector<ForeignChange> changes;
  /// The used values those changes (and those of unverified ones) deleted
  /// before their time.
  std::vector<DeletedUse> deleted_used;
  /// Events were lost (the queue overflowed): the table may have changed.
  bool lost = false;
  /// A transaction touched the table whose committer could not be told
  /// apart from the daemon itself: the table is checked, quietly.
  bool unverified = false;
};

/// How a wait ended.
enum class WaitEnd {
  Elapsed,  ///< the whole time passed
  Woken,    ///< a signal or a ruleset event ended it early
  Failed,   ///< the wait itself failed (already logged): the loop must end
};

/// What the daemon tells the service manager (systemd's readiness
/// protocol). Every report is best effort.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  virtual void ready(std::string_view status) = 0;
  virtual void reloading() = 0;
  virtual void stopping() = 0;
  virtual void status(std::string_view status) = 0;
  virtual void watchdog() = 0;
};

/// A notifier for a daemon without a service manager.
ServiceNotifier& no_service_manager();

/// Work beside the ticks, such as the kernel's knock records or requests on
/// the control socket. Its fd (-1: none) wakes the loop's wait. serve runs
/// after each tick and after each wait that leaves nothing more urgent due
/// (an exit, a reload, a repair, the tick), whether the fd is readable or
/// not; it must not block, and takes a bounded share of what waits.
class SideChannel {
 public:
  virtual ~SideChannel() = default;
  virtual int fd() const = 0;
  virtual void serve(nft::Firewall& firewall, DaemonState& state) = 0;
  /// Whether serve left work that is ready now (beyond its share): the
  /// loop then only looks at its signals and events before serving again.
  virtual bool has_work() const { return false; }
  /// Whether what the channel brings feeds the protection itself (the
  /// kernel's records of used values, which a repair puts back): such a
  /// channel is served after every wait, before a repair looks, instead of
  /// waiting until nothing else is due.
  virtual bool feeds_protection() const { return false; }
};

/// The age of a file by the real-time clock (see LoopEnvironment).
std::optional<std::uint64_t> real_file_age_ms(const std::string& path);

/// The loop's outside world: the clocks, the wait between ticks, the
/// ruleset's event stream and the service manager. Tests put fakes in.
struct LoopEnvironment {
  std::function<std::uint64_t()> epoch_secs;
  std::function<unsigned __int128()> epoch_millis;
  /// A clock that no one sets: the repairs' deadlines and back-off run on it,
  /// so that a step of the real-time clock neither delays nor hurries them.
  std::function<std::uint64_t()> monotonic_millis;
  /// Waits up to millis (0: only lets in what is pending), letting the
  /// daemon's signals in.
  std::function<WaitEnd(std::uint32_t millis)> wait_ms;
  /// Changes to the daemon's table by other processes since the last call.
  std::function<RulesetNews()> ruleset_news = [] { return RulesetNews{}; };
  ServiceNotifier* notifier = &no_service_manager();
  /// How long ago the file at path last changed (its modification or
  /// status change time), in milliseconds; nullopt when it cannot be told.
  std::function<std::optional<std::uint64_t>(const std::string& path)> file_age_ms =
      real_file_age_ms;
  /// Served after every wait, in this order; the real wait also wakes for
  /// their fds. Not owned.
  std::vector<SideChannel*> side_channels{};
};

}  // namespace brimvale
