#include "daemon/apply.h"

#include <openssl/crypto.h>

#include <span>
#include <string>

#include "base/logging.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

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

}  // namespace brimvale
