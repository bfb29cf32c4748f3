#include "daemon/loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <utility>

#include "base/count.h"
#include "base/logging.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "daemon/tick.h"
#include "daemon/used_values.h"
#include "protocol/clock.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

bool same_psk(const PskPortConfig* a, const PskPortConfig* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// "Ports added: 2223; removed: 443; changed: 22, 80", naming the ports
// whose effective settings (PSKs included) differ; "none" where a list is
// empty.
std::string describe_port_changes(const Config& before, const Config& after) {
  std::vector<std::uint16_t> added, removed, changed;
  for (std::uint16_t port : after.port_numbers()) {
    if (!before.ports.contains(port)) {
      added.push_back(port);
      continue;
    }
    const bool same = before.port_settings(port) == after.port_settings(port) &&
                      same_psk(before.port_psk(port), after.port_psk(port));
    if (!same) changed.push_back(port);
  }
  for (std::uint16_t port : before.port_numbers()) {
    if (!after.ports.contains(port)) removed.push_back(port);
  }
  const auto list = [](const std::vector<std::uint16_t>& ports) {
    return ports.empty() ? std::string("none") : fmt::format("{}", fmt::join(ports, ", "));
  };
  return fmt::format("Ports added: {}; removed: {}; changed: {}", list(added), list(removed),
                     list(changed));
}

/// Waits up to `span` on the monotonic clock, letting the signals in,
/// keeping what the ruleset's events tell meanwhile for the loop and serving
/// the side channels (whose fds would otherwise end every wait at once).
/// False when an exit is asked for (or the wait fails): the caller gives up.
bool wait_for_exit_or(std::chrono::milliseconds span, SignalFlags& flags,
                      const LoopEnvironment& env, RulesetNews& news, nft::Firewall& firewall,
                      DaemonState& state) {
  const std::uint64_t until = env.monotonic_millis() + static_cast<std::uint64_t>(span.count());
  for (;;) {
    if (flags.exit_requested.load()) return false;
    const std::uint64_t now = env.monotonic_millis();
    if (now >= until) return true;
    if (env.wait_ms(static_cast<std::uint32_t>(until - now)) == WaitEnd::Failed) return false;
    for (SideChannel* channel : env.side_channels) channel->serve(firewall, state);
    RulesetNews more = env.ruleset_news();
    news.changes.insert(news.changes.end(), more.changes.begin(), more.changes.end());
    news.deleted_used.insert(news.deleted_used.end(), more.deleted_used.begin(),
                             more.deleted_used.end());
    news.lost = news.lost || more.lost;
    news.unverified = news.unverified || more.unverified;
  }
}

bool removes_ports(const Config& before, const Config& after) {
  for (std::uint16_t port : before.port_numbers()) {
    if (!after.ports.contains(port)) return true;
  }
  return false;
}

/// How long a file that drops ports must have been left alone before it is
/// applied, and how often the daemon waits for that.
constexpr std::uint64_t kStillMillis = 1000;
constexpr int kStillRounds = 10;

// The reload path: the running configuration goes on unless a changed file
// was applied whole. news collects the ruleset's events that arrive while
// the reload waits for the file.
void reload(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
            const LoopEnvironment& env, RulesetNews& news) {
  BV_INFO(kCoreTarget, "Received reload signal");
  // Cleared before loading, so a SIGHUP during the reload causes another one.
  flags.reload_requested.store(false);

  // A file caught half-written (an editor saving in place, say) must never
  // be applied: it could drop a port or cut a PSK short. The waits let an
  // exit through at once.
  SettleTiming timing;
  timing.wait = [&](std::chrono::milliseconds pause) {
    return wait_for_exit_or(pause, flags, env, news, firewall, state);
  };
  const auto load = [&] {
    std::vector<ConfigWarning> warnings;
    auto loaded = load_settled_config(state.config_path, &warnings, timing);
    if (loaded) {
      for (const ConfigWarning& warning : warnings) BV_WARN(kCoreTarget, "{}", warning.text);
    }
    return loaded;
  };
  std::expected<Config, Error> loaded = load();
  // A writer that pauses longer than the settle check looks can leave a
  // whole-looking prefix of the file: one that drops ports is applied only
  // once the file has been left alone for a second.
  for (int round = 0; loaded && removes_ports(state.config, *loaded); ++round) {
    const std::optional<std::uint64_t> age = env.file_age_ms(state.config_path);
    if (!age || *age >= kStillMillis) break;
    if (round == kStillRounds) {
      loaded = std::unexpected(Error::config_parse(
          state.config_path,
          Error::text(SourceText{
              fmt::format("the file, which removes ports, changed again within a second {} "
                          "times in a row: not applied",
                          kStillRounds),
              "Unsettled { removes_ports: true }"})));
      break;
    }
    if (!wait_for_exit_or(std::chrono::milliseconds(kStillMillis - *age), flags, env, news,
                          firewall, state)) {
      return;
    }
    loaded = load();
  }
  if (flags.exit_requested.load()) return;
  if (!loaded) {
    BV_ERROR(kCoreTarget, "Failed to reload config: {}", loaded.error().display());
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    // Equal to the running configuration, so the comparison below ends it.
    loaded = state.config;
  }
  Config& candidate = *loaded;
  if (candidate == state.config) {
    BV_INFO(kCoreTarget, "No changes, not reapplying config");
    return;
  }

  const ResolvedConfig before = state.resolved;
  if (auto applied = apply_config(firewall, state, resolve(candidate), env.epoch_secs());
      !applied) {
    // The change was one transaction that did not commit: the ruleset, the
    // ports' keys and the running configuration are all still the old ones.
    BV_ERROR(kCoreTarget, "Failed to apply config: {}", applied.error().display());
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    return;
  }
  std::swap(state.config, candidate);
  state.loaded_at = env.epoch_secs();
  note_counters_restart(state, &before, state.loaded_at);
  BV_INFO(kCoreTarget, "Reloaded configuration");
  BV_INFO(kCoreTarget, "{}", describe_port_changes(candidate, state.config));
}
}  // namespace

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

std::optional<std::uint64_t> real_file_age_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto millis = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  };
  const std::int64_t changed = std::max(millis(st.st_mtim), millis(st.st_ctim));
  const std::int64_t age = millis(now) - changed;
  // A stamp in the future (a clock set back) counts as just now.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
}

ServiceNotifier& no_service_manager() {
  class Nobody final : public ServiceNotifier {
   public:
    void ready(std::string_view) override {}
    void reloading() override {}
    void stopping() override {}
    void status(std::string_view) override {}
    void watchdog() override {}
  };
  static Nobody nobody;
  return nobody;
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

}  // namespace

int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
             const LoopEnvironment& env) {
  Repair repair;
  for (;;) {
    if (!run_tick(firewall, state.ports, env.epoch_secs())) {
      // The table is not what the daemon made it: set it right.
      request_repair(repair, env.monotonic_millis());
    }
    env.notifier->watchdog();

    // Wait for the next whole second, serving what arrives meanwhile.
    const unsigned __int128 tick_at =
        env.epoch_millis() + millis_to_next_second(env.epoch_millis());
    for (;;) {
      // The side channels (a status request, say) are served only when
      // nothing that keeps the protection is due: an exit, a reload, a
      // repair and the tick go first, whatever waits on the channels, and
      // each serve takes a bounded share.
      const bool urgent = flags.exit_requested.load() || flags.reload_requested.load() ||
                          (repair.pending && env.monotonic_millis() >= repair.due_ms) ||
                          env.epoch_millis() >= tick_at;
      bool more_to_serve = false;
      if (!urgent) {
        for (SideChannel* channel : env.side_channels) {
          if (channel->feeds_protection()) continue;  // served after every wait
          channel->serve(firewall, state);
          more_to_serve = more_to_serve || channel->has_work();
        }
      }
      const unsigned __int128 now_ms = env.epoch_millis();
      std::uint32_t wait = tick_at > now_ms ? static_cast<std::uint32_t>(tick_at - now_ms) : 0;
      bool until_tick = true;
      if (repair.pending) {
        const std::uint64_t mono = env.monotonic_millis();
        const std::uint64_t until = repair.due_ms > mono ? repair.due_ms - mono : 0;
        if (until < wait) {
          wait = static_cast<std::uint32_t>(until);
          until_tick = false;
        }
      }
      // An exit asked for during a reload is served at once; work left on a
      // side channel after its share only lets the signals and events in.
      if (flags.exit_requested.load() || more_to_serve) wait = 0;
      // A wait of zero still lets the signals in that arrived meanwhile.
      const WaitEnd waited = env.wait_ms(wait);
      if (waited == WaitEnd::Failed) {
        // Nothing can be waited for any more: end as an exit would, with
        // the clean-up, rather than spin.
        BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting");
        env.notifier->stopping();
        if (!state.state_file.empty()) {
          save_used_values(state.state_file, firewall, state.resolved.port_numbers(),
                           env.epoch_secs(),
                           held_copies(state, env.epoch_secs()));
        }
        (void)try_cleanup(firewall, state.resolved);
        return 1;
      }
      const bool woken = waited == WaitEnd::Woken;
      take_news(env.ruleset_news(), repair, env, state);
      // A repair that follows must find every used value the kernel has
      // reported so far among the daemon's copies.
      for (SideChannel* channel : env.side_channels) {
        if (channel->feeds_protection()) channel->serve(firewall, state);
      }

      if (flags.exit_requested.load()) {
        env.notifier->stopping();
        // A long kernel call may follow; the watchdog hears from us first.
        env.notifier->watchdog();
        BV_INFO(kCoreTarget, "Received exit signal");
        // Before the table goes: the used values outlive the process.
        if (!state.state_file.empty()) {
          save_used_values(state.state_file, firewall, state.resolved.port_numbers(),
                           env.epoch_secs(),
                           held_copies(state, env.epoch_secs()));
        }
        if (!try_cleanup(firewall, state.resolved)) return 1;
        BV_INFO(kCoreTarget, "Cleanup done, exiting");
        return 0;
      }
      if (flags.reload_requested.load()) {
        env.notifier->reloading();
        env.notifier->watchdog();
        RulesetNews meanwhile;
        reload(firewall, state, flags, env, meanwhile);
        env.notifier->watchdog();
        take_news(meanwhile, repair, env, state);
        if (flags.exit_requested.load()) continue;  // served at the top, at once
        env.notifier->ready(protecting_status(state.config.ports.size()));
        break;  // the next tick follows at once
      }
      if (repair.pending && env.monotonic_millis() >= repair.due_ms) {
        env.notifier->watchdog();
        run_repair(firewall, state, repair, env);
        env.notifier->watchdog();
      }
      if ((!woken && until_tick) || env.epoch_millis() >= tick_at) break;
    }
  }
}

}  // namespace brimvale
