#include "main/daemon.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

#include "mac/clock.h"
#include "main/logging.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

void write_stderr_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<KnockKey> make_keys(std::vector<std::string>& psks, std::uint16_t port,
                                std::uint64_t period) {
  std::vector<KnockKey> keys;
  keys.reserve(psks.size());
  for (std::string& psk : psks) {
    keys.push_back(KnockKey::create(
        std::span(reinterpret_cast<const std::uint8_t*>(psk.data()), psk.size()), port, period));
    // The key holds only hash states; the copy of the PSK is not needed anymore.
    OPENSSL_cleanse(psk.data(), psk.size());
  }
  return keys;
}

// Adds the values of one tick. libnftables dumps the whole ruleset into its
// cache before every command, so a command per value costs O(ports) each and
// O(ports^2) per shared period boundary; one command text for all of them
// pays that once.
void publish(nft::Firewall& firewall, std::span<const nft::Allowance> batch) {
  if (batch.empty()) return;
  if (firewall.allow_sequences(batch)) return;
  // nft rejects the whole text when one line is bad (a set deleted by hand,
  // say), so the values go one by one: every healthy port still gets its
  // values, and each failure is reported on its own, as a single add would.
  BV_DEBUG(kCoreTarget, "Adding {} values in one command failed, adding them one by one",
           batch.size());
  for (const nft::Allowance& a : batch) {
    if (auto allowed = firewall.allow_sequence(a.seq, a.port, a.timeout); !allowed) {
      // Not retried: the next period brings the next value.
      write_stderr_line(allowed.error().display());
    }
  }
}

// The reload path. Returns the exit status when the process must end.
std::optional<int> reload(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags) {
  BV_INFO(kCoreTarget, "Received reload signal");
  // Cleared before loading, so a SIGHUP during the reload causes another one.
  flags.reload_requested.store(false);

  std::expected<Config, Error> loaded = Config::load(state.config_path);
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

std::expected<void, Error> apply_config(nft::Firewall& firewall, KeyTable& keys,
                                        const Config& next, const Config* previous) {
  if (previous != nullptr) {
    for (std::uint16_t port : previous->port_numbers()) {
      if (next.ports.contains(port)) continue;
      keys.erase(port);
      if (auto removed = firewall.remove_port(port, previous->leave(), previous->port_reject(port));
          !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
  }

  for (std::uint16_t port : next.port_numbers()) {
    std::vector<std::string> psks = next.port_psks(port).value_or(std::vector<std::string>{});
    const std::uint64_t period = next.port_period(port);
    const std::uint64_t tolerance = next.port_tolerance(port);
    std::vector<KnockKey> port_keys = make_keys(psks, port, period);

    const std::uint64_t set_timeout = period + 2 * tolerance;
    const std::uint64_t set_size = port_keys.size() * (tolerance / period + 8);
    if (auto set_up = firewall.setup_port(port, set_timeout, next.port_reject(port), set_size);
        !set_up) {
      return std::unexpected(std::move(set_up.error()));
    }
    keys.insert_or_assign(port, std::move(port_keys));
  }
  return {};
}

bool try_cleanup(nft::Firewall& firewall, const Config& config) {
  if (config.leave()) {
    bool ok = true;
    for (std::uint16_t port : config.port_numbers()) {
      if (auto removed = firewall.remove_port(port, true, config.port_reject(port)); !removed) {
        BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", removed.error().debug());
        ok = false;
      }
    }
    return ok;
  }
  if (auto deleted = firewall.delete_table(); !deleted) {
    BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", deleted.error().debug());
    return false;
  }
  return true;
}

void cleanup(nft::Firewall& firewall, const Config& config) {
  if (!try_cleanup(firewall, config)) std::exit(1);
}

void run_tick(nft::Firewall& firewall, const Config& config, const KeyTable& keys,
              PublicationTable& published, std::uint64_t now) {
  // Kept across ticks: a quiet tick allocates nothing, and a busy one reuses
  // the capacity of the last. The daemon has one thread; thread_local only
  // keeps tests that run ticks on several threads apart.
  static thread_local std::vector<nft::Allowance> batch;
  batch.clear();

  for (const auto& [port, port_keys] : keys) {
    // Unsigned wrap-around is intended: a window "before" the epoch still
    // differs from its neighbours.
    const std::uint64_t period = config.port_period(port);
    const std::uint64_t tolerance = config.port_tolerance(port);
    const std::uint64_t phase = now % period;
    const std::uint64_t window = now - phase - tolerance;
    const std::uint64_t timeout = period + tolerance - phase;

    std::uint64_t& recorded = published.try_emplace(port, 0).first->second;
    if (recorded != window) {
      for (const KnockKey& key : port_keys) {
        const std::uint32_t seq = key.value_at(now);
        BV_DEBUG(kCoreTarget, "Allowing sequence {} for port {}", seq, port);
        batch.push_back(nft::Allowance{.seq = seq, .port = port, .timeout = timeout});
      }
    }
    // Recorded even when the addition fails below: the next attempt is the
    // next period's value, not a retry.
    recorded = window;
  }

  publish(firewall, batch);
}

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

void run_main_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags) {
  std::exit(run_loop(firewall, state, flags, LoopClock::system()));
}

}  // namespace brimvale
