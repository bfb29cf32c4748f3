// Bringing the ruleset in line with a configuration, and ending the
// protection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "daemon/state.h"
#include "firewall/firewall.h"
#include "firewall/ruleset.h"
#include "protocol/schedule.h"

namespace brimvale {

/// Every value of the port's keys that is valid at now (as schedule says),
/// with the seconds it has left. Fails as KnockKey::value_at does.
[[nodiscard]] std::expected<std::vector<nft::TimedValue>, Error> valid_values(
    const std::vector<KnockKey>& keys, const Schedule& schedule, std::uint64_t now);

/// How config protects port (its values left empty): set timeout and size,
/// action and guess limit, as apply_config declares them.
nft::PortProtection port_protection(const Config& config, std::uint16_t port);

/// Whether a change is committed when the table already stands as wanted.
enum class Commit {
  Always,       ///< start-up and reloads: the valid values are set anew
  IfDifferent,  ///< repairs: a table that is as wanted is left alone
};

/// Brings the ruleset in line with next in one transaction, retiring the
/// ports of previous (if any) that next lacks, with previous's leave flag.
/// When it commits, every port's valid set holds the values valid at now,
/// and `used` (values used before a restart) are held as used. On success
/// the key table is replaced and the publication table records what was
/// published; on failure both are left as they were, and so is the ruleset:
/// a key that cannot be made (KnockKey's Crypto error) fails it before any
/// command is sent. Returns whether a transaction was committed (always,
/// with Commit::Always).
[[nodiscard]] std::expected<bool, Error> apply_config(
    nft::Firewall& firewall, KeyTable& keys, PublicationTable& published, const Config& next,
    const Config* previous, std::uint64_t now, std::span<const nft::HeldValue> used = {},
    Commit commit = Commit::Always);

/// Makes the key of one PSK of a port, as KnockKey::create does.
using KeyFactory = std::function<std::expected<KnockKey, Error>(
    std::span<const std::uint8_t> psk, std::uint16_t port, std::uint64_t period)>;

/// Test seam: apply_config makes its keys with factory from now on, so that
/// a test can make the key derivation fail as an allocation or OpenSSL
/// failure would, on any path that applies a configuration (a reload in the
/// main loop among them). An empty function restores KnockKey::create.
/// Tests only; not thread-safe.
void set_key_factory_for_testing(KeyFactory factory);

/// Ends the protection as config's leave flag asks: with it, every port is
/// left closed (in one transaction; should that fail, port by port so that
/// as many as possible end closed); without it, the table is deleted. Logs
/// each failure at Error and returns false when any occurred; the caller
/// then exits with status 1.
[[nodiscard]] bool try_cleanup(nft::Firewall& firewall, const Config& config);

}  // namespace brimvale
