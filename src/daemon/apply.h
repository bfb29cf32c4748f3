// Bringing the ruleset in line with a configuration, and ending the
// protection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "config/resolved.h"
#include "daemon/state.h"
#include "firewall/firewall.h"
#include "firewall/ruleset.h"
#include "protocol/schedule.h"

namespace brimvale {

/// Every value of the port's keys that is valid at now (as schedule says),
/// with the seconds it has left. Fails as KnockKey::value_at does.
[[nodiscard]] std::expected<std::vector<nft::TimedValue>, Error> valid_values(
    const std::vector<KnockKey>& keys, const Schedule& schedule, std::uint64_t now);

/// How config protects its ports, values left empty: each port with its
/// settings, global's exempt sources and the leave flag. Every change, the
/// clean-up, the counters and the status start from it.
nft::Protection wanted_protection(const ResolvedConfig& config);

/// Whether a change is committed when the table already stands as wanted.
enum class Commit {
  Always,       ///< start-up and reloads: the valid values are set anew
  IfDifferent,  ///< repairs: a table that is as wanted is left alone
};

/// Brings the ruleset in line with next in one transaction, retiring the
/// ports the state's running configuration (state.resolved) protects and
/// next lacks, with its leave flag. When it commits, every port's valid set
/// holds the values valid at now, and its used set the state's copies of
/// its used values that still matter and then `restored` (values used
/// before a restart). On success state.resolved becomes next and
/// state.ports holds next's ports, with new keys and the windows just
/// published; a port that stays keeps its last knock, its counters' start
/// and its used values, to which `restored` is added. On failure the state
/// is left as it was, and so is the ruleset: a key that cannot be made
/// (KnockKey's Crypto error) fails it before any command is sent. The
/// parsed configuration (state.config) is the caller's. Returns whether a
/// transaction was committed (always, with Commit::Always).
[[nodiscard]] std::expected<bool, Error> apply_config(
    nft::Firewall& firewall, DaemonState& state, ResolvedConfig next, std::uint64_t now,
    Commit commit = Commit::Always, std::span<const nft::HeldValue> restored = {});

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
[[nodiscard]] bool try_cleanup(nft::Firewall& firewall, const ResolvedConfig& config);

}  // namespace brimvale
