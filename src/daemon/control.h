// The running daemon's answers on its control socket: its status, and the
// lifting of a ban. Served from the main loop as a side channel, one short
// request per connection, never waiting long for a client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/loop.h"
#include "daemon/state.h"
#include "daemon/status_report.h"
#include "firewall/firewall.h"
#include "sys/control_socket.h"

namespace brimvale {

/// Notes now as the start of the counters of every port whose rules a
/// change has made anew: every port without before (start-up, a repair),
/// else those added or whose effective settings changed.
void note_counters_restart(DaemonState& state, const Config* before, std::uint64_t now);

/// What the kernel holds for config's ports, in a report without the
/// daemon's facts (as status gives it when no daemon answers).
StatusReport report_of(const Config& config, const nft::TableReport& table);

/// The protection config asks for, its values left empty: what status
/// compares the table with.
nft::Protection status_protection(const Config& config);

/// The daemon's status: what the kernel holds for the running
/// configuration's ports, with what the daemon knows besides.
[[nodiscard]] std::expected<StatusReport, Error> daemon_status(nft::Firewall& firewall,
                                                             const DaemonState& state);

/// The answer to one request of peer; now is the wall-clock second. Status
/// is for root and the members of the configuration's status_group, unban
/// for root alone.
ControlReply answer_request(const ControlRequest& request, const PeerCredentials& peer,
                            nft::Firewall& firewall, DaemonState& state);

/// The control socket as a side channel of the main loop.
class ControlService final : public SideChannel {
 public:
  explicit ControlService(ControlListener listener) : listener_(std::move(listener)) {}

  int fd() const override { return listener_.fd(); }
  /// Serves the connections waiting now, a few at most, each bounded in
  /// time.
  void serve(nft::Firewall& firewall, DaemonState& state) override;

 private:
  ControlListener listener_;
};

}  // namespace brimvale
