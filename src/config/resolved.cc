/*
 * Builds the running form of a parsed Config: resolve fills each port's settings, PSKs, key names
 * and fingerprints once and shares each record. find searches ports by binary search, so it relies
 * on their order being ascending by port number.
 */
#include "config/resolved.h"

#include <algorithm>

#include "protocol/fingerprint.h"

namespace brimvale {

Schedule ResolvedPort::schedule() const { return Schedule(settings.period, settings.tolerance); }

const ResolvedPort* ResolvedConfig::find(std::uint16_t port) const {
  const auto at = std::lower_bound(
      ports.begin(), ports.end(), port,
      [](const std::shared_ptr<const ResolvedPort>& p, std::uint16_t n) { return p->settings.port < n; });
  // lower_bound yields the first port not below the one asked for, so the equality check tells a
  // match from a missing port.
  return at != ports.end() && (*at)->settings.port == port ? at->get() : nullptr;
}

std::vector<std::uint16_t> ResolvedConfig::port_numbers() const {
  std::vector<std::uint16_t> numbers;
  numbers.reserve(ports.size());
  for (const auto& port : ports) numbers.push_back(port->settings.port);
  return numbers;
}

ResolvedConfig resolve(const Config& config) {
  ResolvedConfig resolved;
  resolved.global_exempt = config.global_exempt();
  resolved.leave = config.leave();
  resolved.log_group = config.knock_log_group();
  resolved.status_group = config.status_group;
  resolved.ports.reserve(config.ports.size());
  for (std::uint16_t number : config.port_numbers()) {
    ResolvedPort port;
    port.settings = config.port_settings(number);
    // Every port carries the configuration-wide log group, replacing what port_settings gave.
    port.settings.log_group = resolved.log_group;
    // A port for which port_psks returns nothing gets an empty key list.
    port.psks = config.port_psks(number).value_or(std::vector<Secret>{});
    const PskPortConfig* psk = config.port_psk(number);
    port.key_names = config.port_key_names(number);
    port.fingerprints = key_fingerprints(port.psks);
    // True only when the port has a psk record whose names list is not empty.
    port.named_keys = psk != nullptr && !psk->names.empty();
    resolved.ports.push_back(std::make_shared<const ResolvedPort>(std::move(port)));
  }
  return resolved;
}

}  // namespace brimvale
