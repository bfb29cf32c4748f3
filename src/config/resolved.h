// The configuration as the daemon runs it: each port resolved once, when
// the file is loaded, into one immutable record that travels unchanged to
// the daemon's state and the firewall. The parsed Config stays beside it for
// what is about the file as written (a reload compares files as parsed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/port_settings.h"
#include "base/secret.h"
#include "config/config.h"
#include "protocol/schedule.h"

namespace brimvale {

/// One protected port, every setting in force.
struct ResolvedPort {
  /// Its own value, else global's, else the default; the nflog group the
  /// configuration names (or the default) among them.
  PortSettings settings;
  /// The PSKs its knock keys are made from, in configuration order.
  std::vector<Secret> psks;
  /// How each key is shown: its name, else its position ("#2").
  std::vector<std::string> key_names;
  /// Each key's fingerprint, in the same order (empty where OpenSSL could
  /// not make one): what an operator compares with the client's.
  std::vector<std::string> fingerprints;
  /// Whether the file gave any of its keys a name.
  bool named_keys = false;

  /// When its knock values are valid.
  Schedule schedule() const;

  bool operator==(const ResolvedPort&) const = default;
};

struct ResolvedConfig {
  /// In ascending port order. Shared: the daemon's state of each port holds
  /// the same record.
  std::vector<std::shared_ptr<const ResolvedPort>> ports;
  /// global's exempt sources alone, as the ports' lists order them.
  std::vector<AddressPrefix> global_exempt;
  /// The leave flag.
  bool leave = false;
  /// The nflog group of the knock and guess-limit records.
  std::uint16_t log_group = kDefaultLogGroup;
  /// The group whose members may ask for the status; absent: root alone.
  std::optional<std::string> status_group;

  /// The port's record, or nullptr when the port is not protected.
  const ResolvedPort* find(std::uint16_t port) const;
  /// The protected ports, ascending.
  std::vector<std::uint16_t> port_numbers() const;
};

/// Every port of config resolved, each setting once.
ResolvedConfig resolve(const Config& config);

}  // namespace brimvale
