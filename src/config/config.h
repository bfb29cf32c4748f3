// The configuration file: records, loading, validation, resolution of each
// port's effective settings, and equality as parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/defaults.h"
#include "base/port_settings.h"
#include "base/secret.h"

namespace brimvale {

/// The value of `psk`: one string, or a list of strings (order matters),
/// each held as a Secret. A Config is a plain value, copied deeply: copying
/// one clones its PSKs, and every copy wipes its own when it goes.
struct PskPortConfig {
  std::variant<Secret, std::vector<Secret>> value;

  PskPortConfig() = default;
  explicit PskPortConfig(Secret single) : value(std::move(single)) {}
  explicit PskPortConfig(std::vector<Secret> list) : value(std::move(list)) {}
  /// For tests and examples: PSKs from plain text.
  explicit PskPortConfig(std::string_view single) : value(Secret(single)) {}
  explicit PskPortConfig(const std::vector<std::string>& list);
  PskPortConfig(const PskPortConfig& other);
  PskPortConfig& operator=(const PskPortConfig& other);
  PskPortConfig(PskPortConfig&&) noexcept = default;
  PskPortConfig& operator=(PskPortConfig&&) noexcept = default;

  /// The keys' names, by position, when the file gave any (`{name, key}`);
  /// empty when none has a name. A name is never secret.
  std::vector<std::optional<std::string>> names{};

  /// How each key is shown: its name, else its position ("#2", from 1).
  std::vector<std::string> key_names() const;

  bool operator==(const PskPortConfig&) const = default;
};

/// The settings of one port, or of `global`. Absent keys are std::nullopt.
/// (The empty initialisers let designated initialisers name only some keys.)
struct PortConfig {
  std::optional<PskPortConfig> psk{};
  std::optional<std::uint64_t> period{};
  std::optional<std::uint64_t> tolerance{};
  std::optional<bool> reject{};
  /// Non-established attempts per second from one source (an IPv4 address
  /// or an IPv6 /64); attempts over it are refused while the source stays
  /// over it. 0 turns the limit off.
  std::optional<std::uint64_t> guess_limit{};
  /// Seconds a source over the limit is also banned from the port; 0: no
  /// ban, only its attempts over the limit are refused.
  std::optional<std::uint64_t> guess_ban{};
  /// Sources never limited nor banned, as written (host bits cleared). A
  /// port's list adds to global's, where `psk` replaces it.
  std::optional<std::vector<AddressPrefix>> guess_exempt{};

  bool operator==(const PortConfig&) const = default;
};

struct Config {
  std::map<std::uint16_t, PortConfig> ports{};
  std::optional<PortConfig> global{};
  std::optional<bool> leave_policy{};
  /// The group whose members may ask the running daemon for its status,
  /// besides root; absent: root alone.
  std::optional<std::string> status_group{};
  /// The nflog group of the knock and guess-limit records.
  std::optional<std::uint16_t> log_group{};

  /// The keys of `ports`, each once, in traversal order.
  std::vector<std::uint16_t> port_numbers() const;
  /// The port's PSK list (its own, else global's), or nullopt when neither has one.
  std::optional<std::vector<Secret>> port_psks(std::uint16_t port) const;
  /// How many PSKs port_psks would give, without copying them.
  std::size_t port_psk_count(std::uint16_t port) const;
  /// The most knock values the port's keys have valid at once, as
  /// Schedule::values_at_once counts them (0 for a period of 0, which
  /// validation refuses).
  std::uint64_t port_values_at_once(std::uint16_t port) const;
  /// The `psk` value in force for port (its own, else global's), without
  /// copying it; nullptr when neither has one.
  const PskPortConfig* port_psk(std::uint16_t port) const;
  /// The port's period, tolerance and reject flag: its own value, else
  /// global's, else the default. Called every tick: one map lookup each and
  /// no allocation.
  std::uint64_t port_period(std::uint16_t port) const;
  std::uint64_t port_tolerance(std::uint16_t port) const;
  bool port_reject(std::uint16_t port) const;
  /// The port's guess limit (0: off) and ban length in seconds, resolved
  /// like port_period; no allocation either.
  std::uint64_t port_guess_limit(std::uint16_t port) const;
  std::uint64_t port_guess_ban(std::uint16_t port) const;
  /// Every effective setting of port at once: its own value, else global's,
  /// else the default; guess_exempt is global's list and the port's own,
  /// without duplicates and without prefixes another one holds. Allocates:
  /// for a load or a reload, not for every tick.
  PortSettings port_settings(std::uint16_t port) const;
  /// global's exempt list alone, as port_settings orders it.
  std::vector<AddressPrefix> global_exempt() const;
  /// The names of the port's keys, as PskPortConfig::key_names shows them;
  /// empty when the port has no PSK.
  std::vector<std::string> port_key_names(std::uint16_t port) const;
  std::uint16_t knock_log_group() const { return log_group.value_or(kDefaultLogGroup); }
  /// True exactly when `leave_policy` is present and true.
  bool leave() const { return leave_policy.value_or(false); }

  /// Equality as parsed, not as resolved.
  bool operator==(const Config&) const = default;
};

/// Something in a configuration that loads but is probably not what its
/// author meant. One line, never holding a PSK.
struct ConfigWarning {
  std::string text;

  bool operator==(const ConfigWarning&) const = default;
};

/// One line per port of `ports`, in ascending port order, each ending in a
/// newline, with the port's effective settings and the number of its PSKs
/// (never a PSK), and the sources exempt from its guess limit, such as (one
/// line, here wrapped):
///   port 22: period 30, tolerance 10, reject false, PSKs 2, guess_limit 10, guess_ban 0,
///   guess_exempt [192.0.2.7, 2001:db8::/32]
/// and, when the port's keys have names, ", keys [alice, #2]" at its end.
std::string describe_effective_settings(const Config& config);


}  // namespace brimvale
