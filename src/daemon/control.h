// The running daemon's answers on its control socket: its status, and the
// lifting of a ban. Served from the main loop as a side channel, one short
// request per connection, never waiting long for a client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/loop.h"
#include "daemon/state.h"
#include "daemon/status_report.h"
#include "firewall/firewall.h"
#include "sys/control_socket.h"

namespace brimvale {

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

/// The control socket as a side channel of the main loop. It never waits
/// for a client's request: a connection whose line has not come yet is
/// looked at again after the next wait, and dropped after a while.
class ControlService final : public SideChannel {
 public:
  /// monotonic_ms: a clock no one sets, for the clients' deadlines.
  ControlService(ControlListener listener, std::function<std::uint64_t()> monotonic_ms)
      : listener_(std::move(listener)), monotonic_ms_(std::move(monotonic_ms)) {}

  int fd() const override { return listener_.fd(); }
  /// Takes the connections waiting now and answers each whose request has
  /// come; a reply is written within a bounded time.
  void serve(nft::Firewall& firewall, DaemonState& state) override;

 private:
  struct Pending {
    UniqueFd connection;
    std::uint64_t deadline_ms = 0;
    std::string got;
  };
  /// Answers the request on p once it has come; true when p is done with.
  bool try_answer(Pending& p, nft::Firewall& firewall, DaemonState& state);

  ControlListener listener_;
  std::function<std::uint64_t()> monotonic_ms_;
  std::vector<Pending> pending_;
};

}  // namespace brimvale
