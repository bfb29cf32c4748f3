#include "daemon/loop.h"

#include <algorithm>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/count.h"
#include "base/logging.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "daemon/reload.h"
#include "daemon/tick.h"
#include "daemon/used_values.h"
#include "protocol/clock.h"

namespace brimvale {

using log::kCoreTarget;

std::uint32_t millis_to_next_second(unsigned __int128 epoch_millis) {
  return 1000 - static_cast<std::uint32_t>(epoch_millis % 1000);
}

std::uint32_t repair_backoff_secs(unsigned failures) {
  if (failures == 0) return 0;
  if (failures > 5) return 30;
  return 1u << (failures - 1);
}

std::string protecting_status(std::size_t ports) {
  return fmt::format("Protecting {} port{}", ports, ports == 1 ? "" : "s");
}

namespace {

/// A repair that is due, or waiting out its back-off, on the monotonic
/// clock.
struct Repair {
  bool pending = false;
  unsigned failures = 0;
  std::uint64_t due_ms = 0;
  std::string last_error;
};

void request_repair(Repair& repair, std::uint64_t now_ms) {
  repair.pending = true;
  // A new change is worth an attempt at once, even during a back-off.
  repair.due_ms = now_ms;
}

void run_repair(nft::Firewall& firewall, DaemonState& state, Repair& repair,
                const LoopEnvironment& env) {
  env.notifier->status("Restoring protection");
  // The daemon's own copies put back the used values a set lost.
  const std::uint64_t now = env.epoch_secs();
  auto applied = apply_config(firewall, state, state.resolved, now, Commit::IfDifferent);
  if (applied) {
    if (*applied) {
      // A repair may have made any port's rules anew.
      note_counters_restart(state, nullptr, env.epoch_secs());
      BV_INFO(kCoreTarget, "Protection restored for {}",
              count_of(state.config.ports.size(), "port", "ports"));
    } else {
      // A change that left the protection whole (a rule of someone else's
      // added beside ours, say), or the daemon's own seen again.
      BV_DEBUG(kCoreTarget, "The protection is whole, nothing to restore");
    }
    env.notifier->status(protecting_status(state.config.ports.size()));
    repair = Repair{};
    return;
  }
  const std::string message = applied.error().display();
  // A repair that keeps failing the same way is said once, not every try.
  if (message != repair.last_error) {
    BV_ERROR(kCoreTarget, "Failed to restore protection: {}", message);
    repair.last_error = message;
  }
  ++repair.failures;
  repair.due_ms = env.monotonic_millis() + 1000 * std::uint64_t{repair_backoff_secs(repair.failures)};
}

void take_news(const RulesetNews& news, Repair& repair, const LoopEnvironment& env,
               DaemonState& state) {
  if (!news.deleted_used.empty()) {
    // The kernel said what it held and for how long: the repair puts it
    // back, whether or not a knock record told of it.
    const unsigned __int128 now_ms = env.epoch_millis();
    for (const DeletedUse& use : news.deleted_used) {
      const auto expires_at =
          static_cast<std::uint64_t>((now_ms + use.remaining_ms + 999) / 1000);
      remember_used(state, use.port, use.value, expires_at);
    }
    BV_DEBUG(kCoreTarget, "Used values deleted by another process, to put back: {}",
             news.deleted_used.size());
  }
  for (const ForeignChange& change : news.changes) {
    BV_WARN(kCoreTarget, "Ruleset changed by another process ({}, pid {}), restoring protection",
            change.process_name, change.pid);
  }
  if (news.lost) BV_WARN(kCoreTarget, "Ruleset events lost, restoring protection");
  if (!news.changes.empty() || news.lost || news.unverified) {
    request_repair(repair, env.monotonic_millis());
  }
}

/// What the wait of a round is for.
struct Wait {
  std::uint32_t millis = 0;
  /// Whether it ends at the next tick (rather than at a repair or a reload's
  /// next step).
  bool until_tick = false;
};

/// The wait outside a reload: until the next tick, or until a pending repair
/// is due when that comes first.
Wait next_wait(unsigned __int128 tick_at, const Repair& repair, const LoopEnvironment& env) {
  const unsigned __int128 now_ms = env.epoch_millis();
  Wait wait{.millis = tick_at > now_ms ? static_cast<std::uint32_t>(tick_at - now_ms) : 0,
            .until_tick = true};
  if (repair.pending) {
    const std::uint64_t mono = env.monotonic_millis();
    const std::uint64_t until = repair.due_ms > mono ? repair.due_ms - mono : 0;
    if (until < wait.millis) wait = Wait{.millis = static_cast<std::uint32_t>(until)};
  }
  return wait;
}

enum class Ending {
  Exit,        ///< asked for by a signal
  WaitFailed,  ///< nothing can be waited for any more
};

/// The one way out of the loop: the used values saved, the table cleaned
/// up. Returns the status the process exits with.
int end_loop(Ending why, nft::Firewall& firewall, DaemonState& state,
             const LoopEnvironment& env) {
  // A wait that fails ends the loop as an exit would, with the clean-up,
  // rather than spin.
  if (why == Ending::WaitFailed) BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting");
  env.notifier->stopping();
  // A long kernel call may follow; the watchdog hears from us first.
  env.notifier->watchdog();
  if (why == Ending::Exit) BV_INFO(kCoreTarget, "Received exit signal");
  // Before the table goes: the used values outlive the process.
  if (!state.state_file.empty()) {
    save_used_values(state.state_file, firewall, state.resolved.port_numbers(), env.epoch_secs(),
                     held_copies(state, env.epoch_secs()));
  }
  const bool cleaned = try_cleanup(firewall, state.resolved);
  if (why == Ending::WaitFailed || !cleaned) return 1;
  // What the ports are left as, said where an operator looks after a stop.
  const std::string ports = count_of(state.resolved.ports.size(), "port", "ports");
  if (state.resolved.leave) {
    BV_INFO(kCoreTarget, "Cleanup done, exiting: {} left closed, as leave_policy asks", ports);
  } else {
    BV_INFO(kCoreTarget, "Cleanup done, exiting: rules removed, {} no longer hidden", ports);
  }
  return 0;
}

}  // namespace

// Each round starts the work that is due, waits once, and finishes what the
// wait brought: news of the ruleset, an exit, a reload's next step, a
// repair, the next tick.
int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
             const LoopEnvironment& env) {
  Repair repair;
  // A reload under way holds the ticks and the repairs back until it is
  // over; the ruleset's news meanwhile wait with it.
  std::optional<Reload> reload;
  bool tick_due = true;
  unsigned __int128 tick_at = 0;
  for (;;) {
    if (tick_due) {
      if (!run_tick(firewall, state.ports, env.epoch_secs())) {
        // The table is not what the daemon made it: set it right.
        request_repair(repair, env.monotonic_millis());
      }
      env.notifier->watchdog();
      tick_at = env.epoch_millis() + millis_to_next_second(env.epoch_millis());
      tick_due = false;
    }

    // The side channels (a status request, say) are served only when
    // nothing that keeps the protection is due: an exit, a reload, a repair
    // and the tick go first, whatever waits on the channels, and each serve
    // takes a bounded share.
    const bool repair_due = repair.pending && env.monotonic_millis() >= repair.due_ms;
    const bool urgent = flags.exit_requested.load() ||
                        (reload ? env.monotonic_millis() >= reload->due_ms()
                                : flags.reload_requested.load() || repair_due ||
                                      env.epoch_millis() >= tick_at);
    bool more_to_serve = false;
    if (!urgent) {
      for (SideChannel* channel : env.side_channels) {
        if (channel->feeds_protection()) continue;  // served after every wait
        channel->serve(firewall, state);
        more_to_serve = more_to_serve || channel->has_work();
      }
    }
    Wait wait;
    if (reload) {
      const std::uint64_t mono = env.monotonic_millis();
      wait.millis = static_cast<std::uint32_t>(reload->due_ms() > mono ? reload->due_ms() - mono : 0);
    } else {
      wait = next_wait(tick_at, repair, env);
    }
    // An exit is served at once; work left on a side channel after its
    // share only lets the signals and events in.
    if (flags.exit_requested.load() || more_to_serve) wait.millis = 0;
    // A wait of zero still lets the signals in that arrived meanwhile.
    const WaitEnd waited = env.wait_ms(wait.millis);
    if (waited == WaitEnd::Failed) return end_loop(Ending::WaitFailed, firewall, state, env);

    if (reload) {
      reload->hold(env.ruleset_news());
    } else {
      take_news(env.ruleset_news(), repair, env, state);
    }
    // A repair that follows must find every used value the kernel has
    // reported so far among the daemon's copies.
    for (SideChannel* channel : env.side_channels) {
      if (channel->feeds_protection()) channel->serve(firewall, state);
    }

    const bool exiting = flags.exit_requested.load();  // wins over a reload
    if (!reload && !exiting && flags.reload_requested.load()) {
      env.notifier->reloading();
      env.notifier->watchdog();
      reload.emplace(flags, env);
    }
    if (reload) {
      // An exit cuts a reload short.
      if (!exiting && !reload->step(firewall, state, env)) continue;
      env.notifier->watchdog();
      take_news(reload->held(), repair, env, state);
      reload.reset();
      if (!exiting) {
        env.notifier->ready(protecting_status(state.config.ports.size()));
        tick_due = true;  // the next tick follows at once
        continue;
      }
    }
    if (exiting) return end_loop(Ending::Exit, firewall, state, env);
    if (repair.pending && env.monotonic_millis() >= repair.due_ms) {
      env.notifier->watchdog();
      run_repair(firewall, state, repair, env);
      env.notifier->watchdog();
    }
    const bool woken = waited == WaitEnd::Woken;
    if ((!woken && wait.until_tick) || env.epoch_millis() >= tick_at) tick_due = true;
  }
}

}  // namespace brimvale
