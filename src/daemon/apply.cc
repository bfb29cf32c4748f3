/*
 * Turns a resolved configuration into the nftables protection the firewall is asked to hold, and
 * takes it down again at cleanup. apply_config derives knock keys from each port's PSKs, computes
 * the values valid now, carries knock state over for ports that stay, and retires ports dropped
 * from the configuration. DaemonState is replaced only once the firewall has taken the change.
 * try_cleanup either deletes the table or closes every port. Keys come from a factory that
 * set_key_factory_for_testing can replace.
 */
#include "daemon/apply.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/logging.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

// One factory for the process; while it is empty, make_keys falls back to KnockKey::create.
KeyFactory& key_factory() {
  static KeyFactory factory;
  return factory;
}

// The key holds only hash states.
std::expected<std::vector<KnockKey>, Error> make_keys(const std::vector<Secret>& psks,
                                                      std::uint16_t port, std::uint64_t period) {
  // One key per PSK, in the PSKs' order; the first failure ends the call with that error and
  // returns no keys.
  std::vector<KnockKey> keys;
  keys.reserve(psks.size());
  for (const Secret& psk : psks) {
    auto key = key_factory() ? key_factory()(psk.bytes(), port, period)
                             : KnockKey::create(psk.bytes(), port, period);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return keys;
}

nft::Action action_of(const ResolvedPort& port) { return nft::action_of(port.settings); }

}  // namespace

static_assert(kDefaultRecordGroup == kDefaultLogGroup,
              "the table's default nflog group is the configuration's");

// One PortProtection per port, in the configuration's order, with no valid or used values yet;
// apply_config relies on that order to pair want.ports[i] with next.ports[i].
nft::Protection wanted_protection(const ResolvedConfig& config) {
  nft::Protection want{.ports = {}, .retired = {}, .global_exempt = config.global_exempt,
                       .keep_closed = config.leave};
  want.ports.reserve(config.ports.size());
  for (const auto& port : config.ports) {
    want.ports.push_back(nft::PortProtection{
        .settings = port->settings, .valid = {}, .used = {}, .counts_afresh = false});
  }
  return want;
}

void set_key_factory_for_testing(KeyFactory factory) { key_factory() = std::move(factory); }

std::expected<std::vector<nft::TimedValue>, Error> valid_values(
    const std::vector<KnockKey>& keys, const Schedule& schedule, std::uint64_t now) {
  // Periods outer, keys inner: two valid periods and three keys give six values, each carrying its
  // period's remaining time.
  std::vector<nft::TimedValue> values;
  for (const Schedule::ValidPeriod& valid : schedule.valid_at(now)) {
    for (const KnockKey& key : keys) {
      auto value = key.value_at(valid.at);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(nft::TimedValue{*value, valid.remaining});
    }
  }
  return values;
}

std::expected<bool, Error> apply_config(nft::Firewall& firewall, DaemonState& state,
                                        ResolvedConfig next, std::uint64_t now, Commit commit,
                                        std::span<const nft::HeldValue> restored) {
  nft::Protection want = wanted_protection(next);
  // A running port absent from next is retired; whether it is left closed or removed follows the
  // running configuration's leave, not next's.
  for (const auto& running : state.resolved.ports) {
    if (next.find(running->settings.port) != nullptr) continue;
    want.retired.push_back(nft::RetiredPort{
        .port = running->settings.port,
        .how = state.resolved.leave ? nft::Retirement::LeaveClosed : nft::Retirement::Remove,
        .action = action_of(*running)});
  }

  std::map<std::uint16_t, PortState> next_ports;
  for (std::size_t i = 0; i < next.ports.size(); ++i) {
    const std::shared_ptr<const ResolvedPort>& config = next.ports[i];
    const std::uint16_t port = config->settings.port;
    const Schedule schedule = config->schedule();
    auto port_keys = make_keys(config->psks, port, schedule.period());
    if (!port_keys) return std::unexpected(std::move(port_keys.error()));
    auto valid = valid_values(*port_keys, schedule, now);
    if (!valid) return std::unexpected(std::move(valid.error()));

    PortState next_state{.config = config,
                         .keys = std::move(*port_keys),
                         .published = schedule.publication_window(now),
                         .counting_since = std::nullopt,
                         .last_knock = std::nullopt,
                         .used = {}};
    nft::PortProtection& protection = want.ports[i];
    // A staying port keeps its knock history and used values, and counts afresh only when its
    // settings changed; a new port always counts afresh.
    if (const auto staying = state.ports.find(port); staying != state.ports.end()) {
      next_state.counting_since = staying->second.counting_since;
      next_state.last_knock = staying->second.last_knock;
      next_state.used = staying->second.used;
      protection.counts_afresh = staying->second.config->settings != config->settings;
    } else {
      protection.counts_afresh = true;
    }
    protection.valid = std::move(*valid);
    // Only unexpired used values go to the firewall, as time left: an expiry of 130 at now 100
    // gives 30.
    for (const auto& [value, expires_at] : next_state.used) {
      if (expires_at > now) protection.used.push_back(nft::TimedValue{value, expires_at - now});
    }
    // Restored values join the used ones; the kept expiry is the later of any known one and now +
    // remaining, and a value not yet known starts at 0, so it becomes now + remaining.
    for (const nft::HeldValue& value : restored) {
      if (value.port != port) continue;
      protection.used.push_back(nft::TimedValue{value.value, value.remaining});
      std::uint64_t& kept = next_state.used[value.value];
      kept = std::max(kept, now + value.remaining);
    }
    next_ports.insert_or_assign(port, std::move(next_state));
  }

  // With IfDifferent, a false from repair ends the call with false and leaves state unchanged.
  if (commit == Commit::IfDifferent) {
    auto repaired = firewall.repair(want);
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    if (!*repaired) return false;
  } else if (auto applied = firewall.apply(want); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  for (const nft::PortProtection& port : want.ports) {
    for (const nft::TimedValue& v : port.valid) {
      BV_DEBUG(kCoreTarget, "Allowing sequence {} for port {}", v.value, port.settings.port);
    }
  }
  // State is replaced only after the firewall accepted want, so after any error above it still
  // describes the rules in place.
  state.resolved = std::move(next);
  state.ports = std::move(next_ports);
  return true;
}

bool try_cleanup(nft::Firewall& firewall, const ResolvedConfig& config) {
  // Without leave, the whole table is deleted.
  if (!config.leave) {
    if (auto deleted = firewall.delete_table(); !deleted) {
      BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", deleted.error().debug());
      return false;
    }
    return true;
  }
  // Every port closed: its protection becomes a retirement.
  const nft::Protection protected_now = wanted_protection(config);
  const auto closed = [&](std::size_t i) {
    return nft::RetiredPort{config.ports[i]->settings.port, nft::Retirement::LeaveClosed,
                            action_of(*config.ports[i])};
  };
  nft::Protection all{.ports = {}, .retired = {}, .global_exempt = protected_now.global_exempt,
                      .keep_closed = true};
  for (std::size_t i = 0; i < config.ports.size(); ++i) all.retired.push_back(closed(i));
  // First tries to retire every port as closed in a single transaction.
  if (auto applied = firewall.apply(all); applied) return true;
  // One port a transaction, so that as many as possible end closed; the
  // ports not closed yet keep their rules, without values.
  bool ok = true;
  // Step i retires port i and keeps the ports after it protected; earlier steps already handled
  // those before it. With three ports, step 1 closes the second and still protects the third. A
  // failed step makes the result false, but later steps still run.
  for (std::size_t i = 0; i < config.ports.size(); ++i) {
    nft::Protection step{.ports = {}, .retired = {}, .global_exempt = protected_now.global_exempt,
                         .keep_closed = true};
    step.retired.push_back(closed(i));
    step.ports.assign(protected_now.ports.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      protected_now.ports.end());
    if (auto applied = firewall.apply(step); !applied) {
      BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", applied.error().debug());
      ok = false;
    }
  }
  return ok;
}

}  // namespace brimvale
