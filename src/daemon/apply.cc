#include "daemon/apply.h"

#include <map>
#include <span>
#include <string>

#include "base/logging.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

KeyFactory& key_factory() {
  static KeyFactory factory;
  return factory;
}

// The key holds only hash states; the PSKs' copies wipe themselves.
std::expected<std::vector<KnockKey>, Error> make_keys(const std::vector<Secret>& psks,
                                                      std::uint16_t port, std::uint64_t period) {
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

nft::Action action_of(const Config& config, std::uint16_t port) {
  return config.port_reject(port) ? nft::Action::Reject : nft::Action::Drop;
}

}  // namespace

static_assert(kDefaultRecordGroup == kDefaultLogGroup,
              "the table's default nflog group is the configuration's");

nft::PortProtection port_protection(const Config& config, std::uint16_t port) {
  PortSettings settings = config.port_settings(port);
  settings.log_group = config.knock_log_group();
  return nft::PortProtection{.settings = std::move(settings), .valid = {}, .used = {}};
}

void set_key_factory_for_testing(KeyFactory factory) { key_factory() = std::move(factory); }

std::expected<std::vector<nft::TimedValue>, Error> valid_values(
    const std::vector<KnockKey>& keys, const Schedule& schedule, std::uint64_t now) {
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

std::expected<bool, Error> apply_config(nft::Firewall& firewall, KeyTable& keys,
                                        PublicationTable& published, const Config& next,
                                        const Config* previous, std::uint64_t now,
                                        std::span<const nft::HeldValue> used, Commit commit) {
  nft::Protection want;
  want.global_exempt = next.global_exempt();
  want.keep_closed = next.leave();
  if (previous != nullptr) {
    for (std::uint16_t port : previous->port_numbers()) {
      if (next.ports.contains(port)) continue;
      want.retired.push_back(nft::RetiredPort{
          .port = port,
          .how = previous->leave() ? nft::Retirement::LeaveClosed : nft::Retirement::Remove,
          .action = action_of(*previous, port)});
    }
  }

  std::map<std::uint16_t, std::vector<nft::TimedValue>> used_by_port;
  for (const nft::HeldValue& value : used) {
    used_by_port[value.port].push_back(nft::TimedValue{value.value, value.remaining});
  }

  KeyTable next_keys;
  PublicationTable next_published;
  for (std::uint16_t port : next.port_numbers()) {
    const std::vector<Secret> psks = next.port_psks(port).value_or(std::vector<Secret>{});
    const Schedule schedule(next.port_period(port), next.port_tolerance(port));
    auto port_keys = make_keys(psks, port, schedule.period());
    if (!port_keys) return std::unexpected(std::move(port_keys.error()));

    nft::PortProtection protection = port_protection(next, port);
    auto valid = valid_values(*port_keys, schedule, now);
    if (!valid) return std::unexpected(std::move(valid.error()));
    protection.valid = std::move(*valid);
    protection.used = std::move(used_by_port[port]);
    want.ports.push_back(std::move(protection));
    next_keys.insert_or_assign(port, std::move(*port_keys));
    next_published.insert_or_assign(port, schedule.publication_window(now));
  }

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
  keys = std::move(next_keys);
  published = std::move(next_published);
  return true;
}

bool try_cleanup(nft::Firewall& firewall, const Config& config) {
  if (!config.leave()) {
    if (auto deleted = firewall.delete_table(); !deleted) {
      BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", deleted.error().debug());
      return false;
    }
    return true;
  }
  const auto closed = [&](std::uint16_t port) {
    return nft::RetiredPort{port, nft::Retirement::LeaveClosed, action_of(config, port)};
  };
  const std::vector<std::uint16_t> ports = config.port_numbers();
  nft::Protection all{.ports = {}, .retired = {}, .global_exempt = config.global_exempt(),
                      .keep_closed = true};
  for (std::uint16_t port : ports) all.retired.push_back(closed(port));
  if (auto applied = firewall.apply(all); applied) return true;
  // One port a transaction, so that as many as possible end closed; the
  // ports not closed yet keep their rules, without values.
  bool ok = true;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    nft::Protection step{.ports = {}, .retired = {}, .global_exempt = config.global_exempt(),
                         .keep_closed = true};
    step.retired.push_back(closed(ports[i]));
    for (std::size_t j = i + 1; j < ports.size(); ++j) {
      step.ports.push_back(port_protection(config, ports[j]));
    }
    if (auto applied = firewall.apply(step); !applied) {
      BV_ERROR(kCoreTarget, "Unable to clean up nftables: {}", applied.error().debug());
      ok = false;
    }
  }
  return ok;
}

}  // namespace brimvale
