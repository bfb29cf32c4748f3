#include "daemon/loop.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/tick.h"
#include "protocol/clock.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

// The reload path. Returns the exit status when the process must end.
std::optional<int> reload(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags) {
  BV_INFO(kCoreTarget, "Received reload signal");
  // Cleared before loading, so a SIGHUP during the reload causes another one.
  flags.reload_requested.store(false);

  std::expected<Config, Error> loaded = load_config(state.config_path);
  if (!loaded) {
    BV_ERROR(kCoreTarget, "Failed to reload config: {}", loaded.error().display());
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    // Equal to the running configuration, so the comparison below ends it.
    loaded = state.config;
  }
  Config& candidate = *loaded;
  if (candidate == state.config) {
    BV_INFO(kCoreTarget, "No changes, not reapplying config");
    wipe_psks(candidate);
    return std::nullopt;
  }

  if (auto applied = apply_config(firewall, state.keys, candidate, &state.config); !applied) {
    BV_ERROR(kCoreTarget, "Failed to apply config: {}", applied.error().display());
    BV_ERROR(kCoreTarget, "System may be in inconsistent state!");
    BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting.");
    // The process ends whatever the clean-ups give; the candidate's PSKs go
    // now, the running configuration's with it in run_daemon.
    if (try_cleanup(firewall, candidate)) {
      // Ports that only the previous configuration had may still be set up;
      // with a leave policy the candidate's clean-up does not reach them.
      if (candidate.leave()) (void)try_cleanup(firewall, state.config);
    }
    wipe_psks(candidate);
    return 1;
  }
  std::swap(state.config, candidate);
  wipe_psks(candidate);
  state.published.clear();
  BV_INFO(kCoreTarget, "Reloaded configuration");
  return std::nullopt;
}
}  // namespace

std::uint32_t millis_to_next_second(unsigned __int128 epoch_millis) {
  return 1000 - static_cast<std::uint32_t>(epoch_millis % 1000);
}

void sleep_resuming(std::uint32_t millis) {
  struct timespec remaining {
    static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000
  };
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

LoopClock LoopClock::system() {
  return LoopClock{
      .epoch_secs = [] { return brimvale::epoch_secs(); },
      .epoch_millis = [] { return brimvale::epoch_millis(); },
      .sleep_ms = sleep_resuming,
  };
}

int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
             const LoopClock& clock) {
  for (;;) {
    run_tick(firewall, state.config, state.keys, state.published, clock.epoch_secs());
    clock.sleep_ms(millis_to_next_second(clock.epoch_millis()));

    if (flags.exit_requested.load()) {
      BV_INFO(kCoreTarget, "Received exit signal");
      if (!try_cleanup(firewall, state.config)) return 1;
      BV_INFO(kCoreTarget, "Cleanup done, exiting");
      return 0;
    }
    if (flags.reload_requested.load()) {
      if (std::optional<int> status = reload(firewall, state, flags)) return *status;
    }
  }
}
}  // namespace brimvale
