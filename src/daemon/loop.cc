#include "daemon/loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "config/load.h"
#include "daemon/apply.h"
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

// The reload path: the running configuration goes on unless a changed file
// was applied whole.
void reload(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
            const LoopEnvironment& env) {
  BV_INFO(kCoreTarget, "Received reload signal");
  // Cleared before loading, so a SIGHUP during the reload causes another one.
  flags.reload_requested.store(false);

  // A file caught half-written (an editor saving in place, say) must never
  // be applied: it could drop a port or cut a PSK short.
  std::vector<ConfigWarning> warnings;
  std::expected<Config, Error> loaded = load_settled_config(state.config_path, &warnings);
  for (const ConfigWarning& warning : warnings) BV_WARN(kCoreTarget, "{}", warning.text);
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

  if (auto applied = apply_config(firewall, state.keys, state.published, candidate,
                                  &state.config, env.epoch_secs());
      !applied) {
    // The change was one transaction that did not commit: the ruleset, the
    // key table and the running configuration are all still the old ones.
    BV_ERROR(kCoreTarget, "Failed to apply config: {}", applied.error().display());
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    return;
  }
  std::swap(state.config, candidate);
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
  auto applied = apply_config(firewall, state.keys, state.published, state.config, nullptr,
                              env.epoch_secs(), {}, Commit::IfDifferent);
  if (applied) {
    if (*applied) {
      BV_INFO(kCoreTarget, "Protection restored for {} ports", state.config.ports.size());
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

void take_news(const RulesetNews& news, Repair& repair, const LoopEnvironment& env) {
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
    if (!run_tick(firewall, state.config, state.keys, state.published, env.epoch_secs())) {
      // The table is not what the daemon made it: set it right.
      request_repair(repair, env.monotonic_millis());
    }
    env.notifier->watchdog();

    // Wait for the next whole second, serving what arrives meanwhile.
    const unsigned __int128 tick_at =
        env.epoch_millis() + millis_to_next_second(env.epoch_millis());
    for (;;) {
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
      // A wait of zero still lets the signals in that arrived meanwhile.
      const WaitEnd waited = env.wait_ms(wait);
      if (waited == WaitEnd::Failed) {
        // Nothing can be waited for any more: end as an exit would, with
        // the clean-up, rather than spin.
        BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting");
        env.notifier->stopping();
        if (!state.state_file.empty()) {
          save_used_values(state.state_file, firewall, state.config.port_numbers(),
                           env.epoch_secs());
        }
        (void)try_cleanup(firewall, state.config);
        return 1;
      }
      const bool woken = waited == WaitEnd::Woken;
      take_news(env.ruleset_news(), repair, env);

      if (flags.exit_requested.load()) {
        env.notifier->stopping();
        // A long kernel call may follow; the watchdog hears from us first.
        env.notifier->watchdog();
        BV_INFO(kCoreTarget, "Received exit signal");
        // Before the table goes: the used values outlive the process.
        if (!state.state_file.empty()) {
          save_used_values(state.state_file, firewall, state.config.port_numbers(),
                           env.epoch_secs());
        }
        if (!try_cleanup(firewall, state.config)) return 1;
        BV_INFO(kCoreTarget, "Cleanup done, exiting");
        return 0;
      }
      if (flags.reload_requested.load()) {
        env.notifier->reloading();
        env.notifier->watchdog();
        reload(firewall, state, flags, env);
        env.notifier->watchdog();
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
