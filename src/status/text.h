// The status report shown: lines for people, and Prometheus' text format
// for a collector.
#pragma once

#include <cstdint>
#include <string>

#include "status/report.h"

namespace brimvale {

/// A line about the daemon (when one answered), a line per port, and with
/// banned a line per banned source.
std::string status_text(const StatusReport& report, bool banned);

/// The counters and states in Prometheus' text exposition format (0.0.4):
/// one family per figure, each with # HELP and # TYPE, labelled by port
/// (and by key where a key is known), the daemon's facts without a label
/// but its version. No label grows with traffic or names the host (the
/// scraper adds that), so a fleet's series stay few. Without a daemon, and
/// without ports, the text is the one family brimvale_daemon_running at 0.
std::string status_prometheus(const StatusReport& report);

/// "2025-12-15T12:00:00Z".
std::string utc_time(std::uint64_t epoch_secs);

}  // namespace brimvale
