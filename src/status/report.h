// What `status` reports, whoever gathered it: the running daemon (with its
// configuration's load time, whether the file on disk differs, when each
// port's counters began and its last knock) or, with no daemon answering,
// the configuration file and the kernel's table alone. One record, written
// and read as one JSON document (what the daemon sends the client); its
// renderings for people and for Prometheus are in status/text.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/port_settings.h"
#include "config/config.h"
#include "config/resolved.h"
#include "firewall/status.h"

namespace brimvale {

/// The last knock a port accepted, as the daemon saw it.
struct LastKnock {
  std::uint64_t epoch_secs = 0;
  std::string source;  ///< the address, as text
  std::string key;     ///< the key's name, or its position ("#2")
};

struct PortReport {
  /// The effective settings; PSKs only as their number.
  PortSettings settings;
  /// How the port's keys are shown: their names, else their positions.
  std::vector<std::string> keys;
  /// Each key's fingerprint, in the same order (protocol/fingerprint.h);
  /// empty where one could not be computed, or an older daemon sent none.
  std::vector<std::string> fingerprints;
  /// State and counters, as the kernel holds them.
  nft::PortStatus status;
  /// Since when the kernel's counters count (seconds since the epoch),
  /// when the daemon knows.
  std::optional<std::uint64_t> counting_since;
  std::optional<LastKnock> last_knock;
};

struct DaemonFacts {
  std::int64_t pid = 0;
  std::string version;
  std::string config_path;
  std::uint64_t loaded_at = 0;
  /// Whether the file on disk is not what the daemon runs, and why.
  bool reload_pending = false;
  std::string reload_reason;
  /// Why the knock records cannot be read while the daemon keeps trying
  /// ("nflog group 2701: ..."); empty while they can.
  std::string records_unavailable;
};

struct StatusReport {
  /// None: no daemon answered; the report is of the file and the table.
  std::optional<DaemonFacts> daemon;
  /// Without a daemon: the configuration file the report was made from.
  std::string config_read{};
  std::vector<PortReport> ports;
  /// None when the ban sets were not read (status without --banned).
  std::optional<std::vector<nft::BannedSource>> banned{};

  bool all_protected() const;
};

/// What the kernel holds for config's ports, in a report without the
/// daemon's facts (as status gives it when no daemon answers).
StatusReport report_of(const ResolvedConfig& config, const nft::TableReport& table);
/// As above, for the file as parsed.
StatusReport report_of(const Config& config, const nft::TableReport& table);

/// One JSON document, ending in a line feed:
///   {"daemon_running": true, "pid": 812, "version": "0.4.1",
///    "config_path": "/etc/brimvale-nftables/config.yaml", "loaded_at": 1765800000,
///    "reload_pending": false, "reload_reason": "",
///    "knock_records_available": true, "knock_records_error": "",
///    "ports": [{"port": 22, "state": "protected", "period": 30, "tolerance": 10,
///               "reject": false, "guess_limit": 10, "guess_ban": 0, "guess_exempt": [],
///               "psks": 1, "keys": ["#1"], "key_fingerprints": ["4af325c819"],
///               "values_valid": 2, "values_used": 1,
///               "sources_banned": 0, "knocks_accepted": 1, "replays_refused": 1,
///               "unknocked_refused": 2, "banned_attempts": 0, "limited_attempts": 0,
///               "counting_since": 1765800000,
///               "last_knock": {"at": 1765800042, "source": "192.0.2.7", "key": "#1"}}],
///    "banned": [{"port": 22, "source": "192.0.2.9", "expires_in": 50}],
///    "all_protected": true}
/// Without a daemon "daemon_running" is false, "config_path" names the file
/// read instead, and the daemon's other fields are left out, as are
/// counting_since and last_knock where unknown, and sources_banned and
/// banned where the ban sets were not read.
std::string status_json(const StatusReport& report);

/// status_json's document written in shares, kPortsPerShare ports at a
/// time, for a caller that must not stand still for thousands of ports:
/// the same bytes. report outlives the writer.
class StatusJsonWriter {
 public:
  static constexpr std::size_t kPortsPerShare = 500;

  explicit StatusJsonWriter(const StatusReport& report);
  /// The next share: the whole document once written, nullopt while ports
  /// are left. Not called again once it gave the document.
  [[nodiscard]] std::optional<std::string> step();

 private:
  const StatusReport& report_;
  std::string text_;
  std::string tail_;
  std::size_t next_ = 0;
};

/// Reads status_json's document back (what the daemon sends the client).
[[nodiscard]] std::expected<StatusReport, Error> parse_status_json(std::string_view json);

}  // namespace brimvale
